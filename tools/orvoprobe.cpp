// orvoprobe: looks at a running agent server from the outside, as an operator
// or another module would. It sits in the installation folder, so the naming
// library beside it gives the names of that installation; the service name is
// taken as the host takes it, so the probe never looks at another installation.
//
//   orvoprobe name            the service name of this installation, one line
//   orvoprobe status          service state and whether the is-running event exists
//   orvoprobe exit            signals the exit-from-outer-module event
//   orvoprobe control <code>  sends a user control code (128..255)
//
// Exit code 2 when the installation has no names (the host refuses to run then).
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pradel.h"
#include "service_name.h"
#include "service_open.h"
#include "service_state.h"
#include "unique_handles.h"

namespace {

constexpr size_t kNameBytes = 500;

// The host's own name for its service, refused where the host refuses it.
bool ServiceName(char (&szName)[kServiceNameBufferBytes]) {
  switch (GetServiceNameOfInstallation(GetRegKeyNameByVersion, szName)) {
    case ServiceNameStatus::kOk:
      return true;
    case ServiceNameStatus::kTooLong:
      fprintf(stderr,
              "orvoprobe: the service name %s is longer than %u characters, so the host refuses it: "
              "shorten the product version ([Product] Version in orvosrvc.ini)\n",
              szName, static_cast<unsigned>(kMaxServiceNameChars));
      return false;
    case ServiceNameStatus::kNoName:
      break;
  }
  fprintf(stderr,
          "orvoprobe: no service name for this installation: fix its product version "
          "([Product] Version in orvosrvc.ini)\n");
  return false;
}

bool EventName(const char* pszBase, char (&szName)[kNameBytes]) {
  return GetEventNameByVersion(pszBase, szName, sizeof(szName)) != 0;
}

// For scripts: the name alone, so nothing has to be cut out of the status lines.
int Name() {
  char szService[kServiceNameBufferBytes] = {};
  if (!ServiceName(szService)) return 2;
  printf("%s\n", szService);
  return 0;
}

int Status() {
  char szService[kServiceNameBufferBytes] = {};
  char szEvent[kNameBytes] = {};
  if (!ServiceName(szService)) return 2;
  if (!EventName("Global\\OrvoSrvcIsRunning", szEvent)) {
    fprintf(stderr, "orvoprobe: no versioned names\n");
    return 2;
  }
  printf("service      : %s\n", szService);

  OpenedService opened;
  DWORD dwOpenError = ERROR_SUCCESS;
  if (!OpenServiceByName(szService, SC_MANAGER_CONNECT, SERVICE_QUERY_STATUS, &opened, &dwOpenError)) {
    if (!opened.hSCM) {
      fprintf(stderr, "orvoprobe: cannot open the SCM (error %lu)\n", dwOpenError);
      return 2;
    }
    printf("state        : not installed (error %lu)\n", dwOpenError);
  } else {
    SERVICE_STATUS_PROCESS ssp = {};
    DWORD cbNeeded = 0;
    if (QueryServiceStatusEx(opened.hService.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&ssp), sizeof(ssp),
                             &cbNeeded)) {
      printf("state        : %s (pid %lu, exit code %lu, service-specific %lu)\n", ServiceStateName(ssp.dwCurrentState),
             ssp.dwProcessId, ssp.dwWin32ExitCode, ssp.dwServiceSpecificExitCode);
    }
  }

  UniqueHandle hEvent(OpenEventA(SYNCHRONIZE, FALSE, szEvent));
  const DWORD dwError = hEvent ? ERROR_SUCCESS : GetLastError();
  printf("is-running   : %s (%s)\n", hEvent ? "present" : "absent", szEvent);
  return hEvent ? 0 : (dwError == ERROR_FILE_NOT_FOUND ? 1 : 2);
}

int SignalExit() {
  char szEvent[kNameBytes] = {};
  if (!EventName("OrvoSrvcExitFromOuterModuleEvent", szEvent)) {
    fprintf(stderr, "orvoprobe: no versioned name\n");
    return 2;
  }
  UniqueHandle hEvent(OpenEventA(EVENT_MODIFY_STATE, FALSE, szEvent));
  if (!hEvent) {
    fprintf(stderr, "orvoprobe: cannot open %s (error %lu)\n", szEvent, GetLastError());
    return 1;
  }
  SetEvent(hEvent.get());
  printf("signalled    : %s\n", szEvent);
  return 0;
}

int Control(const char* pszCode) {
  char szService[kServiceNameBufferBytes] = {};
  if (!ServiceName(szService)) return 2;
  const unsigned long ulCode = strtoul(pszCode, nullptr, 0);
  OpenedService opened;
  DWORD dwError = ERROR_SUCCESS;
  SERVICE_STATUS status = {};
  if (OpenServiceByName(szService, SC_MANAGER_CONNECT, SERVICE_USER_DEFINED_CONTROL, &opened, &dwError) &&
      !ControlService(opened.hService.get(), ulCode, &status)) {
    dwError = GetLastError();
  }
  if (dwError != ERROR_SUCCESS) {
    fprintf(stderr, "orvoprobe: control %lu failed (error %lu)\n", ulCode, dwError);
    return 1;
  }
  printf("control      : %lu sent\n", ulCode);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "name") == 0) return Name();
  if (argc >= 2 && strcmp(argv[1], "status") == 0) return Status();
  if (argc >= 2 && strcmp(argv[1], "exit") == 0) return SignalExit();
  if (argc >= 3 && strcmp(argv[1], "control") == 0) return Control(argv[2]);
  fprintf(stderr, "usage: orvoprobe name | status | exit | control <code>\n");
  return 2;
}
