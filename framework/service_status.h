#pragma once
// The -status verb: what an operator asks of an installed service.
#include <windows.h>

#include <stdio.h>

// The disk file that this process's trace library holds open: the one disk
// file (not a folder) among the process's handles besides its standard ones. False, with the
// buffer empty, when there is none or more than one. The handles looked at are
// those the system lists for this process.
[[nodiscard]] bool FindOpenLogFileW(wchar_t* pwszPath, size_t cchPath);
// The same in the ANSI code page, for callers that print ANSI.
[[nodiscard]] bool FindOpenLogFile(char* pszPath, size_t cbPath);

// Prints the service's status, one "key: value" line each: service name, state,
// process id, Win32 exit code and service-specific exit code each with its
// text, the registered binary, whether it is marked for deletion, whether the
// is-running event pszIsRunningEvent exists (null: unknown) and the log file
// in use, as a console shows wide text. Gives 0 when the service runs, 1062
// when it is installed and stopped (also when its process has ended without
// reporting so), 1060 when it is not installed, else the Windows error.
[[nodiscard]] DWORD PrintServiceStatus(FILE* pStream, const char* pszName, const char* pszIsRunningEvent);
