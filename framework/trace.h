#pragma once
// Tracing for the host and its framework. Every text goes to the trace library
// as the value of "%s", never as a format, so outside data cannot steer it.
#include "lumkit.h"
#include "text_buffers.h"

// The module name of every record of this process; defined once per executable.
extern const char* const g_pszTraceModule;

#ifdef __FILE_NAME__
#define ORVO_SOURCE_FILE __FILE_NAME__
#else
#define ORVO_SOURCE_FILE __FILE__
#endif

#define TRACE_TEXT(level, function, text) \
  WriteLogEntry((level), g_pszTraceModule, (function), ORVO_SOURCE_FILE, __LINE__, "%s", (text))

