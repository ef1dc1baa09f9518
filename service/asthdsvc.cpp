#include "asthdsvc.h"

#include "orvosvc.h"
#include "trace.h"

unsigned __stdcall WaitForServiceClosure(void* pvParam) {
  TRACE_TEXT(LOG_TRACE, "WaitForServiceClosure", "Entry");
  if (pvParam == nullptr) {
    TRACE_TEXT(LOG_TRACE, "WaitForServiceClosure", "NULL Parameter Received");
    return 0;
  }
  COrvoSvc* pService = static_cast<COrvoSvc*>(pvParam);

  // The run made and holds these before it could be seen to run, and keeps
  // them until this thread has ended: nothing here is opened by name.
  HANDLE ahWait[3] = {};
  pService->GetWatchedEvents(ahWait);
  if (ahWait[0] == nullptr || ahWait[1] == nullptr || ahWait[2] == nullptr) {
    TRACE_TEXT(LOG_ERROR, "WaitForServiceClosure", "No events to wait on");
    pService->SignalWatcherDone();
    return 0;
  }

  // The stop and close events come first: when the exit event is signalled
  // too, a STOP wins.
  const DWORD dwResult = WaitForMultipleObjects(3, ahWait, FALSE, INFINITE);
  if (dwResult == WAIT_FAILED) {
    TRACE_TEXT(LOG_ERROR, "WaitForServiceClosure", "WaitForMultipleObjects Failed");
  } else if (dwResult == WAIT_OBJECT_0 || dwResult == WAIT_OBJECT_0 + 1) {
    TRACE_TEXT(LOG_TRACE, "WaitForServiceClosure", "Close Event Signalled");
  } else if (dwResult == WAIT_OBJECT_0 + 2) {
    TRACE_TEXT(LOG_TRACE, "WaitForServiceClosure", "Exit Event Signalled");
  }

  TRACE_TEXT(LOG_TRACE, "WaitForServiceClosure", "Exit");
  // The last touch of the object: the run may go on before this thread has ended.
  pService->SignalWatcherDone();
  return 0;
}
