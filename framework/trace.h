#pragma once
// Tracing for the host and its framework. Every text goes to the trace library
// as the value of "%s", never as a format, so outside data cannot steer it.
#include "lumkit.h"

// The module name of every record of this process; defined once per executable.
extern const char* const g_pszTraceModule;

#ifdef __FILE_NAME__
#define ORVO_SOURCE_FILE __FILE_NAME__
#else
#define ORVO_SOURCE_FILE __FILE__
#endif

#define TRACE_TEXT(level, function, text) \
  WriteLogEntry((level), g_pszTraceModule, (function), ORVO_SOURCE_FILE, __LINE__, "%s", (text))

// Bounded formatting into a fixed buffer (always NUL-terminated, cut when long).
template <size_t N>
inline void FormatInto(char (&buffer)[N], const char* format, ...) ORVO_PRINTF_FORMAT(2, 3);

#include <stdarg.h>
#include <stdio.h>

template <size_t N>
inline void FormatInto(char (&buffer)[N], const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = _vsnprintf(buffer, N - 1, format, args);
  va_end(args);
  if (n < 0 || static_cast<size_t>(n) >= N - 1) buffer[N - 1] = '\0';
}
