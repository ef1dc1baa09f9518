#pragma once
// Tracing for the host and its framework. Every text goes to the trace library
// as the value of "%s", never as a format, so outside data cannot steer it;
// a verb that writes records only when it fails holds them (trace_hold.h).
#include "lumkit.h"
#include "text_buffers.h"
#include "trace_hold.h"
#include "trace_record.h"

// The module name of every record of this process; defined once per executable.
extern const char* const g_pszTraceModule;

#define TRACE_TEXT(level, function, text) \
  TraceText((level), g_pszTraceModule, (function), ORVO_SOURCE_FILE, __LINE__, (text))
#define TRACE_TEXT_W(level, function, text) \
  TraceTextW((level), g_pszTraceModule, (function), ORVO_SOURCE_FILE, __LINE__, (text))
