#include "asthdsvc.h"

#include <string.h>

#include "event_names.h"
#include "orvosvc.h"
#include "pradel.h"
#include "trace.h"
#include "unique_handles.h"

namespace {
constexpr size_t kWatcherMessageBytes = 1000;
}

unsigned __stdcall WaitForServiceClosure(void* pvParam) {
  TRACE_TEXT(LOG_TRACE, "WaitForServiceClosure", "Entry");
  char szExitName[kEventNameBytes] = {};
  char szCloseName[kEventNameBytes] = {};
  char szVersioned[kEventNameBytes] = {};
  char szMessage[kWatcherMessageBytes] = {};

  if (pvParam == nullptr) {
    TRACE_TEXT(LOG_TRACE, "WaitForServiceClosure", "NULL Parameter Received");
    return 0;
  }
  COrvoSvc* pService = static_cast<COrvoSvc*>(pvParam);

  CopyText(szExitName, kExitEventBase);
  CopyText(szCloseName, kCloseEventBase);

  if (!GetEventNameByVersion(szCloseName, szVersioned, sizeof(szVersioned))) {
    TRACE_TEXT(LOG_ERROR, "WaitForServiceClosure", "GetEventNameByVersion Failed");
    return 0;
  }
  CopyText(szCloseName, szVersioned);

  if (!GetEventNameByVersion(szExitName, szVersioned, sizeof(szVersioned))) {
    TRACE_TEXT(LOG_ERROR, "WaitForServiceClosure", "GetEventNameByVersion Failed");
    return 0;
  }
  CopyText(szExitName, szVersioned);

  UniqueHandle hClose(CreateEventA(&pService->m_saEveryone, TRUE, FALSE, szCloseName));
  if (!hClose) {
    const DWORD dwError = GetLastError();
    FormatInto(szMessage, "CreateEvent Failed for %s (%u):", szCloseName, static_cast<unsigned>(dwError));
    TRACE_TEXT(LOG_TRACE, "WaitForServiceClosure", szMessage);
    return 0;
  }
  UniqueHandle hExit(CreateEventA(&pService->m_saEveryone, TRUE, FALSE, szExitName));
  if (!hExit) {
    const DWORD dwError = GetLastError();
    FormatInto(szMessage, "CreateEvent Failed for %s (%u):", szExitName, static_cast<unsigned>(dwError));
    TRACE_TEXT(LOG_TRACE, "WaitForServiceClosure", szMessage);
    return 0;
  }

  // The close event comes first: when both are signalled, a STOP wins.
  const HANDLE ahWait[2] = {hClose.get(), hExit.get()};
  const DWORD dwResult = WaitForMultipleObjects(2, ahWait, FALSE, INFINITE);
  if (dwResult == WAIT_FAILED) {
    TRACE_TEXT(LOG_ERROR, "WaitForServiceClosure", "WaitForMultipleObjects Failed");
  } else if (dwResult == WAIT_OBJECT_0) {
    TRACE_TEXT(LOG_TRACE, "WaitForServiceClosure", "Close Event Signalled");
  } else if (dwResult == WAIT_OBJECT_0 + 1) {
    TRACE_TEXT(LOG_TRACE, "WaitForServiceClosure", "Exit Event Signalled");
  }

  hClose.reset();
  hExit.reset();
  TRACE_TEXT(LOG_TRACE, "WaitForServiceClosure", "Exit");
  return 0;
}
