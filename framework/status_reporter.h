#pragma once
// StatusReporter: how a service's status record reaches the SCM. It keeps the
// record's lock, the order of the states (a report never moves back), the rule
// for a report in flight (one at a time, the newest record last), the
// checkpoint thread with its phase bounds, the ender beside it, and the final
// STOPPED. The record and its handle are the host's (CNTService's public
// m_Status and m_hServiceStatus); every change to them goes through here.
#include <windows.h>

#include "unique_handles.h"

// A phase whose bound ends the run: the service has reported STOPPED and its
// process has ended within this of the bound, whatever the hung work holds.
constexpr DWORD kBoundEndMs = 5000;

// How a run whose phase outlived its bound ends.
struct RunBoundEnd {
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  UINT uProcessExitCode;
};

class StatusReporter {
 public:
  // What the engine asks of its host. OnStateSet runs outside the lock for each
  // state taken (the debugger line); the other two are the bound's (see
  // CNTService::EndsRunAtBound and CNTService::OnProgressBound): pEnd is the
  // run's end, once STOPPED is out, for a bound that ends the run, else null.
  class Events {
   public:
    virtual void OnStateSet(SERVICE_STATUS_HANDLE hStatus, DWORD dwState) = 0;
    [[nodiscard]] virtual bool EndsRunAtBound(DWORD dwState, RunBoundEnd* pEnd) = 0;
    virtual void OnProgressBound(DWORD dwState, const RunBoundEnd* pEnd) = 0;

   protected:
    ~Events() = default;
  };
  // The one call that sends a record: SetServiceStatus, or a test's stand-in.
  using SendStatusFn = BOOL(WINAPI*)(SERVICE_STATUS_HANDLE hStatus, LPSERVICE_STATUS pStatus);

  StatusReporter(SERVICE_STATUS& record, SERVICE_STATUS_HANDLE& hStatus, Events& events,
                 SendStatusFn pfnSend = ::SetServiceStatus);
  ~StatusReporter();
  StatusReporter(const StatusReporter&) = delete;
  StatusReporter& operator=(const StatusReporter&) = delete;

  // Takes dwState unless it lies behind the record's state, and reports it:
  // STOPPED from the calling thread, once (ReportFinal), another state beside the
  // caller on the checkpoint thread when bBeside, else from the caller.
  void SetStatus(DWORD dwState, bool bBeside = false);
  // Sends the record as it stands now. The lock is never held across the send:
  // under Wine the final STOPPED report can wait for the dispatcher's thread,
  // which may be in the handler wanting the lock. A thread that finds a report
  // in flight leaves its request to that thread, which sends the newest record
  // again once its call returns, so reports still go out one at a time and
  // never move back. A STOPPED record is never sent here: see SetStatus.
  void Report();

  // The run begins: START_PENDING by a direct store (STOPPED is otherwise final),
  // so that a STOP that comes as soon as the handler is registered finds it.
  void EnterStartPending();
  // Stores the handle the reports go out with; true when a control came before
  // it (its report is still to be sent: Report).
  [[nodiscard]] bool AttachHandle(SERVICE_STATUS_HANDLE hStatus);
  void SetWaitHint(DWORD dwWaitHint);
  void ClearCheckpointAndWaitHint();
  // The one place where a result becomes the service's exit codes.
  void SetRunFailure(DWORD dwWin32ExitCode, DWORD dwServiceSpecificExitCode);
  // The wait hint STOP_PENDING carries from the moment it is entered.
  void SetStopWaitHint(DWORD dwStopWaitHint);

  // See CNTService::BeginProgress, SetProgressBound and EndProgress.
  void BeginProgress(DWORD dwState, DWORD dwWaitHint, DWORD dwTickMs, DWORD dwBoundMs);
  [[nodiscard]] bool SetProgressBound(DWORD dwState, DWORD dwBoundMs);
  void EndProgress();
  // Makes the checkpoint thread and the ender (the crash reporter's thread,
  // lent) unless they run; false when they cannot be made.
  [[nodiscard]] bool StartProgressThread();
  // Tells both threads to end; they are not waited for.
  void QuitProgress();
  // Tells both threads to end and collects them: false when one did not end in
  // time (the lock then outlives this object, for it).
  [[nodiscard]] bool CollectThreads();

 private:
  // Sends STOPPED from the calling thread once any report in flight has
  // returned (or dwInFlightWaitMs passed). The process may end as soon as
  // STOPPED is out, so it must not leave the control handler's thread (whose
  // caller's ControlService would then fail with ERROR_BROKEN_PIPE).
  void ReportFinal(DWORD dwInFlightWaitMs);
  // Has the checkpoint thread send the record as it stands, while the caller
  // goes on; sent by the caller when there is no checkpoint thread.
  void ReportBeside();
  // The end of a run at its bound, on the checkpoint thread: STOPPED with the
  // end's codes, then OnProgressBound, then the process's end. Nothing before
  // the report takes a lock the hung work can hold.
  [[noreturn]] void EndRunAtBound(DWORD dwState, const RunBoundEnd& end);

  static unsigned __stdcall ProgressThread(void* pvReporter);
  void ProgressLoop(HANDLE hCrashWake);
  static DWORD WINAPI EnderThread(void* pvReporter);
  // The ender's wait on the crash reporter's thread (LendCrashReporterThread).
  static void LentEnder(void* pvReporter, HANDLE hCrashWake);
  void EnderLoop(HANDLE hCrashWake);
  void ProgressThreadUp();
  void WaitForProgressThreads();
  // Until a report has reached the SCM, or dwBoundMs.
  void WaitForFirstReport(DWORD dwBoundMs);

  SERVICE_STATUS& m_Status;
  SERVICE_STATUS_HANDLE& m_hServiceStatus;
  Events& m_events;
  SendStatusFn m_pfnSend;

  // Serialises the record's updates and reports between the service-main
  // thread, the control handler and the checkpoint thread, so that a late
  // STOP_PENDING can never be reported over the final STOPPED.
  CRITICAL_SECTION m_csStatus;
  bool m_bLockKept;  // a thread outlived CollectThreads: the lock is never deleted
  bool m_bReporting;
  bool m_bReportWanted;
  bool m_bFinalSent;  // STOPPED has gone out
  bool m_bReportedOnce;  // a report has reached the SCM: StartService has returned
  bool m_bRunningReported;  // RUNNING has reached the SCM: the crash reporter may start up
  // Signalled (under m_csStatus) each time a report in flight has returned.
  CONDITION_VARIABLE m_cvReported;
  DWORD m_dwStopWaitHint;

  // The checkpoint thread, made at the first phase (or before the start for a
  // service that reports RUNNING itself) and told to end as the run ends.
  // Beside it the ender, which only waits: it ends the process kBoundEndMs
  // after the bound of a phase whose bound ends the run, should the checkpoint
  // thread not have ended it by then. Both have started before the first
  // phase's work runs, so that neither needs the loader lock (a new thread's
  // start takes it) once that work may hold it: a core's DllMain, or one of
  // its threads. The ender is the crash reporter's thread, lent until a crash
  // (LendCrashReporterThread), or one of this object's own where there is no
  // reporter; the checkpoint thread is the crash's ender (TakeOnCrashEnder).
  // Told to end, each leaves this object and goes on waiting for a crash to
  // the process's end, so the process keeps these two threads for all three
  // parts.
  UniqueHandle m_hProgressThread;
  UniqueHandle m_hProgressWake;  // auto-reset: the phase below changed
  UniqueHandle m_hProgressOut;   // manual reset: the checkpoint thread touches this object no more
  UniqueHandle m_hEnderThread;   // the ender of its own, when not lent
  bool m_bEnderLent;             // the crash reporter's thread is the ender
  UniqueHandle m_hEnderWake;   // auto-reset: the phase below changed
  UniqueHandle m_hEnderOut;    // manual reset: the ender touches this object no more
  UniqueHandle m_hProgressUp;  // manual reset: both threads run
  volatile LONG m_lProgressThreadsUp;
  bool m_bProgressUpSeen;  // the phases' thread only
  // The ender's deadline for the phase: its bound and kBoundEndMs; 0 for none.
  ULONGLONG m_ullEndDeadline;
  // The bound's end as EndsRunAtBound gave it, once it fired.
  bool m_bBoundEndKnown;
  RunBoundEnd m_boundEnd;
  // The phase, under m_csStatus.
  bool m_bProgressActive;
  bool m_bProgressQuit;
  // ReportBeside asked the checkpoint thread for a report.
  bool m_bReportBesideWanted;
  DWORD m_dwProgressState;
  DWORD m_dwProgressTickMs;
  ULONGLONG m_ullProgressBegin;
  ULONGLONG m_ullProgressDeadline;
  DWORD m_dwProgressTicks;
  // The bound took the phase and OnProgressBound has not returned yet.
  bool m_bProgressBoundRunning;
  CONDITION_VARIABLE m_cvBoundDone;
};
