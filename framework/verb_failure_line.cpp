/*
 * Puts a failure line together from wide-character parts, with substitute text when the system
 * message or log path cannot be found.
 */
#include "verb_failure_line.h"

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include "console_text.h"
#include "event_log.h"
#include "service_status.h"

const wchar_t* ElevationHint(DWORD dwError) {
  return dwError == ERROR_ACCESS_DENIED ? L" Run it from an elevated console (Run as administrator)." : L"";
}

void PrintVerbFailureTail(const char* pszLine, DWORD dwError) {
  wchar_t wszLine[kMessageTextChars] = {};
  AnsiToWideCut(pszLine, wszLine, kMessageTextChars);
  wchar_t wszText[kMessageTextChars] = {};
  if (!LoadSystemMessageW(dwError, wszText, kMessageTextChars)) {
    // A cut _snwprintf adds no terminator; the zeroed last element serves as one.
    _snwprintf(wszText, kMessageTextChars - 1, L"Windows error %lu.", static_cast<unsigned long>(dwError));
  }
  wchar_t wszLog[MAX_PATH + 8] = {};
  if (!FindOpenLogFileW(wszLog, _countof(wszLog))) wcscpy(wszLog, L"unknown");
  // Flushed first so that earlier buffered output precedes this line where both streams share a
  // destination.
  fflush(stdout);
  PrintConsoleText(stderr, L"%s %s Trace log: %s%s\n", wszLine, wszText, wszLog, ElevationHint(dwError));
}
