// The bare service: what any own-process service pays the SCM and nothing more.
// RUNNING at once, STOPPED when the STOP handler has set the event. No trace,
// no libraries, no settings. Its name comes as the first argument of the
// registered command line, so one binary serves any name.
#include <windows.h>

#include "unique_handles.h"

namespace {

wchar_t g_szName[257];
SERVICE_STATUS_HANDLE g_hStatus = nullptr;
UniqueHandle g_stop;

void Report(DWORD dwState, DWORD dwExitCode) {
  SERVICE_STATUS status = {};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = dwState;
  status.dwControlsAccepted = dwState == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  status.dwWin32ExitCode = dwExitCode;
  SetServiceStatus(g_hStatus, &status);
}

DWORD WINAPI Handler(DWORD dwControl, DWORD /*dwEventType*/, void* /*pEventData*/, void* /*pContext*/) {
  switch (dwControl) {
    case SERVICE_CONTROL_STOP:
      SetEvent(g_stop.get());
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      // User controls are taken and ignored: the floor of a control's round trip.
      return dwControl >= 128 && dwControl <= 255 ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD /*dwArgc*/, LPWSTR* /*lpszArgv*/) {
  g_hStatus = RegisterServiceCtrlHandlerExW(g_szName, Handler, nullptr);
  if (g_hStatus == nullptr) return;
  g_stop.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!g_stop) {
    const DWORD dwError = GetLastError();
    Report(SERVICE_STOPPED, dwError != ERROR_SUCCESS ? dwError : ERROR_GEN_FAILURE);
    return;
  }
  Report(SERVICE_RUNNING, NO_ERROR);
  WaitForSingleObject(g_stop.get(), INFINITE);
  Report(SERVICE_STOPPED, NO_ERROR);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return ERROR_INVALID_PARAMETER;
  // A name longer than the SCM allows could not have been registered anyway.
  lstrcpynW(g_szName, argv[1], static_cast<int>(sizeof(g_szName) / sizeof(g_szName[0])));
  SERVICE_TABLE_ENTRYW table[] = {{g_szName, ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) return static_cast<int>(GetLastError());
  return 0;
}
