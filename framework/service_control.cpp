#include "service_control.h"

#include <stdio.h>

#include <string.h>

#include "lock_guards.h"
#include "text_buffers.h"
#include "unique_handles.h"

namespace {

void SetOut(DWORD* pdwError, DWORD dwError) {
  if (pdwError != nullptr) *pdwError = dwError;
}

// How many times a verb goes round a pending state of someone else's doing
// (a stop under way, a start under way) before it takes the last state read as
// its outcome. Each round has its own bounded wait.
constexpr int kMaxVerbRounds = 4;
// A STOP refused while the SCM still counts the service as not taking
// controls yet is tried again after this pause.
constexpr DWORD kStopRetryPauseMs = 50;

// One STOP at a time from these verbs: Wine's SCM kills a service that gets a
// second STOP before it has reported STOP_PENDING for the first, and then
// reports it RUNNING for good. The sender holds the gate until the SCM shows
// the stop under way, or this long.
constexpr DWORD kStopGateMs = 10000;
constexpr DWORD kStopGatePollMs = 10;
// "Global\", the service name (at most 256 characters) and the suffix.
constexpr size_t kStopGateNameBytes = 300;

// The gate's mutex, or null when it cannot be made: no gate, rather than one
// under a cut name.
HANDLE CreateStopGateMutex(const char* pszServiceName) {
  char szName[kStopGateNameBytes] = {};
  if (!FormatInto(szName, "Global\\%s stop verb", pszServiceName)) return nullptr;
  return CreateMutexA(nullptr, FALSE, szName);
}

// hMutex once this thread owns it; null when there is none or the wait failed.
HANDLE WaitForStopGate(HANDLE hMutex) {
  if (hMutex == nullptr) return nullptr;
  const DWORD dwWait = WaitForSingleObject(hMutex, kStopGateMs);
  return dwWait == WAIT_OBJECT_0 || dwWait == WAIT_ABANDONED ? hMutex : nullptr;
}

// Held while one verb sends its STOP; released however the sending ends. A
// gate that could not be made or waited for lets the verb go on without it.
class StopGate {
 public:
  explicit StopGate(const char* pszServiceName)
      : m_hMutex(CreateStopGateMutex(pszServiceName)), m_ownership(WaitForStopGate(m_hMutex.get())) {}
  StopGate(const StopGate&) = delete;
  StopGate& operator=(const StopGate&) = delete;

 private:
  UniqueHandle m_hMutex;
  // Declared after the handle: the mutex is released before it is closed.
  MutexOwnership m_ownership;
};

bool QueryStatus(SC_HANDLE hService, SERVICE_STATUS_PROCESS* pStatus) {
  DWORD cbNeeded = 0;
  return QueryServiceStatusEx(hService, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(pStatus), sizeof(*pStatus),
                              &cbNeeded) != FALSE;
}

// Waits while the service is in the pending state dwPending and makes progress:
// a new checkpoint starts the wait again; without one, the wait ends when
// givesUp(elapsed ms, status) says so or the service's process has ended. The
// pause before each poll is pollMs(poll, status). False when a status query
// failed (its error in *pdwError).
template <typename PollMs, typename GivesUp>
bool WaitWhilePending(SC_HANDLE hService, DWORD dwPending, SERVICE_STATUS_PROCESS* pStatus, DWORD* pdwError,
                      PollMs pollMs, GivesUp givesUp) {
  DWORD dwStartTick = GetTickCount();
  DWORD dwOldCheckPoint = pStatus->dwCheckPoint;
  for (int nPoll = 0; pStatus->dwCurrentState == dwPending; ++nPoll) {
    Sleep(pollMs(nPoll, *pStatus));
    if (!QueryStatus(hService, pStatus)) {
      SetOut(pdwError, GetLastError());
      return false;
    }
    if (pStatus->dwCheckPoint > dwOldCheckPoint) {
      dwOldCheckPoint = pStatus->dwCheckPoint;
      dwStartTick = GetTickCount();
    } else if (pStatus->dwCurrentState == dwPending &&
               (givesUp(GetTickCount() - dwStartTick, *pStatus) || HasServiceProcessEnded(*pStatus))) {
      break;
    }
  }
  return true;
}

// Waits while the service is SERVICE_START_PENDING and makes progress: it gives
// up when no new checkpoint came within the wait hint.
bool WaitWhileStarting(SC_HANDLE hService, SERVICE_STATUS_PROCESS* pStatus, DWORD* pdwError) {
  return WaitWhilePending(
      hService, SERVICE_START_PENDING, pStatus, pdwError,
      [](int nPoll, const SERVICE_STATUS_PROCESS& status) {
        return VerbPollMs(nPoll, StartWaitPauseMs(status.dwWaitHint));
      },
      [](DWORD dwElapsed, const SERVICE_STATUS_PROCESS& status) {
        // The polls are short, but a start is given at least the pause of the
        // documented wait (1 to 10 s) before its hint counts: the SCM's own
        // record carries no hint until the service's first report.
        return StartWaitExpired(dwElapsed, status.dwWaitHint) && dwElapsed >= StartWaitPauseMs(status.dwWaitHint);
      });
}

// Waits while the service is SERVICE_STOP_PENDING: it gives up when no new
// checkpoint came within the longer of the floor and the wait hint.
bool WaitWhileStopping(SC_HANDLE hService, SERVICE_STATUS_PROCESS* pStatus, DWORD dwWaitFloorMs, DWORD* pdwError) {
  return WaitWhilePending(
      hService, SERVICE_STOP_PENDING, pStatus, pdwError,
      [](int nPoll, const SERVICE_STATUS_PROCESS& /*status*/) { return VerbPollMs(nPoll); },
      [dwWaitFloorMs](DWORD dwElapsed, const SERVICE_STATUS_PROCESS& status) {
        return StopWaitExpired(dwElapsed, status.dwWaitHint, dwWaitFloorMs);
      });
}

// The outcome of a wait: 0 when the state asked for was reached.
int Finish(const SERVICE_STATUS_PROCESS& status, DWORD dwWanted, DWORD* pdwError, DWORD* pdwServiceSpecific) {
  const int nResult = status.dwCurrentState == dwWanted ? 1 : 0;
  DWORD dwError = ERROR_SERVICE_REQUEST_TIMEOUT;
  if (nResult) {
    dwError = ERROR_SUCCESS;
  } else if (status.dwCurrentState == SERVICE_STOPPED && status.dwWin32ExitCode != ERROR_SUCCESS) {
    dwError = status.dwWin32ExitCode;
  } else if (HasServiceProcessEnded(status)) {
    // Ended without reporting STOPPED, as the SCM of Windows records a crash.
    dwError = ERROR_PROCESS_ABORTED;
  }
  SetOut(pdwError, dwError);
  if (dwError == ERROR_SERVICE_SPECIFIC_ERROR) SetOut(pdwServiceSpecific, status.dwServiceSpecificExitCode);
  return nResult;
}

}  // namespace

int StartServiceByName(const char* pszName, DWORD* pdwError, DWORD* pdwServiceSpecific) {
  SetOut(pdwError, ERROR_INVALID_PARAMETER);
  SetOut(pdwServiceSpecific, 0);
  if (pszName == nullptr) return 0;

  OpenedService opened;
  if (!OpenServiceByName(pszName, SC_MANAGER_CONNECT, kStartServiceAccess, &opened, pdwError)) return 0;
  const SC_HANDLE hService = opened.hService.get();

  SERVICE_STATUS_PROCESS status = {};
  for (int nRound = 0;; ++nRound) {
    if (StartServiceA(hService, 0, nullptr)) {
      if (!QueryStatus(hService, &status)) {
        SetOut(pdwError, GetLastError());
        return 0;
      }
      break;
    }
    const DWORD dwError = GetLastError();
    if (dwError == ERROR_SERVICE_REQUEST_TIMEOUT) {
      // A service that stops with its own error before the SCM has seen it
      // start can make Wine's StartService give up; the run's code is the answer.
      if (QueryStatus(hService, &status) && status.dwCurrentState == SERVICE_STOPPED &&
          status.dwWin32ExitCode != ERROR_SUCCESS) {
        return Finish(status, SERVICE_RUNNING, pdwError, pdwServiceSpecific);
      }
      SetOut(pdwError, dwError);
      return 0;
    }
    if (dwError != ERROR_SERVICE_ALREADY_RUNNING) {
      SetOut(pdwError, dwError);
      return 0;
    }
    // Not stopped: running already, starting, or still stopping from a STOP.
    if (!QueryStatus(hService, &status)) {
      SetOut(pdwError, GetLastError());
      return 0;
    }
    if (status.dwCurrentState == SERVICE_STOP_PENDING && !HasServiceProcessEnded(status)) {
      // A stopping service is started again once it has stopped.
      if (!WaitWhileStopping(hService, &status, kStopWaitFloorMs, pdwError)) return 0;
    }
    if (status.dwCurrentState != SERVICE_STOPPED && !HasServiceProcessEnded(status)) break;
    if (nRound + 1 >= kMaxVerbRounds) {
      SetOut(pdwError, dwError);
      return 0;
    }
    // Stopped, or a state left by a process that has ended: the SCM starts a
    // new process once it sees that.
    Sleep(VerbPollMs(nRound + 4));
  }

  if (!WaitWhileStarting(hService, &status, pdwError)) return 0;
  const bool bStopping = status.dwCurrentState == SERVICE_STOP_PENDING && !HasServiceProcessEnded(status);
  if (bStopping || (status.dwCurrentState == SERVICE_STOPPED && status.dwWin32ExitCode == ERROR_SUCCESS)) {
    // A STOP or the exit event ended the run before it was seen running: the
    // start was called off, nothing timed out.
    SetOut(pdwError, ERROR_CANCELLED);
    return 0;
  }
  return Finish(status, SERVICE_RUNNING, pdwError, pdwServiceSpecific);
}

int StopServiceByName(const char* pszName, DWORD* pdwError, DWORD dwWaitFloorMs, DWORD* pdwServiceSpecific) {
  SetOut(pdwError, ERROR_INVALID_PARAMETER);
  SetOut(pdwServiceSpecific, 0);
  if (pszName == nullptr) return 0;

  OpenedService opened;
  if (!OpenServiceByName(pszName, SC_MANAGER_CONNECT, kStopServiceAccess, &opened, pdwError)) return 0;
  const SC_HANDLE hService = opened.hService.get();

  SERVICE_STATUS_PROCESS status = {};
  if (!QueryStatus(hService, &status)) {
    SetOut(pdwError, GetLastError());
    return 0;
  }
  for (int nRound = 0; status.dwCurrentState != SERVICE_STOP_PENDING; ++nRound) {
    if (HasServiceProcessEnded(status)) {
      // Nothing runs: where -stop leads anyway.
      SetOut(pdwError, ERROR_SUCCESS);
      return 1;
    }
    if (nRound >= kMaxVerbRounds) {
      SetOut(pdwError, ERROR_SERVICE_REQUEST_TIMEOUT);
      return 0;
    }
    // A start under way is let to end first: the SCM refuses a STOP until then.
    if (status.dwCurrentState == SERVICE_START_PENDING) {
      if (!WaitWhileStarting(hService, &status, pdwError)) return 0;
      if (status.dwCurrentState == SERVICE_START_PENDING && !HasServiceProcessEnded(status)) {
        SetOut(pdwError, ERROR_SERVICE_REQUEST_TIMEOUT);
        return 0;
      }
      continue;
    }
    if (status.dwCurrentState == SERVICE_STOPPED) {
      // Where -stop leads anyway.
      SetOut(pdwError, ERROR_SUCCESS);
      return 0;
    }
    StopGate gate(pszName);
    // Another verb may have sent its STOP while this one waited at the gate.
    if (!QueryStatus(hService, &status)) {
      SetOut(pdwError, GetLastError());
      return 0;
    }
    if (status.dwCurrentState == SERVICE_STOP_PENDING || status.dwCurrentState == SERVICE_STOPPED ||
        status.dwCurrentState == SERVICE_START_PENDING || HasServiceProcessEnded(status)) {
      continue;
    }
    SERVICE_STATUS sent = {};
    if (ControlService(hService, SERVICE_CONTROL_STOP, &sent)) {
      const DWORD dwSent = GetTickCount();
      do {
        if (!QueryStatus(hService, &status)) {
          SetOut(pdwError, GetLastError());
          return 0;
        }
        if (status.dwCurrentState != SERVICE_RUNNING) break;
        Sleep(kStopGatePollMs);
      } while (GetTickCount() - dwSent < kStopGateMs);
      break;
    }
    const DWORD dwError = GetLastError();
    if (dwError == ERROR_SERVICE_NOT_ACTIVE) {
      SetOut(pdwError, ERROR_SUCCESS);
      return 0;
    }
    if (!QueryStatus(hService, &status)) {
      SetOut(pdwError, GetLastError());
      return 0;
    }
    // The process went away while the STOP was sent (its pipe broke): stopped.
    if (HasServiceProcessEnded(status)) continue;
    // Refused because a start or a stop is under way: see which, and follow it.
    if ((dwError != ERROR_SERVICE_CANNOT_ACCEPT_CTRL && dwError != ERROR_INVALID_SERVICE_CONTROL) ||
        nRound + 1 >= kMaxVerbRounds) {
      SetOut(pdwError, dwError);
      return 0;
    }
    if (status.dwCurrentState == SERVICE_RUNNING) Sleep(kStopRetryPauseMs);
  }

  if (!WaitWhileStopping(hService, &status, dwWaitFloorMs, pdwError)) return 0;
  if (HasServiceProcessEnded(status)) {
    SetOut(pdwError, ERROR_SUCCESS);
    return 1;
  }
  return Finish(status, SERVICE_STOPPED, pdwError, pdwServiceSpecific);
}

bool IsNameTakenInAnotherCase(const char* pszName, char* pszRegistered, size_t cbRegistered) {
  if (cbRegistered > 0) pszRegistered[0] = '\0';
  // Only a name the SCM would take for this one is of interest. Every verb
  // asks for query config anyway: the check needs no right of its own.
  OpenedService opened;
  if (!OpenServiceByName(pszName, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE, SERVICE_QUERY_CONFIG, &opened)) {
    return false;
  }
  opened.hService.reset();
  const SC_HANDLE hSCM = opened.hSCM.get();
  // The enumeration gives every name as it was registered.
  DWORD cbNeeded = 0;
  DWORD dwCount = 0;
  DWORD dwResume = 0;
  EnumServicesStatusExA(hSCM, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, nullptr, 0, &cbNeeded, &dwCount,
                        &dwResume, nullptr);
  if (GetLastError() != ERROR_MORE_DATA || cbNeeded == 0) return false;
  // Room for services added since the size was asked.
  const DWORD cbBuffer = cbNeeded + 16 * 1024;
  UniqueLocal buffer(LocalAlloc(LMEM_FIXED, cbBuffer));
  if (!buffer) return false;
  dwResume = 0;
  if (!EnumServicesStatusExA(hSCM, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL,
                             static_cast<BYTE*>(buffer.get()), cbBuffer, &cbNeeded, &dwCount, &dwResume, nullptr)) {
    return false;
  }
  const auto* pServices = static_cast<const ENUM_SERVICE_STATUS_PROCESSA*>(buffer.get());
  for (DWORD i = 0; i < dwCount; ++i) {
    const char* pszKey = pServices[i].lpServiceName;
    if (pszKey == nullptr || _stricmp(pszKey, pszName) != 0) continue;
    if (strcmp(pszKey, pszName) == 0) return false;
    CopyTextCut(pszRegistered, cbRegistered, pszKey);
    return true;
  }
  return false;
}
