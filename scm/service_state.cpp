/*
 * Names a service's state, and finds out whether the process behind a recorded state is gone.
 */
#include "service_state.h"

#include "unique_handles.h"

const char* ServiceStateName(DWORD dwState) {
  switch (dwState) {
    case SERVICE_STOPPED:
      return "STOPPED";
    case SERVICE_START_PENDING:
      return "START_PENDING";
    case SERVICE_STOP_PENDING:
      return "STOP_PENDING";
    case SERVICE_RUNNING:
      return "RUNNING";
    case SERVICE_CONTINUE_PENDING:
      return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING:
      return "PAUSE_PENDING";
    case SERVICE_PAUSED:
      return "PAUSED";
    default:
      return "UNKNOWN";
  }
}

bool HasServiceProcessEnded(const SERVICE_STATUS_PROCESS& status) {
  // A stopped service needs no process, and id 0 gives none to check.
  if (status.dwCurrentState == SERVICE_STOPPED || status.dwProcessId == 0) return false;
  UniqueHandle hProcess(OpenProcess(SYNCHRONIZE, FALSE, status.dwProcessId));
  if (!hProcess) {
    // No such process; a process that refuses access is there.
    return GetLastError() == ERROR_INVALID_PARAMETER;
  }
  // A timeout of 0 only asks: a process object is signalled once its process ends, and can outlive
  // it while handles are open.
  return WaitForSingleObject(hProcess.get(), 0) == WAIT_OBJECT_0;
}
