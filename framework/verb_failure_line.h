#pragma once
// What every failure line of a verb carries after its own words: the system's
// text for the error, the trace log that holds the verb's records, and for
// ERROR_ACCESS_DENIED what to do about it.
#include <windows.h>

#include <stddef.h>

// " Run it from an elevated console (Run as administrator)." for
// ERROR_ACCESS_DENIED, else empty: the SCM refuses a non-elevated console the
// rights a verb that changes a service needs.
[[nodiscard]] const wchar_t* ElevationHint(DWORD dwError);

// Writes one line on standard error: pszLine (the verb's own words, ending in
// "(Error N)" or its like, kept as they are), then the system's text for
// dwError, the trace log, and the elevation hint.
void PrintVerbFailureTail(const char* pszLine, DWORD dwError);
