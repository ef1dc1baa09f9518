// The verbs' floor: the least a client does to show, start or stop a service.
// It connects to the SCM once, opens the service with the rights the step needs
// and nothing else; start and stop learn of the new state from the SCM's status
// change notification, not by polling.
//
// Usage: minclient status|start|stop <service name>
// Exit code 0 when the service runs (status) or reached RUNNING (start) or
// STOPPED (stop); else the Windows error (1053 when the state did not come
// within 30 s, the service's exit code when it stopped while starting).
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

#include "service_state.h"
#include "unique_handles.h"

namespace {

constexpr DWORD kWaitBoundMs = 30000;

struct Notified {
  SERVICE_NOTIFYW notify = {};
  bool fired = false;
};

void CALLBACK OnStatusChange(void* pvNotify) {
  auto* notify = static_cast<SERVICE_NOTIFYW*>(pvNotify);
  static_cast<Notified*>(notify->pContext)->fired = true;
}

// Waits for the state (SERVICE_RUNNING or SERVICE_STOPPED) through status change
// notifications; a service that stops while it is awaited running ends the wait.
DWORD WaitForState(SC_HANDLE hService, DWORD dwState) {
  const DWORD dwStart = GetTickCount();
  for (;;) {
    Notified n;
    n.notify.dwVersion = SERVICE_NOTIFY_STATUS_CHANGE;
    n.notify.pfnNotifyCallback = OnStatusChange;
    n.notify.pContext = &n;
    const DWORD dwMask = SERVICE_NOTIFY_RUNNING | SERVICE_NOTIFY_STOPPED;
    const DWORD dwError = NotifyServiceStatusChangeW(hService, dwMask, &n.notify);
    if (dwError != ERROR_SUCCESS) return dwError;
    while (!n.fired) {
      const DWORD dwSpent = GetTickCount() - dwStart;
      if (dwSpent >= kWaitBoundMs) return ERROR_SERVICE_REQUEST_TIMEOUT;
      SleepEx(kWaitBoundMs - dwSpent, TRUE);
    }
    if (n.notify.dwNotificationStatus != ERROR_SUCCESS) return n.notify.dwNotificationStatus;
    const SERVICE_STATUS_PROCESS& status = n.notify.ServiceStatus;
    if (status.dwCurrentState == dwState) return ERROR_SUCCESS;
    if (status.dwCurrentState == SERVICE_STOPPED) {
      return status.dwWin32ExitCode != ERROR_SUCCESS ? status.dwWin32ExitCode : ERROR_SERVICE_NOT_ACTIVE;
    }
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: minclient status|start|stop <service name>\n");
    return ERROR_INVALID_PARAMETER;
  }
  const wchar_t* pwszVerb = argv[1];
  const bool bStatus = wcscmp(pwszVerb, L"status") == 0;
  const bool bStart = wcscmp(pwszVerb, L"start") == 0;
  const bool bStop = wcscmp(pwszVerb, L"stop") == 0;
  if (!bStatus && !bStart && !bStop) return ERROR_INVALID_PARAMETER;

  const UniqueScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return static_cast<int>(GetLastError());
  DWORD dwAccess = SERVICE_QUERY_STATUS;
  if (bStart) dwAccess |= SERVICE_START;
  if (bStop) dwAccess |= SERVICE_STOP;
  const UniqueScHandle service(OpenServiceW(scm.get(), argv[2], dwAccess));
  if (!service) return static_cast<int>(GetLastError());

  if (bStatus) {
    SERVICE_STATUS_PROCESS status = {};
    DWORD cbNeeded = 0;
    if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof(status),
                              &cbNeeded)) {
      return static_cast<int>(GetLastError());
    }
    printf("%ls: %s\n", argv[2], ServiceStateName(status.dwCurrentState));
    return status.dwCurrentState == SERVICE_STOPPED ? ERROR_SERVICE_NOT_ACTIVE : ERROR_SUCCESS;
  }
  if (bStart) {
    if (!StartServiceW(service.get(), 0, nullptr)) return static_cast<int>(GetLastError());
    return static_cast<int>(WaitForState(service.get(), SERVICE_RUNNING));
  }
  SERVICE_STATUS ignored = {};
  if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &ignored)) return static_cast<int>(GetLastError());
  return static_cast<int>(WaitForState(service.get(), SERVICE_STOPPED));
}
