#pragma once
// CNTService: the base of a Windows service that runs in its own process.
// One object per process; the dispatcher's threads reach it through s_pInstance.
#include <windows.h>

#include <stdio.h>

#include "companion_api.h"
#include "service_name_length.h"
#include "status_reporter.h"
#include "step_result.h"
#include "text_buffers.h"
#include "unique_handles.h"
#include "verbs.h"

// <winsvc.h> makes StartService a macro for StartServiceA or StartServiceW, as
// UNICODE says; the member below must be one symbol in every program that
// includes this header. Call the SCM's function by its own name, StartServiceW.
#undef StartService

// One debugger line: prefix, text, newline and NUL.
constexpr size_t kDebugLineBytes = 1024;
// Controls the service takes. Both shutdown controls take the STOP path, so the
// service cleans up before Windows ends its process; PRESHUTDOWN gives it the
// preshutdown timeout set at -install, SHUTDOWN only a few seconds.
constexpr DWORD kControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN;

struct VerbConnection;

// Its DescribeRunError is the run-error account its reports and verbs use.
class CNTService : public RunErrorAccount {
 public:
  explicit CNTService(const char* pszName);
  virtual ~CNTService();

  // Carries out a verb of the command line (-install, -uninstall, -start,
  // -stop, -status, -help, -? or /?, in any letter case). Gives 1 when argv[1] is a verb, whatever its
  // outcome, else 0. When pdwExitCode is given, it receives the verb's outcome:
  // 0 when the service ends in the state the verb asks for, else a Windows error;
  // for -status, 0 when the service runs, 1062 when it is stopped, 1060 when it
  // is not installed. A service registered for another program is changed by
  // no verb: ERROR_SERVICE_NOT_IN_EXE.
  [[nodiscard]] int ParseStandardArgs(int argc, char** argv, DWORD* pdwExitCode = nullptr);
  // Before the process's first trace record: a verb that writes its records
  // only when it fails (-status) has them held from the start.
  static void HoldTraceForVerb(int argc, char** argv);
  // The verbs' steps, on the verb's one connection: ERROR_SUCCESS when the
  // service is installed, was installed or was removed, else the Windows error
  // of the failed call. Install leaves the new service's handle in it.
  [[nodiscard]] StepResult IsInstalled(const VerbConnection& connection);
  [[nodiscard]] StepResult Install(VerbConnection& connection);
  [[nodiscard]] StepResult Uninstall(const VerbConnection& connection);
  // Registers the event-log source and applies the settings of a service that
  // an earlier -install created without them.
  [[nodiscard]] StepResult CompleteInstall(const VerbConnection& connection);
  // The verbs, one line each.
  void PrintUsage(FILE* pStream);

  // Hands the calling thread to the service control dispatcher until the
  // service has stopped; fails at once outside the Service Control Manager.
  [[nodiscard]] BOOL StartService();

  void SetStatus(DWORD dwState);
  void DebugMsg(const char* pszFormat, ...) ORVO_PRINTF_FORMAT(2, 3);

  static void WINAPI ServiceMain(DWORD dwArgc, LPSTR* lpszArgv);
  static void WINAPI Handler(DWORD dwOpcode);
  // The handler the dispatcher calls: only an extended handler is sent
  // PRESHUTDOWN. It routes every code as Handler does and answers NO_ERROR for
  // a code the service took, ERROR_CALL_NOT_IMPLEMENTED for one it did not
  // (a code that no operation takes, or a user code OnUserControl refused).
  [[nodiscard]] static DWORD WINAPI HandlerEx(DWORD dwControl, DWORD dwEventType, LPVOID lpEventData, LPVOID lpContext);

  virtual void Run();
  // Gives ERROR_SUCCESS when the service may run, else why not: the final
  // SERVICE_STOPPED carries it as its exit codes.
  [[nodiscard]] virtual StepResult OnInit();
  virtual void OnStop();
  virtual void OnInterrogate();
  virtual void OnPause();
  virtual void OnContinue();
  // Not called: SHUTDOWN and PRESHUTDOWN take the STOP path (OnStop), so a
  // service cleans up the same way whatever ends it, and a service whose
  // OnShutdown did less would lose its clean-up at every system shutdown.
  virtual void OnShutdown();
  [[nodiscard]] virtual BOOL OnUserControl(DWORD dwOpcode);
  // After a -install that succeeded (also for a service installed already),
  // before the process ends: CNTService's own does nothing.
  virtual void OnInstalled();
  // The description -install gives the service; empty for none.
  virtual void GetServiceDescription(wchar_t* pwszDescription, size_t cchDescription);
  // The kernel object whose existence tells that the service runs, for
  // -status; FALSE when the service has none.
  [[nodiscard]] virtual BOOL GetIsRunningEventName(char* pszName, size_t cbName);
  // The service's own account of a run that ended with the Windows error
  // dwWin32ExitCode (what failed, named, with the system's text filled in),
  // for the failure event, -status and the verbs' failure line. False when it
  // has none: the system's text serves.
  [[nodiscard]] bool DescribeRunError(DWORD dwWin32ExitCode, wchar_t* pwszText, size_t cchText) override;

  char m_szName[kServiceNameChars];
  SERVICE_STATUS_HANDLE m_hServiceStatus;
  SERVICE_STATUS m_Status;

  static CNTService* s_pInstance;

 protected:
  [[nodiscard]] BOOL Initialize();

  // Records why a run failed, for the final SERVICE_STOPPED report: a Windows
  // error, or ERROR_SERVICE_SPECIFIC_ERROR with a code of the service's own.
  // The one place where a result becomes the service's exit codes.
  void SetRunFailure(DWORD dwWin32ExitCode, DWORD dwServiceSpecificExitCode = 0);

  // For a service whose start is not over when OnInit returns: Initialize then
  // reports SERVICE_START_PENDING with this wait hint and leaves it so, and the
  // service reports SERVICE_RUNNING itself once it runs. Call before the start.
  void ReportRunningItself(DWORD dwStartWaitHint);
  // The wait hint that SERVICE_STOP_PENDING carries from the moment it is
  // entered (the STOP control's report), for a service whose stop takes time.
  void SetStopWaitHint(DWORD dwStopWaitHint);

  // Reports dwState (a pending state) with dwWaitHint, then a new checkpoint
  // every dwTickMs while the service is in a pending state; dwBoundMs after the
  // call OnProgressBound(dwState) runs, on the checkpoint thread, unless
  // EndProgress or another BeginProgress came first. One checkpoint thread
  // serves the whole run. Service-main thread only: use ProgressPhase.
  void BeginProgress(DWORD dwState, DWORD dwWaitHint, DWORD dwTickMs, DWORD dwBoundMs);
  // A new bound for the phase under way in dwState, from its beginning: false
  // when no such phase is under way or its bound has fired. Any thread.
  bool SetProgressBound(DWORD dwState, DWORD dwBoundMs);
  // Ends the phase. When its bound has already fired, this waits for
  // OnProgressBound: one that ends the process never lets this return, so the
  // work and the bound never both go on to report the end.
  void EndProgress();
  // A pending phase outlived its bound: the work behind it hangs. Runs on the
  // checkpoint thread while the service-main thread is still inside that work.
  // CNTService's own does nothing: the checkpoints just stop. For a phase whose
  // bound ends the run (EndsRunAtBound), it runs once SERVICE_STOPPED is out,
  // to say what hung; it may block (a trace record, an event), and the process
  // ends kBoundEndMs after the bound whatever it does. The error event of a
  // run the bound ends with a failure follows it, written by CNTService.
  virtual void OnProgressBound(DWORD dwState);
  // How a run whose phase dwState outlived its bound ends; false (CNTService's
  // own) for a run the bound does not end.
  using BoundEnd = RunBoundEnd;
  // Runs on the checkpoint thread at the bound, before the final report, while
  // the hung work may hold the loader lock, the process heap's lock or the
  // trace log's lock: it must need none of them (no trace, no event, no call
  // that loads or first enters a DLL, no new thread, no allocation). True: the
  // service reports SERVICE_STOPPED with pEnd's codes at once, then runs
  // OnProgressBound, then ends its process with pEnd's exit code; should the
  // report or the process's end not come within kBoundEndMs of the bound, the
  // process is ended all the same.
  [[nodiscard]] virtual bool EndsRunAtBound(DWORD dwState, BoundEnd* pEnd);

  // A pending phase from its construction to End() or its destruction,
  // whichever comes first.
  class ProgressPhase {
   public:
    ProgressPhase(CNTService& service, DWORD dwState, DWORD dwWaitHint, DWORD dwTickMs, DWORD dwBoundMs)
        : m_pService(&service) {
      m_pService->BeginProgress(dwState, dwWaitHint, dwTickMs, dwBoundMs);
    }
    ~ProgressPhase() { End(); }
    ProgressPhase(const ProgressPhase&) = delete;
    ProgressPhase& operator=(const ProgressPhase&) = delete;
    void End() {
      if (m_pService == nullptr) return;
      m_pService->EndProgress();
      m_pService = nullptr;
    }

   private:
    CNTService* m_pService;
  };

 private:
  CNTService(const CNTService&) = delete;
  CNTService& operator=(const CNTService&) = delete;

  // The error event of a run that failed with these codes: written here alone,
  // as ServiceMain ends the run or as a bound ends it.
  void ReportFailureEvent(DWORD dwWin32ExitCode, DWORD dwServiceSpecificExitCode);

  // The one list of control codes, for Handler and HandlerEx: routes the code
  // to its operation, then reports the record. NO_ERROR when the service took
  // the code, else ERROR_CALL_NOT_IMPLEMENTED.
  [[nodiscard]] DWORD HandleControl(DWORD dwControl);

  // The status engine's calls back into the service: the debugger line, and
  // the bound's two virtuals.
  class EngineEvents final : public StatusReporter::Events {
   public:
    explicit EngineEvents(CNTService& service) : m_service(service) {}
    void OnStateSet(SERVICE_STATUS_HANDLE hStatus, DWORD dwState) override;
    [[nodiscard]] bool EndsRunAtBound(DWORD dwState, RunBoundEnd* pEnd) override;
    void OnProgressBound(DWORD dwState, const RunBoundEnd* pEnd) override;

   private:
    CNTService& m_service;
  };
  EngineEvents m_engineEvents;
  // The record m_Status and the handle m_hServiceStatus reach the SCM through it.
  StatusReporter m_reporter;

  // What the verbs (verbs.cpp) see of this service.
  class VerbView final : public VerbHost {
   public:
    explicit VerbView(CNTService& service) : m_service(service) {}
    const char* VerbServiceName() const override;
    void VerbServiceDescription(wchar_t* pwszDescription, size_t cchDescription) override;
    [[nodiscard]] bool VerbIsRunningEventName(char* pszName, size_t cbName) override;
    void VerbInstalled() override;
    [[nodiscard]] bool DescribeRunError(DWORD dwWin32ExitCode, wchar_t* pwszText, size_t cchText) override;

   private:
    CNTService& m_service;
  };
  VerbView m_verbView;

  // Set by ServiceMain as it returns. The dispatcher returns as soon as the
  // final STOPPED is reported, while ServiceMain may still be finishing on its
  // thread: StartService waits for this before the object may be destroyed.
  UniqueHandle m_hServiceMainDone;
  volatile LONG m_lServiceMainEntered;

  bool m_bReportsRunningItself;
  DWORD m_dwStartWaitHint;
};
