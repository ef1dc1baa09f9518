#pragma once
// Export/import decoration for the companion libraries. Every export is a plain
// cdecl C name, so GetProcAddress finds it by the name the host uses.

#if defined(_MSC_VER) || defined(__MINGW32__)
#define ORVO_EXPORT extern "C" __declspec(dllexport)
#define ORVO_IMPORT extern "C" __declspec(dllimport)
#else
#define ORVO_EXPORT extern "C"
#define ORVO_IMPORT extern "C"
#endif

#if defined(__GNUC__)
#define ORVO_PRINTF_FORMAT(fmt, first) __attribute__((format(ms_printf, fmt, first)))
#else
#define ORVO_PRINTF_FORMAT(fmt, first)
#endif

// The companion libraries' truth value: one byte, nonzero meaning success.
typedef unsigned char ORVO_BOOL8;
