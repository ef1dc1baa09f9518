// Process entry of the agent server: a console verb, or the service itself.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "console_text.h"
#include "orvomisc.h"
#include "orvosvc.h"
#include "pradel.h"
#include "program_name.h"
#include "service_name.h"
#include "service_status.h"
#include "trace.h"

const char* const g_pszTraceModule = "orvosrvc.exe";

namespace {

// The current directory is whatever the starter left (a console's, or
// System32 for the SCM), never a place an administrator chose: take it out of
// the search order for every library loaded from here on. The rest of the
// order (the system folders, then PATH) stays as Windows has it, for the
// core's own imports and the libraries it loads itself.
void RemoveCurrentDirectoryFromDllSearch() { (void)SetDllDirectoryW(L""); }

// A first argument that reads as a verb (or a try at one) is a console run: its
// user reads standard error. The SCM starts the program with no argument.
bool IsVerbAttempt(int argc, char** argv) {
  return argc > 1 && argv[1] != nullptr && (argv[1][0] == '-' || argv[1][0] == '/');
}

// No service name: no verb may act, and the service may not connect, since any
// name chosen here could be another installation's. Gives the exit code.
DWORD RefuseWithoutServiceName(ServiceNameStatus status, const char* pszServiceName, int argc, char** argv) {
  char szMessage[kMessageBufferBytes] = {};
  if (status == ServiceNameStatus::kTooLong) {
    FormatInto(szMessage, "Service name longer than %u characters: %s", static_cast<unsigned>(kMaxServiceNameChars),
               pszServiceName);
    TRACE_TEXT(LOG_ERROR, "main", szMessage);
  }
  TRACE_TEXT(LOG_ERROR, "main", "GetRegKeyNameByVersion Failed");
  if (IsVerbAttempt(argc, argv)) {
    // As every failure line, it names the trace log that holds the records.
    wchar_t wszLog[MAX_PATH + 8] = {};
    if (!FindOpenLogFileW(wszLog, _countof(wszLog))) wcscpy(wszLog, L"unknown");
    wchar_t wszName[kServiceNameBufferBytes] = {};
    AnsiToWideCut(pszServiceName, wszName, _countof(wszName));
    if (status == ServiceNameStatus::kTooLong) {
      PrintConsoleText(stderr,
                       L"Unable to name the service of this installation: %s is longer than %u characters; shorten "
                       L"its product version ([Product] Version in orvosrvc.ini). (Error %u) Trace log: %s\n",
                       wszName, static_cast<unsigned>(kMaxServiceNameChars), static_cast<unsigned>(ERROR_INVALID_NAME),
                       wszLog);
    } else {
      PrintConsoleText(stderr,
                       L"Unable to name the service of this installation: fix its product version ([Product] Version "
                       L"in orvosrvc.ini). (Error %u) Trace log: %s\n",
                       static_cast<unsigned>(ERROR_INVALID_NAME), wszLog);
    }
  }
  return ERROR_INVALID_NAME;
}

// A first argument that names no verb: said at once, before the dispatcher is
// tried (from a console it fails, under Wine only after 10 s).
void PrintNotAVerbLine(const char* pszWord) {
  wchar_t wszWord[kMessageBufferBytes] = {};
  if (!AnsiToWideCut(pszWord, wszWord, _countof(wszWord))) {
    wcscpy(wszWord, L"?");
  }
  PrintConsoleText(stderr, L"`%s` is not a verb; `%s -help` lists them\n", wszWord, ProgramNameW());
}

// 259 is STILL_ACTIVE to GetExitCodeProcess: a process that ended with it would
// pass for one still running. Such an outcome (ERROR_NO_MORE_ITEMS) ends the
// process with ERROR_GEN_FAILURE instead; the SCM keeps the service's own code.
DWORD ProcessExitCode(DWORD dwOutcome) { return dwOutcome == STILL_ACTIVE ? ERROR_GEN_FAILURE : dwOutcome; }

}  // namespace

int main(int argc, char** argv) {
  RemoveCurrentDirectoryFromDllSearch();
  // -status writes its records only when it fails: held from the first one.
  CNTService::HoldTraceForVerb(argc, argv);
  char szServiceName[kServiceNameBufferBytes] = {};

  // Written before the log options are set up: it goes to the default log.
  TRACE_TEXT(LOG_TRACE, "main", "Entry");
  if (!SetAdmnConAdmnSrvLogOptions()) {
    TRACE_TEXT(LOG_TRACE, "main", "SetAdmnConAdmnSrvLogOptions Failed");
  }

  const ServiceNameStatus nameStatus = GetServiceNameOfInstallation(GetRegKeyNameByVersion, szServiceName);
  if (nameStatus != ServiceNameStatus::kOk) {
    return static_cast<int>(RefuseWithoutServiceName(nameStatus, szServiceName, argc, argv));
  }

  DWORD dwExitCode = 0;
  {
    TRACE_TEXT(LOG_TRACE, "main", "Before Creating COrvoSvc Object");
    COrvoSvc asServiceObj(szServiceName);
    TRACE_TEXT(LOG_TRACE, "main", "After Creating COrvoSvc Object");

    TRACE_TEXT(LOG_TRACE, "main", "Before Calling asServiceObj.ParseStandardArgs");
    DWORD dwVerbExitCode = 0;
    if (!asServiceObj.ParseStandardArgs(argc, argv, &dwVerbExitCode)) {
      TRACE_TEXT(LOG_ERROR, "main", "asServiceObj.ParseStandardArgs Failed");
      if (argc > 1 && argv[1] != nullptr) PrintNotAVerbLine(argv[1]);
      TRACE_TEXT(LOG_TRACE, "main", "Before Calling asServiceObj.StartService");
      const BOOL bDispatched = asServiceObj.StartService();
      const DWORD dwDispatchError = bDispatched ? ERROR_SUCCESS : GetLastError();
      TRACE_TEXT(LOG_TRACE, "main", "After Calling asServiceObj.StartService");
      // The dispatcher has returned: the service-main thread writes no more.
      dwExitCode = asServiceObj.m_Status.dwWin32ExitCode;
      // No dispatcher connection is a failed run, never a success.
      if (dwDispatchError != ERROR_SUCCESS) dwExitCode = dwDispatchError;
      if (dwDispatchError == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
        // Started from a console without a verb: end the "Service Name" line,
        // then say how to use it.
        printf("\n");
        fflush(stdout);
        asServiceObj.PrintUsage(stderr);
      }
    } else {
      dwExitCode = dwVerbExitCode;
    }
    TRACE_TEXT(LOG_TRACE, "main", "After Calling asServiceObj.ParseStandardArgs");
    TRACE_TEXT(LOG_TRACE, "main", "Exit");
  }
  return static_cast<int>(ProcessExitCode(dwExitCode));
}
