#include "status_reporter.h"

#include <process.h>

#include "crash_report.h"
#include "lock_guards.h"
#include "trace.h"

// The records below keep the names the host's trace log has always given them:
// CNTService's.

namespace {
// How long the final STOPPED waits for a report in flight on another thread:
// one SetServiceStatus call, which never takes this long unless it hangs.
constexpr DWORD kReportInFlightWaitMs = 30000;
// How long collecting the threads, told to end, waits for each.
constexpr DWORD kProgressThreadExitWaitMs = 5000;
// How long the first phase waits for the checkpoint thread and the ender to
// run: a new thread starts in a few milliseconds unless the machine is swamped.
constexpr DWORD kProgressThreadStartWaitMs = 10000;
// How long a phase waits, before its work, for the service's first report to
// reach the SCM (a service may have it sent beside the start's own work).
constexpr DWORD kFirstReportWaitMs = 10000;
// The ender only waits and ends the process.
constexpr SIZE_T kEnderStackBytes = 64 * 1024;

// Waits for a thread told to end to end (null: a thread not this object's),
// or to signal hOut, after which it touches the reporter no more; false when
// neither came in time.
bool WaitUntilOut(HANDLE hThread, HANDLE hOut) {
  HANDLE ahWait[2] = {};
  DWORD dwCount = 0;
  for (HANDLE h : {hThread, hOut}) {
    if (h != nullptr) ahWait[dwCount++] = h;
  }
  if (dwCount == 0) return true;
  const DWORD dwWait = WaitForMultipleObjects(dwCount, ahWait, FALSE, kProgressThreadExitWaitMs);
  return dwWait >= WAIT_OBJECT_0 && dwWait < WAIT_OBJECT_0 + dwCount;
}

// Order of the states a run goes through; a report never moves back in it.
int StateRank(DWORD dwState) {
  switch (dwState) {
    case SERVICE_START_PENDING:
      return 1;
    case SERVICE_STOP_PENDING:
      return 3;
    case SERVICE_STOPPED:
      return 4;
    default:  // running, paused and the pending states between them
      return 2;
  }
}

bool IsPending(DWORD dwState) { return dwState == SERVICE_START_PENDING || dwState == SERVICE_STOP_PENDING; }
}  // namespace

StatusReporter::StatusReporter(SERVICE_STATUS& record, SERVICE_STATUS_HANDLE& hStatus, Events& events,
                               SendStatusFn pfnSend)
    : m_Status(record), m_hServiceStatus(hStatus), m_events(events), m_pfnSend(pfnSend) {
  InitializeCriticalSection(&m_csStatus);
  InitializeConditionVariable(&m_cvReported);
  m_bLockKept = false;
  m_bReporting = false;
  m_bReportWanted = false;
  m_bFinalSent = false;
  m_dwStopWaitHint = 0;
  m_lProgressThreadsUp = 0;
  m_bProgressUpSeen = false;
  m_ullEndDeadline = 0;
  m_bBoundEndKnown = false;
  m_boundEnd = {};
  m_bProgressActive = false;
  m_bProgressQuit = false;
  m_bReportBesideWanted = false;
  m_dwProgressState = 0;
  m_dwProgressTickMs = 0;
  m_ullProgressBegin = 0;
  m_ullProgressDeadline = 0;
  m_dwProgressTicks = 0;
  m_bProgressBoundRunning = false;
  InitializeConditionVariable(&m_cvBoundDone);
  m_bReportedOnce = false;
  m_bRunningReported = false;
  m_bEnderLent = false;
}

StatusReporter::~StatusReporter() {
  if (!m_bLockKept && CollectThreads()) DeleteCriticalSection(&m_csStatus);
}

bool StatusReporter::CollectThreads() {
  if (m_bLockKept) return false;
  QuitProgress();
  // Each leaves this object and goes on waiting for a crash (the checkpoint
  // thread as the crash's ender, the lent ender as the crash reporter); should
  // one not be out in time, the lock must outlive it.
  if (m_hProgressThread) {
    if (!WaitUntilOut(m_hProgressThread.get(), m_hProgressOut.get())) {
      m_bLockKept = true;
      return false;
    }
    m_hProgressThread.reset();
  }
  if (m_hEnderThread || m_bEnderLent) {
    if (!WaitUntilOut(m_hEnderThread.get(), m_hEnderOut.get())) {
      m_bLockKept = true;
      return false;
    }
    m_hEnderThread.reset();
    m_bEnderLent = false;
  }
  return true;
}

void StatusReporter::SetStatus(DWORD dwState, bool bBeside) {
  TRACE_TEXT(LOG_TRACE, "CNTService::SetStatus", "Entry");
  // A report still to go out beside goes out now, before the state it carries
  // changes: the SCM learns of every state the service was in, in order (under
  // Wine a start whose first report is STOPPED fails with 1053).
  bool bBesideWanted = false;
  {
    CriticalSectionGuard lock(m_csStatus);
    bBesideWanted = m_bReportBesideWanted && m_Status.dwCurrentState != dwState;
  }
  if (bBesideWanted) Report();
  bool bBackwards = false;
  SERVICE_STATUS_HANDLE hStatus = nullptr;
  {
    CriticalSectionGuard lock(m_csStatus);
    hStatus = m_hServiceStatus;
    // A state never moves back: STOPPED is final (EnterStartPending leaves the
    // constructed STOPPED state by a direct store), so a STOP racing the end
    // of the run cannot report STOP_PENDING over it; and a STOP taken while
    // starting keeps STOP_PENDING when RUNNING or START_PENDING would follow.
    const DWORD dwCurrent = m_Status.dwCurrentState;
    bBackwards = StateRank(dwState) < StateRank(dwCurrent);
    if (!bBackwards) {
      m_Status.dwCurrentState = dwState;
      // Checkpoint and wait hint mean something only while a state is pending.
      if (!IsPending(dwState)) {
        m_Status.dwCheckPoint = 0;
        m_Status.dwWaitHint = 0;
      } else if (dwState == SERVICE_STOP_PENDING && dwCurrent != SERVICE_STOP_PENDING && m_dwStopWaitHint != 0) {
        m_Status.dwWaitHint = m_dwStopWaitHint;
      }
    }
  }
  if (!bBackwards) {
    // Outside the lock: a debugger that reads slowly holds up only this thread.
    m_events.OnStateSet(hStatus, dwState);
    if (dwState == SERVICE_STOPPED) {
      ReportFinal(kReportInFlightWaitMs);
    } else if (bBeside) {
      ReportBeside();
    } else {
      Report();
    }
  }
  TRACE_TEXT(LOG_TRACE, "CNTService::SetStatus", "Exit");
}

void StatusReporter::Report() {
  {
    CriticalSectionGuard lock(m_csStatus);
    m_bReportWanted = true;
    // Whoever sends goes on until the newest status is out.
    m_bReportBesideWanted = false;
    if (m_bReporting) return;
    m_bReporting = true;
  }
  for (;;) {
    SERVICE_STATUS status;
    SERVICE_STATUS_HANDLE hStatus;
    {
      CriticalSectionGuard lock(m_csStatus);
      // STOPPED goes out from the thread that set it, by ReportFinal.
      if (!m_bReportWanted || m_Status.dwCurrentState == SERVICE_STOPPED || IsCrashReported()) {
        m_bReportWanted = false;
        m_bReporting = false;
        WakeAllConditionVariable(&m_cvReported);
        return;
      }
      m_bReportWanted = false;
      status = m_Status;
      hStatus = m_hServiceStatus;
    }
    (void)m_pfnSend(hStatus, &status);
    bool bFirstRunning = false;
    {
      CriticalSectionGuard lock(m_csStatus);
      if (!m_bReportedOnce) {
        m_bReportedOnce = true;
        WakeAllConditionVariable(&m_cvReported);
      }
      bFirstRunning = status.dwCurrentState == SERVICE_RUNNING && !m_bRunningReported;
      if (bFirstRunning) m_bRunningReported = true;
    }
    // Whoever waited for RUNNING has it: the crash reporter starts up now,
    // unless it runs already as the ender (StartProgressThread).
    if (bFirstRunning) LetCrashReporterRun();
  }
}

void StatusReporter::WaitForFirstReport(DWORD dwBoundMs) {
  CriticalSectionGuard lock(m_csStatus);
  const DWORD dwBegin = GetTickCount();
  while (!m_bReportedOnce) {
    const DWORD dwWaited = GetTickCount() - dwBegin;
    if (dwWaited >= dwBoundMs || !SleepConditionVariableCS(&m_cvReported, &m_csStatus, dwBoundMs - dwWaited)) {
      return;
    }
  }
}

void StatusReporter::ReportFinal(DWORD dwInFlightWaitMs) {
  SERVICE_STATUS status;
  SERVICE_STATUS_HANDLE hStatus;
  {
    CriticalSectionGuard lock(m_csStatus);
    const DWORD dwBegin = GetTickCount();
    while (m_bReporting) {
      const DWORD dwWaited = GetTickCount() - dwBegin;
      if (dwWaited >= dwInFlightWaitMs ||
          !SleepConditionVariableCS(&m_cvReported, &m_csStatus, dwInFlightWaitMs - dwWaited)) {
        break;  // a report that hangs must not keep STOPPED in
      }
    }
    // STOPPED goes out once: the SCM may close the handle once it has it.
    if (IsCrashReported() || m_bFinalSent) return;
    m_bReporting = true;
    m_bReportWanted = false;
    m_bFinalSent = true;
    status = m_Status;
    hStatus = m_hServiceStatus;
  }
  (void)m_pfnSend(hStatus, &status);
  {
    CriticalSectionGuard lock(m_csStatus);
    m_bReporting = false;
    WakeAllConditionVariable(&m_cvReported);
  }
}

void StatusReporter::ReportBeside() {
  if (!m_hProgressThread) {
    Report();
    return;
  }
  {
    CriticalSectionGuard lock(m_csStatus);
    m_bReportBesideWanted = true;
  }
  SetEvent(m_hProgressWake.get());
}

void StatusReporter::EnterStartPending() {
  CriticalSectionGuard lock(m_csStatus);
  m_Status.dwCurrentState = SERVICE_START_PENDING;
}

bool StatusReporter::AttachHandle(SERVICE_STATUS_HANDLE hStatus) {
  CriticalSectionGuard lock(m_csStatus);
  m_hServiceStatus = hStatus;
  return m_Status.dwCurrentState != SERVICE_START_PENDING;
}

void StatusReporter::SetWaitHint(DWORD dwWaitHint) {
  CriticalSectionGuard lock(m_csStatus);
  m_Status.dwWaitHint = dwWaitHint;
}

void StatusReporter::ClearCheckpointAndWaitHint() {
  CriticalSectionGuard lock(m_csStatus);
  m_Status.dwCheckPoint = 0;
  m_Status.dwWaitHint = 0;
}

void StatusReporter::SetRunFailure(DWORD dwWin32ExitCode, DWORD dwServiceSpecificExitCode) {
  CriticalSectionGuard lock(m_csStatus);
  m_Status.dwWin32ExitCode = dwWin32ExitCode;
  m_Status.dwServiceSpecificExitCode = dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR ? dwServiceSpecificExitCode : 0;
}

void StatusReporter::SetStopWaitHint(DWORD dwStopWaitHint) { m_dwStopWaitHint = dwStopWaitHint; }
void StatusReporter::BeginProgress(DWORD dwState, DWORD dwWaitHint, DWORD dwTickMs, DWORD dwBoundMs) {
  bool bChange = false;
  {
    CriticalSectionGuard lock(m_csStatus);
    bChange = m_Status.dwCurrentState != dwState;
    m_Status.dwWaitHint = dwWaitHint;
    m_bProgressActive = true;
    m_dwProgressState = dwState;
    m_dwProgressTickMs = dwTickMs != 0 ? dwTickMs : 1;
    // The bound counts from here, whatever the ticks do.
    m_ullProgressBegin = GetTickCount64();
    m_ullProgressDeadline = m_ullProgressBegin + dwBoundMs;
    m_dwProgressTicks = 0;
    m_ullEndDeadline = m_ullProgressDeadline + kBoundEndMs;
  }
  // A new state goes out before the work; the same state again, with the
  // phase's wait hint, beside the work.
  if (bChange) SetStatus(dwState);

  const bool bThreads = StartProgressThread();
  if (bThreads) {
    WaitForProgressThreads();
    SetEvent(m_hEnderWake.get());
  }
  if (!bThreads) {
    // The wait hint still goes out; only the checkpoints are missing.
    TRACE_TEXT(LOG_ERROR, "CNTService::BeginProgress", "No checkpoint thread");
    {
      CriticalSectionGuard lock(m_csStatus);
      m_bProgressActive = false;
    }
    if (!bChange) Report();
    return;
  }
  // Its wake also makes the next tick count from now.
  if (bChange) {
    SetEvent(m_hProgressWake.get());
  } else {
    ReportBeside();
  }
  // The phase's work may be code that keeps the loader lock for good (a
  // core's DllMain that hangs or overflows its stack): the SCM has heard from
  // the service before it runs, so that no first report is still owed by a
  // thread that would then need that lock, and the start is answered.
  WaitForFirstReport(kFirstReportWaitMs);
}

bool StatusReporter::SetProgressBound(DWORD dwState, DWORD dwBoundMs) {
  {
    CriticalSectionGuard lock(m_csStatus);
    if (!m_bProgressActive || m_dwProgressState != dwState) return false;
    m_ullProgressDeadline = m_ullProgressBegin + dwBoundMs;
    m_ullEndDeadline = m_ullProgressDeadline + kBoundEndMs;
  }
  // Both wait for the old deadline: they look again.
  if (m_hProgressWake) SetEvent(m_hProgressWake.get());
  if (m_hEnderWake) SetEvent(m_hEnderWake.get());
  return true;
}

void StatusReporter::EndProgress() {
  // The thread finds the phase over at its next tick and waits for the next one.
  CriticalSectionGuard lock(m_csStatus);
  // The bound came first: its handler decides. One that ends the process
  // reports STOPPED itself, and this thread must not report it a second time.
  while (m_bProgressBoundRunning) SleepConditionVariableCS(&m_cvBoundDone, &m_csStatus, INFINITE);
  m_bProgressActive = false;
  // A phase over in time never ends the process; told now, the ender does not
  // wake at the phase's deadline.
  if (m_ullEndDeadline != 0) {
    m_ullEndDeadline = 0;
    if (m_hEnderWake) SetEvent(m_hEnderWake.get());
  }
}

bool StatusReporter::StartProgressThread() {
  if (m_hProgressThread) return true;
  m_hProgressWake.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  m_hEnderWake.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  m_hProgressUp.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  m_hEnderOut.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  m_hProgressOut.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (m_hProgressWake && m_hEnderWake && m_hProgressUp && m_hEnderOut && m_hProgressOut) {
    m_hProgressThread.reset(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, ProgressThread, this, 0, nullptr)));
  }
  // The ender only waits, as the crash reporter does until a crash: the
  // reporter's thread, made long before, serves as the ender, so that the
  // process keeps one thread for both. Without a reporter, one of its own.
  if (m_hProgressThread) m_bEnderLent = LendCrashReporterThread(LentEnder, this);
  if (m_hProgressThread && !m_bEnderLent) {
    m_hEnderThread.reset(
        CreateThread(nullptr, kEnderStackBytes, EnderThread, this, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  }
  if (!m_hEnderThread && !m_bEnderLent) {
    // A checkpoint thread without its ender could not end a run whose report hangs.
    QuitProgress();
    if (m_hProgressThread) (void)WaitUntilOut(m_hProgressThread.get(), m_hProgressOut.get());
    m_hProgressThread.reset();
    m_hProgressWake.reset();
    m_hEnderWake.reset();
    m_hEnderOut.reset();
    m_hProgressOut.reset();
    InterlockedExchange(&m_lProgressThreadsUp, 0);
    {
      CriticalSectionGuard lock(m_csStatus);
      m_bProgressQuit = false;
    }
  }
  return static_cast<bool>(m_hProgressThread);
}

void StatusReporter::ProgressThreadUp() {
  if (InterlockedIncrement(&m_lProgressThreadsUp) == 2) SetEvent(m_hProgressUp.get());
}

void StatusReporter::WaitForProgressThreads() {
  if (m_bProgressUpSeen) return;
  m_bProgressUpSeen = true;
  if (WaitForSingleObject(m_hProgressUp.get(), kProgressThreadStartWaitMs) != WAIT_OBJECT_0) {
    TRACE_TEXT(LOG_ERROR, "CNTService::BeginProgress", "The checkpoint thread has not started");
  }
}

void StatusReporter::QuitProgress() {
  {
    CriticalSectionGuard lock(m_csStatus);
    m_bProgressActive = false;
    m_bProgressQuit = true;
  }
  if (m_hProgressWake) SetEvent(m_hProgressWake.get());
  if (m_hEnderWake) SetEvent(m_hEnderWake.get());
}

unsigned __stdcall StatusReporter::ProgressThread(void* pvReporter) {
  auto* pReporter = static_cast<StatusReporter*>(pvReporter);
  // Taken at once, before the crash reporter can run and make an ender of its
  // own: between its reports this thread only waits, and it lives to the
  // process's end.
  const HANDLE hCrashWake = TakeOnCrashEnder();
  pReporter->ProgressLoop(hCrashWake);
  // The reporter may be gone once this is set: nothing of it is touched after.
  SetEvent(pReporter->m_hProgressOut.get());
  if (hCrashWake != nullptr) ServeAsCrashEnder();
  return 0;
}

DWORD WINAPI StatusReporter::EnderThread(void* pvReporter) {
  auto* pReporter = static_cast<StatusReporter*>(pvReporter);
  // A crash ends the process with its own code: this one then just stops.
  pReporter->EnderLoop(nullptr);
  SetEvent(pReporter->m_hEnderOut.get());
  return 0;
}

void StatusReporter::LentEnder(void* pvReporter, HANDLE hCrashWake) {
  auto* pReporter = static_cast<StatusReporter*>(pvReporter);
  // Back from here at a crash, the thread reports it.
  pReporter->EnderLoop(hCrashWake);
  SetEvent(pReporter->m_hEnderOut.get());
}

void StatusReporter::EnderLoop(HANDLE hCrashWake) {
  ProgressThreadUp();
  for (;;) {
    DWORD dwWaitMs = INFINITE;
    {
      CriticalSectionGuard lock(m_csStatus);
      if (m_bProgressQuit) return;
      if (m_ullEndDeadline != 0 && (m_bProgressActive || m_bProgressBoundRunning)) {
        const ULONGLONG ullNow = GetTickCount64();
        dwWaitMs = m_ullEndDeadline > ullNow ? static_cast<DWORD>(m_ullEndDeadline - ullNow) : 0;
      }
    }
    // A crash is waited for outside the lock and ends the process with its
    // own code: the crash's ender takes over (EnderThread).
    const HANDLE ahWait[] = {m_hEnderWake.get(), hCrashWake};
    const DWORD dwWait = WaitForMultipleObjects(hCrashWake != nullptr ? 2 : 1, ahWait, FALSE, dwWaitMs);
    if (dwWait == WAIT_OBJECT_0) continue;
    if (dwWait != WAIT_TIMEOUT) return;
    RunBoundEnd end = {};
    bool bKnown = false;
    DWORD dwPhaseState = 0;
    {
      CriticalSectionGuard lock(m_csStatus);
      if (m_bProgressQuit) return;
      if (m_ullEndDeadline == 0 || !(m_bProgressActive || m_bProgressBoundRunning) ||
          GetTickCount64() < m_ullEndDeadline) {
        continue;
      }
      // Once per phase, whatever comes of it.
      m_ullEndDeadline = 0;
      bKnown = m_bBoundEndKnown;
      end = m_boundEnd;
      dwPhaseState = m_dwProgressState;
    }
    // A crash ends the process with its own code.
    if (IsCrashReported()) return;
    // The checkpoint thread never got to the bound (its report hangs): the
    // bound is asked here.
    if (!bKnown && !m_events.EndsRunAtBound(dwPhaseState, &end)) continue;
    TerminateProcess(GetCurrentProcess(), end.uProcessExitCode);
  }
}

void StatusReporter::EndRunAtBound(DWORD dwState, const RunBoundEnd& end) {
  {
    CriticalSectionGuard lock(m_csStatus);
    m_bBoundEndKnown = true;
    m_boundEnd = end;
    m_Status.dwWin32ExitCode = end.dwWin32ExitCode;
    m_Status.dwServiceSpecificExitCode =
        end.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR ? end.dwServiceSpecificExitCode : 0;
    m_Status.dwCurrentState = SERVICE_STOPPED;
    m_Status.dwCheckPoint = 0;
    m_Status.dwWaitHint = 0;
  }
  // Straight to the SCM: no trace record and no debugger line before it, as
  // the hung work may hold the trace log's lock or the loader's.
  ReportFinal(kBoundEndMs);
  // What hung, as far as it can still be said; the ender sees to the end.
  m_events.OnProgressBound(dwState, &end);
  // A thread that hangs cannot be unwound, nor may a DLL's detach wait for it.
  TerminateProcess(GetCurrentProcess(), end.uProcessExitCode);
  ExitProcess(end.uProcessExitCode);  // not reached
}

void StatusReporter::ProgressLoop(HANDLE hCrashWake) {
  ProgressThreadUp();
  for (;;) {
    DWORD dwWaitMs = INFINITE;
    bool bReportBeside = false;
    {
      CriticalSectionGuard lock(m_csStatus);
      if (m_bProgressQuit) return;
      bReportBeside = m_bReportBesideWanted;
      if (m_bProgressActive) {
        // The next tick, or the bound when it comes first; never later than either.
        const ULONGLONG ullNow = GetTickCount64();
        ULONGLONG ullNext = m_ullProgressBegin + static_cast<ULONGLONG>(m_dwProgressTicks + 1) * m_dwProgressTickMs;
        if (ullNext > m_ullProgressDeadline) ullNext = m_ullProgressDeadline;
        dwWaitMs = ullNext > ullNow ? static_cast<DWORD>(ullNext - ullNow) : 0;
      }
    }
    if (bReportBeside) {
      Report();
      continue;  // the report took time: the wait is counted again
    }
    // A crash is waited for too: as the crash's ender, this thread then ends
    // the process with the crash's code (ProgressThread).
    const HANDLE ahWait[] = {m_hProgressWake.get(), hCrashWake};
    const DWORD dwWait = WaitForMultipleObjects(hCrashWake != nullptr ? 2 : 1, ahWait, FALSE, dwWaitMs);
    if (dwWait == WAIT_OBJECT_0) continue;  // a new phase, or the end: look again
    if (dwWait != WAIT_TIMEOUT) return;

    bool bReport = false;
    bool bBound = false;
    DWORD dwPhaseState = 0;
    {
      CriticalSectionGuard lock(m_csStatus);
      if (m_bProgressQuit) return;
      if (!m_bProgressActive) continue;
      const ULONGLONG ullNow = GetTickCount64();
      // A crash ends the process with its own code; no bound may end it first.
      if (IsCrashReported()) return;
      if (ullNow >= m_ullProgressDeadline) {
        // Taken under the lock that EndProgress takes: the work and the bound
        // cannot both end the phase.
        m_bProgressActive = false;
        m_bProgressBoundRunning = true;
        bBound = true;
        dwPhaseState = m_dwProgressState;
      } else if (ullNow < m_ullProgressBegin + static_cast<ULONGLONG>(m_dwProgressTicks + 1) * m_dwProgressTickMs) {
        continue;  // woken early
      } else if (IsPending(m_Status.dwCurrentState)) {
        ++m_dwProgressTicks;
        ++m_Status.dwCheckPoint;
        bReport = true;
      } else {
        m_bProgressActive = false;
      }
    }
    if (bReport) Report();
    if (bBound) {
      RunBoundEnd end = {};
      if (m_events.EndsRunAtBound(dwPhaseState, &end)) EndRunAtBound(dwPhaseState, end);
      m_events.OnProgressBound(dwPhaseState, nullptr);
      CriticalSectionGuard lock(m_csStatus);
      m_bProgressBoundRunning = false;
      WakeAllConditionVariable(&m_cvBoundDone);
    }
  }
}
