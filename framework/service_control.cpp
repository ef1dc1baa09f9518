#include "service_control.h"

#include "unique_handles.h"

namespace {

constexpr DWORD kMinStartPauseMs = 1000;
constexpr DWORD kMaxStartPauseMs = 10000;

// What a start or stop that did not reach its state reports: the service's own
// exit code when it stopped with one, else a time-out.
DWORD OutcomeError(const SERVICE_STATUS& status) {
  if (status.dwCurrentState == SERVICE_STOPPED && status.dwWin32ExitCode != ERROR_SUCCESS) {
    return status.dwWin32ExitCode;
  }
  return ERROR_SERVICE_REQUEST_TIMEOUT;
}

void SetOut(DWORD* pdwError, DWORD dwError) {
  if (pdwError != nullptr) *pdwError = dwError;
}

// The SCM and the named service, opened with all access; the service handle
// is declared last, so it closes first.
struct OpenedService {
  UniqueScHandle hSCM;
  UniqueScHandle hService;
};

bool OpenServiceByName(const char* pszName, OpenedService* pOpened, DWORD* pdwError) {
  pOpened->hSCM.reset(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!pOpened->hSCM) {
    SetOut(pdwError, GetLastError());
    return false;
  }
  pOpened->hService.reset(OpenServiceA(pOpened->hSCM.get(), pszName, SERVICE_ALL_ACCESS));
  if (!pOpened->hService) {
    SetOut(pdwError, GetLastError());
    return false;
  }
  return true;
}

}  // namespace

DWORD StartWaitPauseMs(DWORD dwWaitHint) {
  DWORD dwPause = dwWaitHint / 10;
  if (dwPause < kMinStartPauseMs) dwPause = kMinStartPauseMs;
  if (dwPause > kMaxStartPauseMs) dwPause = kMaxStartPauseMs;
  return dwPause;
}

bool StartWaitExpired(DWORD dwElapsedMs, DWORD dwWaitHint) { return dwElapsedMs > dwWaitHint; }

bool StopWaitExpired(DWORD dwElapsedMs, DWORD dwWaitHint, DWORD dwWaitFloorMs) {
  const DWORD dwBound = dwWaitHint > dwWaitFloorMs ? dwWaitHint : dwWaitFloorMs;
  return dwElapsedMs > dwBound;
}

int StartServiceByName(const char* pszName, DWORD* pdwError) {
  SetOut(pdwError, ERROR_INVALID_PARAMETER);
  if (pszName == nullptr) return 0;

  OpenedService opened;
  if (!OpenServiceByName(pszName, &opened, pdwError)) return 0;
  const SC_HANDLE hService = opened.hService.get();
  if (!StartServiceA(hService, 0, nullptr)) {
    const DWORD dwError = GetLastError();
    SetOut(pdwError, dwError == ERROR_SERVICE_ALREADY_RUNNING ? ERROR_SUCCESS : dwError);
    return 0;
  }

  SERVICE_STATUS status = {};
  if (!QueryServiceStatus(hService, &status)) {
    SetOut(pdwError, GetLastError());
    return 0;
  }

  DWORD dwStartTick = GetTickCount();
  DWORD dwOldCheckPoint = status.dwCheckPoint;
  while (status.dwCurrentState == SERVICE_START_PENDING) {
    Sleep(StartWaitPauseMs(status.dwWaitHint));
    if (!QueryServiceStatus(hService, &status)) break;

    if (status.dwCheckPoint > dwOldCheckPoint) {
      dwOldCheckPoint = status.dwCheckPoint;
      dwStartTick = GetTickCount();
    } else if (StartWaitExpired(GetTickCount() - dwStartTick, status.dwWaitHint)) {
      break;
    }
  }

  const int nResult = status.dwCurrentState == SERVICE_RUNNING ? 1 : 0;
  SetOut(pdwError, nResult ? ERROR_SUCCESS : OutcomeError(status));
  return nResult;
}

int StopServiceByName(const char* pszName, DWORD* pdwError, DWORD dwWaitFloorMs) {
  SetOut(pdwError, ERROR_INVALID_PARAMETER);
  if (pszName == nullptr) return 0;

  OpenedService opened;
  if (!OpenServiceByName(pszName, &opened, pdwError)) return 0;
  const SC_HANDLE hService = opened.hService.get();

  SERVICE_STATUS status = {};
  if (!ControlService(hService, SERVICE_CONTROL_STOP, &status)) {
    const DWORD dwError = GetLastError();
    // A service that is not running is already where -stop would take it.
    SetOut(pdwError, dwError == ERROR_SERVICE_NOT_ACTIVE ? ERROR_SUCCESS : dwError);
    return 0;
  }
  if (!QueryServiceStatus(hService, &status)) {
    SetOut(pdwError, GetLastError());
    return 0;
  }

  DWORD dwStartTick = GetTickCount();
  DWORD dwOldCheckPoint = status.dwCheckPoint;
  while (status.dwCurrentState == SERVICE_STOP_PENDING) {
    Sleep(kStopPollMs);
    if (!QueryServiceStatus(hService, &status)) break;

    if (status.dwCheckPoint > dwOldCheckPoint) {
      dwOldCheckPoint = status.dwCheckPoint;
      dwStartTick = GetTickCount();
    } else if (status.dwCurrentState == SERVICE_STOP_PENDING &&
               StopWaitExpired(GetTickCount() - dwStartTick, status.dwWaitHint, dwWaitFloorMs)) {
      break;
    }
  }

  const int nResult = status.dwCurrentState == SERVICE_STOPPED ? 1 : 0;
  SetOut(pdwError, nResult ? ERROR_SUCCESS : OutcomeError(status));
  return nResult;
}

int AnsiToWide(const char* pszSource, wchar_t* pwszDest, int cchDest) {
  return MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, pszSource, -1, pwszDest, cchDest);
}
