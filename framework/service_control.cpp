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

  UniqueScHandle hSCM(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!hSCM) {
    SetOut(pdwError, GetLastError());
    return 0;
  }
  UniqueScHandle hService(OpenServiceA(hSCM.get(), pszName, SERVICE_ALL_ACCESS));
  if (!hService) {
    SetOut(pdwError, GetLastError());
    return 0;
  }
  if (!StartServiceA(hService.get(), 0, nullptr)) {
    const DWORD dwError = GetLastError();
    SetOut(pdwError, dwError == ERROR_SERVICE_ALREADY_RUNNING ? ERROR_SUCCESS : dwError);
    return 0;
  }

  SERVICE_STATUS status = {};
  if (!QueryServiceStatus(hService.get(), &status)) {
    SetOut(pdwError, GetLastError());
    return 0;
  }

  DWORD dwStartTick = GetTickCount();
  DWORD dwOldCheckPoint = status.dwCheckPoint;
  while (status.dwCurrentState == SERVICE_START_PENDING) {
    Sleep(StartWaitPauseMs(status.dwWaitHint));
    if (!QueryServiceStatus(hService.get(), &status)) break;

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

  UniqueScHandle hSCM(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!hSCM) {
    SetOut(pdwError, GetLastError());
    return 0;
  }
  UniqueScHandle hService(OpenServiceA(hSCM.get(), pszName, SERVICE_ALL_ACCESS));
  if (!hService) {
    SetOut(pdwError, GetLastError());
    return 0;
  }

  SERVICE_STATUS status = {};
  if (!ControlService(hService.get(), SERVICE_CONTROL_STOP, &status)) {
    const DWORD dwError = GetLastError();
    // A service that is not running is already where -stop would take it.
    SetOut(pdwError, dwError == ERROR_SERVICE_NOT_ACTIVE ? ERROR_SUCCESS : dwError);
    return 0;
  }
  if (!QueryServiceStatus(hService.get(), &status)) {
    SetOut(pdwError, GetLastError());
    return 0;
  }

  DWORD dwStartTick = GetTickCount();
  DWORD dwOldCheckPoint = status.dwCheckPoint;
  while (status.dwCurrentState == SERVICE_STOP_PENDING) {
    Sleep(kStopPollMs);
    if (!QueryServiceStatus(hService.get(), &status)) break;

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
