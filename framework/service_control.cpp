#include "service_control.h"

#include <stdio.h>

#include <string.h>

#include "lock_guards.h"
#include "status_change_wait.h"
#include "text_buffers.h"
#include "unique_handles.h"

namespace {

// How many times a verb goes round a pending state of someone else's doing
// (a stop under way, a start under way) before it takes the last state read as
// its outcome. Each round has its own bounded wait.
constexpr int kMaxVerbRounds = 4;
// How long a start that finds the service's process ended still looks for
// the STOPPED it may have reported just before it ended, and how often: a
// crashed process (which reports nothing) costs -start this much more.
constexpr DWORD kEndedReportGraceMs = 500;
constexpr DWORD kEndedReportPollMs = 10;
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
// *pbFree: it was had at once, no other verb holding it.
HANDLE WaitForStopGate(HANDLE hMutex, bool* pbFree) {
  *pbFree = false;
  if (hMutex == nullptr) return nullptr;
  DWORD dwWait = WaitForSingleObject(hMutex, 0);
  *pbFree = dwWait == WAIT_OBJECT_0;
  if (dwWait == WAIT_TIMEOUT) dwWait = WaitForSingleObject(hMutex, kStopGateMs);
  return dwWait == WAIT_OBJECT_0 || dwWait == WAIT_ABANDONED ? hMutex : nullptr;
}

// Held while one verb sends its STOP; released however the sending ends. A
// gate that could not be made or waited for lets the verb go on without it.
class StopGate {
 public:
  explicit StopGate(const char* pszServiceName)
      : m_bFree(false),
        m_hMutex(CreateStopGateMutex(pszServiceName)),
        m_ownership(WaitForStopGate(m_hMutex.get(), &m_bFree)) {}
  StopGate(const StopGate&) = delete;
  StopGate& operator=(const StopGate&) = delete;

  // Had at once: no other verb sent a STOP while this one came to the gate.
  [[nodiscard]] bool WasFree() const { return m_bFree; }

 private:
  bool m_bFree;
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
// givesUp(elapsed ms, status) says so or the service's process has ended. It
// looks again as soon as the SCM tells of a new state (the state the
// notification brought is that look), and at least after each poll's pause
// (VerbPollMs: never more than kLongestPollMs). A failed status query is the
// result.
template <typename GivesUp>
StepResult WaitWhilePending(SC_HANDLE hService, StatusChangeWait& change, DWORD dwPending,
                            SERVICE_STATUS_PROCESS* pStatus, GivesUp givesUp) {
  DWORD dwStartTick = GetTickCount();
  DWORD dwOldCheckPoint = pStatus->dwCheckPoint;
  for (int nPoll = 0; pStatus->dwCurrentState == dwPending; ++nPoll) {
    if (!change.WaitForChangeFrom(dwPending, VerbPollMs(nPoll), pStatus) && !QueryStatus(hService, pStatus)) {
      return LastErrorFailure();
    }
    if (pStatus->dwCheckPoint > dwOldCheckPoint) {
      dwOldCheckPoint = pStatus->dwCheckPoint;
      dwStartTick = GetTickCount();
    } else if (pStatus->dwCurrentState == dwPending) {
      if (givesUp(GetTickCount() - dwStartTick, *pStatus)) break;
      if (HasServiceProcessEnded(*pStatus)) {
        // It may have reported its last state between the read and its end:
        // that report, not the one before it, is the answer.
        if (!QueryStatus(hService, pStatus)) return LastErrorFailure();
        if (pStatus->dwCurrentState == dwPending) break;
      }
    }
  }
  return kStepSucceeded;
}

// Waits while the service is SERVICE_START_PENDING and makes progress: it gives
// up when no new checkpoint came within the wait hint.
StepResult WaitWhileStarting(SC_HANDLE hService, StatusChangeWait& change, SERVICE_STATUS_PROCESS* pStatus) {
  return WaitWhilePending(
      hService, change, SERVICE_START_PENDING, pStatus, [](DWORD dwElapsed, const SERVICE_STATUS_PROCESS& status) {
        // A start is given at least the pause of the documented
        // wait (1 to 10 s) before its hint counts: the SCM's own
        // record carries no hint until the service's first report.
        return StartWaitExpired(dwElapsed, status.dwWaitHint) && dwElapsed >= StartWaitPauseMs(status.dwWaitHint);
      });
}

// Waits while the service is SERVICE_STOP_PENDING: it gives up when no new
// checkpoint came within the longer of the floor and the wait hint.
StepResult WaitWhileStopping(SC_HANDLE hService, StatusChangeWait& change, SERVICE_STATUS_PROCESS* pStatus,
                             DWORD dwWaitFloorMs) {
  return WaitWhilePending(hService, change, SERVICE_STOP_PENDING, pStatus,
                          [dwWaitFloorMs](DWORD dwElapsed, const SERVICE_STATUS_PROCESS& status) {
                            return StopWaitExpired(dwElapsed, status.dwWaitHint, dwWaitFloorMs);
                          });
}

// The outcome of a wait: success when the state asked for was reached.
StepResult Finish(const SERVICE_STATUS_PROCESS& status, DWORD dwWanted) {
  if (status.dwCurrentState == dwWanted) return kStepSucceeded;
  if (status.dwCurrentState == SERVICE_STOPPED && status.dwWin32ExitCode != ERROR_SUCCESS) {
    return {status.dwWin32ExitCode,
            status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR ? status.dwServiceSpecificExitCode : 0};
  }
  // Ended without reporting STOPPED, as the SCM of Windows records a crash.
  if (HasServiceProcessEnded(status)) return StepFailure(ERROR_PROCESS_ABORTED);
  return StepFailure(ERROR_SERVICE_REQUEST_TIMEOUT);
}

}  // namespace

StepResult StartOpenedService(SC_HANDLE hService) {
  if (hService == nullptr) return StepFailure(ERROR_INVALID_HANDLE);
  StatusChangeWait change(hService);
  SERVICE_STATUS_PROCESS status = {};
  for (int nRound = 0;; ++nRound) {
    if (StartServiceA(hService, 0, nullptr)) {
      // Starting: the wait's notification, or its first look, reads the rest.
      status = {};
      status.dwCurrentState = SERVICE_START_PENDING;
      break;
    }
    const DWORD dwError = GetLastError();
    if (dwError == ERROR_SERVICE_REQUEST_TIMEOUT) {
      // A service that stops with its own error before the SCM has seen it
      // start can make Wine's StartService give up; the run's code is the answer.
      if (QueryStatus(hService, &status) && status.dwCurrentState == SERVICE_STOPPED &&
          status.dwWin32ExitCode != ERROR_SUCCESS) {
        return Finish(status, SERVICE_RUNNING);
      }
      return StepFailure(dwError);
    }
    if (dwError != ERROR_SERVICE_ALREADY_RUNNING) return StepFailure(dwError);
    // Not stopped: running already, starting, or still stopping from a STOP.
    if (!QueryStatus(hService, &status)) return LastErrorFailure();
    if (status.dwCurrentState == SERVICE_STOP_PENDING && !HasServiceProcessEnded(status)) {
      // A stopping service is started again once it has stopped.
      const StepResult stopped = WaitWhileStopping(hService, change, &status, kStopWaitFloorMs);
      if (stopped.Failed()) return stopped;
    }
    if (status.dwCurrentState != SERVICE_STOPPED && !HasServiceProcessEnded(status)) break;
    if (nRound + 1 >= kMaxVerbRounds) return StepFailure(dwError);
    // Stopped, or a state left by a process that has ended: the SCM starts a
    // new process once it sees that.
    Sleep(VerbPollMs(nRound + 4));
  }

  const StepResult waited = WaitWhileStarting(hService, change, &status);
  if (waited.Failed()) return waited;
  // Its process may have reported its last state (STOPPED) between the read
  // and its end: that report, not the one before it, is the answer. Wine's
  // SCM can show it a moment after the process has ended.
  // Whether the process has ended is asked once a read: it may end between
  // two questions, and a STOP_PENDING read while it ran is a run that ends.
  bool bEnded = HasServiceProcessEnded(status);
  for (const DWORD dwEnded = GetTickCount(); bEnded && GetTickCount() - dwEnded < kEndedReportGraceMs;) {
    Sleep(kEndedReportPollMs);
    if (!QueryStatus(hService, &status)) return LastErrorFailure();
    bEnded = HasServiceProcessEnded(status);
  }
  const bool bStopping = status.dwCurrentState == SERVICE_STOP_PENDING && !bEnded;
  if (bStopping || (status.dwCurrentState == SERVICE_STOPPED && status.dwWin32ExitCode == ERROR_SUCCESS)) {
    // A STOP or the exit event ended the run before it was seen running: the
    // start was called off, nothing timed out.
    return StepFailure(ERROR_CANCELLED);
  }
  return Finish(status, SERVICE_RUNNING);
}

StepResult StopOpenedService(SC_HANDLE hService, const char* pszName, DWORD dwWaitFloorMs) {
  if (hService == nullptr) return StepFailure(ERROR_INVALID_HANDLE);
  StatusChangeWait change(hService);
  SERVICE_STATUS_PROCESS status = {};
  if (!QueryStatus(hService, &status)) return LastErrorFailure();
  // The process of the run this verb stops: a state of another process after
  // it is another client's start.
  DWORD dwRunProcessId = 0;
  for (int nRound = 0; status.dwCurrentState != SERVICE_STOP_PENDING; ++nRound) {
    // Nothing runs: where -stop leads anyway.
    if (HasServiceProcessEnded(status)) return kStepSucceeded;
    // Every round ended in another client's start or stop: overtaken, not
    // timed out (each wait of a round has its own bound).
    if (nRound >= kMaxVerbRounds) return StepFailure(ERROR_CANCELLED);
    // A start under way is let to end first: the SCM refuses a STOP until then.
    if (status.dwCurrentState == SERVICE_START_PENDING) {
      const StepResult started = WaitWhileStarting(hService, change, &status);
      if (started.Failed()) return started;
      if (status.dwCurrentState == SERVICE_START_PENDING && !HasServiceProcessEnded(status)) {
        return StepFailure(ERROR_SERVICE_REQUEST_TIMEOUT);
      }
      continue;
    }
    if (status.dwCurrentState == SERVICE_STOPPED) return kStepSucceeded;
    StopGate gate(pszName);
    // Another verb may have sent its STOP while this one waited at the gate.
    // One that let the gate go before this verb came to it saw its stop under
    // way first: the STOP below then meets a stop under way or a stopped
    // service, which the loop follows as it follows this read.
    if (!gate.WasFree() && !QueryStatus(hService, &status)) return LastErrorFailure();
    if (status.dwCurrentState == SERVICE_STOP_PENDING || status.dwCurrentState == SERVICE_STOPPED ||
        status.dwCurrentState == SERVICE_START_PENDING || HasServiceProcessEnded(status)) {
      continue;
    }
    dwRunProcessId = status.dwProcessId;
    SERVICE_STATUS sent = {};
    if (ControlService(hService, SERVICE_CONTROL_STOP, &sent)) {
      // The gate is held until the SCM shows the stop under way.
      const DWORD dwSent = GetTickCount();
      do {
        if (!QueryStatus(hService, &status)) return LastErrorFailure();
        if (status.dwCurrentState != SERVICE_RUNNING) break;
        change.WaitForChangeFrom(SERVICE_RUNNING, kStopGatePollMs);
      } while (GetTickCount() - dwSent < kStopGateMs);
      break;
    }
    const DWORD dwError = GetLastError();
    if (dwError == ERROR_SERVICE_NOT_ACTIVE) return kStepSucceeded;
    if (!QueryStatus(hService, &status)) return LastErrorFailure();
    // The process went away while the STOP was sent (its pipe broke): stopped.
    if (HasServiceProcessEnded(status)) continue;
    // Refused because a start or a stop is under way: see which, and follow it.
    if (dwError != ERROR_SERVICE_CANNOT_ACCEPT_CTRL && dwError != ERROR_INVALID_SERVICE_CONTROL) {
      return StepFailure(dwError);
    }
    if (nRound + 1 >= kMaxVerbRounds) return StepFailure(ERROR_CANCELLED);
    if (status.dwCurrentState == SERVICE_RUNNING) Sleep(kStopRetryPauseMs);
  }

  if (dwRunProcessId == 0) dwRunProcessId = status.dwProcessId;
  const StepResult stopped = WaitWhileStopping(hService, change, &status, dwWaitFloorMs);
  if (stopped.Failed()) return stopped;
  if (HasServiceProcessEnded(status)) return kStepSucceeded;
  // The run stopped, and another client started the service again before this
  // verb saw it STOPPED: the stop was overtaken, as a start is by a STOP.
  const bool bStartedAgain = status.dwCurrentState == SERVICE_START_PENDING ||
                             (status.dwCurrentState == SERVICE_RUNNING && status.dwProcessId != dwRunProcessId);
  if (bStartedAgain) return StepFailure(ERROR_CANCELLED);
  return Finish(status, SERVICE_STOPPED);
}

StepResult StartServiceByName(const char* pszName) {
  if (pszName == nullptr) return StepFailure(ERROR_INVALID_PARAMETER);
  OpenedService opened;
  DWORD dwError = ERROR_SUCCESS;
  if (!OpenServiceByName(pszName, SC_MANAGER_CONNECT, SERVICE_START | SERVICE_QUERY_STATUS, &opened, &dwError)) {
    return StepFailure(dwError);
  }
  return StartOpenedService(opened.hService.get());
}

StepResult StopServiceByName(const char* pszName, DWORD dwWaitFloorMs) {
  if (pszName == nullptr) return StepFailure(ERROR_INVALID_PARAMETER);
  OpenedService opened;
  DWORD dwError = ERROR_SUCCESS;
  if (!OpenServiceByName(pszName, SC_MANAGER_CONNECT, SERVICE_STOP | SERVICE_QUERY_STATUS, &opened, &dwError)) {
    return StepFailure(dwError);
  }
  return StopOpenedService(opened.hService.get(), pszName, dwWaitFloorMs);
}
