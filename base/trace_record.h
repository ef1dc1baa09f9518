#pragma once
// One trace record through lumkit.dll's WriteLogEntry / WriteLogEntryW, with
// the calling source file and line as their own fields. The caller includes
// lumkit.h; every layer (host, companions, tools) traces through these.
#ifdef __FILE_NAME__
#define ORVO_SOURCE_FILE __FILE_NAME__
#else
#define ORVO_SOURCE_FILE __FILE__
#endif

#define ORVO_TRACE(level, module, function, ...) \
  WriteLogEntry((level), (module), (function), ORVO_SOURCE_FILE, __LINE__, __VA_ARGS__)
#define ORVO_TRACE_W(level, module, function, ...) \
  WriteLogEntryW((level), (module), (function), ORVO_SOURCE_FILE, __LINE__, __VA_ARGS__)
