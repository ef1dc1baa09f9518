// Process entry of the agent server: a console verb, or the service itself.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "orvomisc.h"
#include "orvosvc.h"
#include "pradel.h"
#include "trace.h"

const char* const g_pszTraceModule = "orvosrvc.exe";

namespace {
// Base name and versioned service name buffers.
constexpr size_t kServiceNameBufferBytes = 100;
constexpr char kServiceBaseName[] = "Agent Server";
}  // namespace

int main(int argc, char** argv) {
  char szBaseName[kServiceNameBufferBytes] = {};
  char szServiceName[kServiceNameBufferBytes] = {};

  // Written before the log options are set up: it goes to the default log.
  TRACE_TEXT(LOG_TRACE, "main", "Entry");
  if (!SetAdmnConAdmnSrvLogOptions()) {
    TRACE_TEXT(LOG_TRACE, "main", "SetAdmnConAdmnSrvLogOptions Failed");
  }

  CopyText(szBaseName, kServiceBaseName);
  if (!GetRegKeyNameByVersion(szBaseName, szServiceName, sizeof(szServiceName))) {
    TRACE_TEXT(LOG_ERROR, "main", "GetRegKeyNameByVersion Failed");
    return 0;
  }
  szServiceName[sizeof(szServiceName) - 1] = '\0';

  DWORD dwExitCode = 0;
  {
    TRACE_TEXT(LOG_TRACE, "main", "Before Creating COrvoSvc Object");
    COrvoSvc asServiceObj(szServiceName);
    TRACE_TEXT(LOG_TRACE, "main", "After Creating COrvoSvc Object");

    TRACE_TEXT(LOG_TRACE, "main", "Before Calling asServiceObj.ParseStandardArgs");
    DWORD dwVerbExitCode = 0;
    if (!asServiceObj.ParseStandardArgs(argc, argv, &dwVerbExitCode)) {
      TRACE_TEXT(LOG_ERROR, "main", "asServiceObj.ParseStandardArgs Failed");
      TRACE_TEXT(LOG_TRACE, "main", "Before Calling asServiceObj.StartService");
      const BOOL bDispatched = asServiceObj.StartService();
      const DWORD dwDispatchError = bDispatched ? ERROR_SUCCESS : GetLastError();
      TRACE_TEXT(LOG_TRACE, "main", "After Calling asServiceObj.StartService");
      // The dispatcher has returned: the service-main thread writes no more.
      dwExitCode = asServiceObj.m_Status.dwWin32ExitCode;
      // No dispatcher connection is a failed run, never a success.
      if (dwDispatchError != ERROR_SUCCESS) dwExitCode = dwDispatchError;
      if (dwDispatchError == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
        // Started from a console without a verb: say how to use it.
        asServiceObj.PrintUsage(stderr);
      }
    } else {
      dwExitCode = dwVerbExitCode;
    }
    TRACE_TEXT(LOG_TRACE, "main", "After Calling asServiceObj.ParseStandardArgs");
    TRACE_TEXT(LOG_TRACE, "main", "Exit");
  }
  return static_cast<int>(dwExitCode);
}
