#pragma once
// lumkit.dll: the product's trace-log library.
//
// Each record is one UTF-8 line, its fields separated by one TAB:
//   YYYY-MM-DD HH:MM:SS.mmm  pid  tid  level  module  function  file:line  text
// level is ERROR, TRACE, DETAIL, or the number for any other level. A line ends
// in "\r\n"; a TAB, CR or LF inside a field is written as a space.
// Records of many threads and processes never interleave inside a line.
// A record written while another process holds the log's order lock and does
// not let go starts its text with "[log lock busy] ". A log file deleted or
// moved away while it is written is created again at its path (noticed within
// a second), starting with a record that says the previous one went away.
#include "companion_api.h"

#ifdef LUMKIT_BUILD
#define LUMKIT_API ORVO_EXPORT
#else
#define LUMKIT_API ORVO_IMPORT
#endif

enum : int {
  LOG_ERROR = 1,
  LOG_TRACE = 2,
  LOG_DETAIL = 8,
};

// printf-style (Microsoft C runtime conventions). A text longer than the
// library's line buffer is cut. A record that cannot be written is dropped.
LUMKIT_API void WriteLogEntry(int level, const char* module, const char* function, const char* file, int line,
                              const char* format, ...) ORVO_PRINTF_FORMAT(6, 7);

// The same with a wide format, whose %s takes a wide string.
LUMKIT_API void WriteLogEntryW(int level, const char* module, const char* function, const char* file, int line,
                               const wchar_t* format, ...);

// Where records go and which levels are kept. path: a full file path, or null
// for the default file (logs\orvosrvc.log in the folder that holds lumkit.dll).
// levels: a bit mask of the levels to keep (LOG_ERROR | LOG_TRACE | ...). A level
// that is one of bits 0 to 30 follows its bit; any other level number (0, negative,
// several bits) follows bit 31. Gives 0 when the path cannot be used (the file
// cannot be opened); the options are then unchanged.
LUMKIT_API [[nodiscard]] ORVO_BOOL8 SetLogOptions(const wchar_t* path, unsigned long levels);

// Every level: the default before any option is set.
#define LUMKIT_ALL_LEVELS 0xFFFFFFFFul
