#pragma once
// CNTService: the base of a Windows service that runs in its own process.
// One object per process; the dispatcher's threads reach it through s_pInstance.
#include <windows.h>

#include <stdio.h>

#include "service_name_length.h"
#include "step_result.h"
#include "unique_handles.h"

// Messages and names formatted for the trace.
constexpr size_t kMessageBufferBytes = 500;
// One debugger line: prefix, text, newline and NUL.
constexpr size_t kDebugLineBytes = 1024;
// Controls the service takes. Both shutdown controls take the STOP path, so the
// service cleans up before Windows ends its process; PRESHUTDOWN gives it the
// preshutdown timeout set at -install, SHUTDOWN only a few seconds.
constexpr DWORD kControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN;

class CNTService {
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
  // The verbs' steps: ERROR_SUCCESS when the service is installed, was
  // installed or was removed, else the Windows error of the failed call.
  [[nodiscard]] StepResult IsInstalled();
  [[nodiscard]] StepResult Install();
  [[nodiscard]] StepResult Uninstall();
  // The verbs, one line each.
  void PrintUsage(FILE* pStream);

  // Hands the calling thread to the service control dispatcher until the
  // service has stopped; fails at once outside the Service Control Manager.
  [[nodiscard]] BOOL StartService();

  void SetStatus(DWORD dwState);
  void DebugMsg(const char* pszFormat, ...);

  static void WINAPI ServiceMain(DWORD dwArgc, LPSTR* lpszArgv);
  static void WINAPI Handler(DWORD dwOpcode);
  // The handler the dispatcher calls: only an extended handler is sent
  // PRESHUTDOWN. It routes every code through Handler.
  [[nodiscard]] static DWORD WINAPI HandlerEx(DWORD dwControl, DWORD dwEventType, LPVOID lpEventData, LPVOID lpContext);

  virtual void Run();
  [[nodiscard]] virtual BOOL OnInit();
  virtual void OnStop();
  virtual void OnInterrogate();
  virtual void OnPause();
  virtual void OnContinue();
  virtual void OnShutdown();
  [[nodiscard]] virtual BOOL OnUserControl(DWORD dwOpcode);
  // The description -install gives the service; empty for none.
  virtual void GetServiceDescription(wchar_t* pwszDescription, size_t cchDescription);
  // The kernel object whose existence tells that the service runs, for
  // -status; FALSE when the service has none.
  [[nodiscard]] virtual BOOL GetIsRunningEventName(char* pszName, size_t cbName);

  char m_szName[kServiceNameChars];
  SERVICE_STATUS_HANDLE m_hServiceStatus;
  SERVICE_STATUS m_Status;

  static CNTService* s_pInstance;

 protected:
  [[nodiscard]] BOOL Initialize();

  // Records why a run failed, for the final SERVICE_STOPPED report: a Windows
  // error, or ERROR_SERVICE_SPECIFIC_ERROR with a code of the service's own.
  void SetRunFailure(DWORD dwWin32ExitCode, DWORD dwServiceSpecificExitCode = 0);

  // For a service whose start is not over when OnInit returns: Initialize then
  // reports SERVICE_START_PENDING with this wait hint and leaves it so, and the
  // service reports SERVICE_RUNNING itself once it runs. Call before the start.
  void ReportRunningItself(DWORD dwStartWaitHint);
  // The wait hint that SERVICE_STOP_PENDING carries from the moment it is
  // entered (the STOP control's report), for a service whose stop takes time.
  void SetStopWaitHint(DWORD dwStopWaitHint);

  // Reports dwState (a pending state) with dwWaitHint, then a new checkpoint
  // every dwTickMs, from a thread of its own, for at most dwMaxTicks ticks and
  // only while the service is in a pending state; the bound lets a waiter give
  // up on work that hangs. EndProgress stops it. Service-main thread only.
  void BeginProgress(DWORD dwState, DWORD dwWaitHint, DWORD dwTickMs, DWORD dwMaxTicks);
  void EndProgress();

 private:
  CNTService(const CNTService&) = delete;
  CNTService& operator=(const CNTService&) = delete;

  // Serialises the status record's updates and reports between the service-main
  // thread and the control handler, so that a late STOP_PENDING can never be
  // reported over the final STOPPED.
  CRITICAL_SECTION m_csStatus;
  // Sends the record as it stands now. The lock is never held across
  // SetServiceStatus: under Wine the final STOPPED report can wait for the
  // dispatcher's thread, which may be in Handler wanting the lock. A thread
  // that finds a report in flight leaves its request to that thread, which
  // sends the newest record again once its call returns, so reports still go
  // out one at a time and never move back.
  void ReportStatus();
  bool m_bReporting;
  bool m_bReportWanted;

  // Set by ServiceMain as it returns. The dispatcher returns as soon as the
  // final STOPPED is reported, while ServiceMain may still be finishing on its
  // thread: StartService waits for this before the object may be destroyed.
  UniqueHandle m_hServiceMainDone;
  volatile LONG m_lServiceMainEntered;

  bool m_bReportsRunningItself;
  DWORD m_dwStartWaitHint;
  DWORD m_dwStopWaitHint;

  // The checkpoint ticker of BeginProgress.
  static unsigned __stdcall ProgressThread(void* pvService);
  // One tick: a new checkpoint while the state is pending; false once it is not.
  [[nodiscard]] bool AdvanceCheckPoint();
  UniqueHandle m_hProgressThread;
  UniqueHandle m_hProgressStop;
  DWORD m_dwProgressTickMs;
  DWORD m_dwProgressMaxTicks;
};
