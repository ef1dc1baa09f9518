#pragma once
// The -status verb: what an operator asks of an installed service.
#include <windows.h>

#include <stdio.h>

#include "event_log.h"
#include "service_binary.h"
#include "step_result.h"

// The disk file that this process's trace library holds open: the one disk
// file (not a folder) among the process's handles besides its standard ones. False, with the
// buffer empty, when there is none or more than one. The handles looked at are
// those the system lists for this process.
[[nodiscard]] bool FindOpenLogFileW(wchar_t* pwszPath, size_t cchPath);
// The same in the ANSI code page, for callers that print ANSI.
[[nodiscard]] bool FindOpenLogFile(char* pszPath, size_t cbPath);

// Prints the service's status, one "key: value" line each: service name, state,
// process id, Win32 exit code and service-specific exit code each with its
// text (unknown for a process that ended without reporting one), the
// registered program, whether it is marked for deletion (as the SCM tells a
// reader), whether the is-running event pszIsRunningEvent exists (null:
// unknown) and the log file in use (labelled "this installation's log file"
// when the service runs another folder's program), as a console shows wide text and a batch
// file reads it. It uses the verb's connection: hService (query status and
// config; null, with dwOpenError, when it could not be opened) and the program
// read from it. Gives 0 when the service runs, 1062 when it is installed and
// stopped (also when its process has ended without reporting so), 1060 when it
// is not installed, else the Windows error.
// pAccount: the service's account of a Windows exit code, or null.
[[nodiscard]] StepResult PrintServiceStatus(FILE* pStream, const char* pszName, SC_HANDLE hService, DWORD dwOpenError,
                                            const RegisteredProgram& program, const char* pszIsRunningEvent,
                                            RunErrorAccount* pAccount);

// Whether the SCM tells a reader that the service is marked for deletion, in
// *pbMarked: a notification asked for answers ERROR_SERVICE_MARKED_FOR_DELETE,
// or comes at once and says so (it is asked for every state too, so it comes
// at once in any case). Fails, with the error of the failed call, when the
// service could not be asked. An SCM that tells it only to a write (Wine's)
// says no.
[[nodiscard]] StepResult ReadPendingDeletion(SC_HANDLE hService, bool* pbMarked);
