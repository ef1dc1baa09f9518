#include "ntservc.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ansi_text.h"
#include "console_text.h"
#include "crash_report.h"
#include "event_log.h"
#include "trace.h"
#include "unique_handles.h"

CNTService* CNTService::s_pInstance = nullptr;

namespace {
// How long StartService waits for ServiceMain to return after the dispatcher
// has: long enough for its last records, short of hanging the process.
constexpr DWORD kServiceMainExitWaitMs = 30000;

// The first control code of the range that services define for themselves.
constexpr DWORD kFirstUserControl = 128;
}  // namespace

CNTService::CNTService(const char* pszName)
    : m_engineEvents(*this), m_reporter(m_Status, m_hServiceStatus, m_engineEvents), m_verbView(*this) {
  TRACE_TEXT(LOG_TRACE, "CNTService::CNTService", "Entry");
  s_pInstance = this;

  memset(m_szName, 0, sizeof(m_szName));
  CopyTextCut(m_szName, pszName);
  m_hServiceStatus = nullptr;

  m_Status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  m_Status.dwCurrentState = SERVICE_STOPPED;
  m_Status.dwControlsAccepted = kControlsAccepted;
  m_Status.dwWin32ExitCode = 0;
  m_Status.dwServiceSpecificExitCode = 0;
  m_Status.dwCheckPoint = 0;
  m_Status.dwWaitHint = 0;

  m_hServiceMainDone.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  m_lServiceMainEntered = 0;
  m_bReportsRunningItself = false;
  m_dwStartWaitHint = 0;
  TRACE_TEXT(LOG_TRACE, "CNTService::CNTService", "Exit");
}

CNTService::~CNTService() {
  TRACE_TEXT(LOG_TRACE, "CNTService::~CNTService", "Entry");
  if (!m_reporter.CollectThreads()) {
    TRACE_TEXT(LOG_ERROR, "CNTService::~CNTService", "The checkpoint thread did not end");
    TRACE_TEXT(LOG_TRACE, "CNTService::~CNTService", "Exit");
    return;
  }
  m_hServiceMainDone.reset();
  TRACE_TEXT(LOG_TRACE, "CNTService::~CNTService", "Exit");
}

void CNTService::SetStatus(DWORD dwState) { m_reporter.SetStatus(dwState); }

void CNTService::EngineEvents::OnStateSet(SERVICE_STATUS_HANDLE hStatus, DWORD dwState) {
  // The handle in decimal, whole: a 64-bit handle does not fit an unsigned long.
#ifdef _WIN64
  m_service.DebugMsg("CNTService::SetStatus(%llu, %lu)",
                     static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(hStatus)),
                     static_cast<unsigned long>(dwState));
#else
  m_service.DebugMsg("CNTService::SetStatus(%lu, %lu)",
                     static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(hStatus)),
                     static_cast<unsigned long>(dwState));
#endif
}

bool CNTService::EngineEvents::EndsRunAtBound(DWORD dwState, RunBoundEnd* pEnd) {
  return m_service.EndsRunAtBound(dwState, pEnd);
}

void CNTService::EngineEvents::OnProgressBound(DWORD dwState, const RunBoundEnd* pEnd) {
  m_service.OnProgressBound(dwState);
  if (pEnd != nullptr && pEnd->dwWin32ExitCode != ERROR_SUCCESS) {
    m_service.ReportFailureEvent(pEnd->dwWin32ExitCode, pEnd->dwServiceSpecificExitCode);
  }
}

void CNTService::ReportFailureEvent(DWORD dwWin32ExitCode, DWORD dwServiceSpecificExitCode) {
  ReportRunFailure(m_szName, dwWin32ExitCode, dwServiceSpecificExitCode, this);
}

void CNTService::DebugMsg(const char* pszFormat, ...) {
  TRACE_TEXT(LOG_TRACE, "CNTService::DebugMsg", "Entry");
  char szLine[kDebugLineBytes] = {};
  // Room is kept for the newline and the NUL; a longer text is cut.
  const size_t cchText = sizeof(szLine) - 2;

  int n = _snprintf(szLine, cchText, "[%s](%lu): ", m_szName, static_cast<unsigned long>(GetCurrentThreadId()));
  size_t used = (n < 0 || static_cast<size_t>(n) >= cchText) ? cchText : static_cast<size_t>(n);
  if (used < cchText && pszFormat != nullptr) {
    va_list args;
    va_start(args, pszFormat);
    n = _vsnprintf(szLine + used, cchText - used, pszFormat, args);
    va_end(args);
    used = (n < 0 || static_cast<size_t>(n) >= cchText - used) ? cchText : used + static_cast<size_t>(n);
  }
  szLine[used] = '\n';
  szLine[used + 1] = '\0';
  OutputDebugStringA(szLine);
  TRACE_TEXT(LOG_TRACE, "CNTService::DebugMsg", "Exit");
}

void CNTService::SetRunFailure(DWORD dwWin32ExitCode, DWORD dwServiceSpecificExitCode) {
  m_reporter.SetRunFailure(dwWin32ExitCode, dwServiceSpecificExitCode);
}

void CNTService::ReportRunningItself(DWORD dwStartWaitHint) {
  m_bReportsRunningItself = true;
  m_dwStartWaitHint = dwStartWaitHint;
}

void CNTService::SetStopWaitHint(DWORD dwStopWaitHint) { m_reporter.SetStopWaitHint(dwStopWaitHint); }

void CNTService::BeginProgress(DWORD dwState, DWORD dwWaitHint, DWORD dwTickMs, DWORD dwBoundMs) {
  m_reporter.BeginProgress(dwState, dwWaitHint, dwTickMs, dwBoundMs);
}

bool CNTService::SetProgressBound(DWORD dwState, DWORD dwBoundMs) {
  return m_reporter.SetProgressBound(dwState, dwBoundMs);
}

void CNTService::EndProgress() { m_reporter.EndProgress(); }

void CNTService::OnProgressBound(DWORD /*dwState*/) {}

bool CNTService::EndsRunAtBound(DWORD /*dwState*/, BoundEnd* /*pEnd*/) { return false; }

BOOL CNTService::StartService() {
  char szMessage[kMessageBufferBytes] = {};
  // Past the C runtime's stream: under Wine it writes to a character device
  // (a service's standard output there is often /dev/null) a character at a
  // time (bench/README.md has its cost).
  wchar_t wszName[kServiceNameChars] = {};
  AnsiToWideCut(m_szName, wszName, _countof(wszName));
  PrintConsoleTextAs(stdout, RedirectedText::kCodePageWhereItFits, L"Service Name :: %s", wszName);

  SERVICE_TABLE_ENTRYA aDispatchTable[] = {
      {m_szName, ServiceMain},
      {nullptr, nullptr},
  };
  TRACE_TEXT(LOG_TRACE, "CNTService::StartService", "Entry");

  InstallCrashReport(m_szName);
  // Made now, so that they start up while the dispatcher connects to the SCM and
  // waits for its start, not while the start is pending: a thread's start-up
  // costs the server tens of round trips. They only wait until a phase needs
  // them; the first phase makes them should this have failed.
  if (m_bReportsRunningItself) (void)m_reporter.StartProgressThread();
  TRACE_TEXT(LOG_TRACE, "CNTService::StartService", "Before calling StartServiceCtrlDispatcher");
  const BOOL bResult = StartServiceCtrlDispatcherA(aDispatchTable);
  if (!bResult) {
    const DWORD dwError = GetLastError();
    FormatInto(szMessage, "Last:%d", static_cast<int>(dwError));
    TRACE_TEXT(LOG_TRACE, "CNTService::StartService", "StartServiceCtrlDispatcher Failed");
    TRACE_TEXT(LOG_TRACE, "CNTService::StartService", szMessage);
    SetLastError(dwError);
  } else if (InterlockedCompareExchange(&m_lServiceMainEntered, 0, 0) != 0 && m_hServiceMainDone) {
    WaitForSingleObject(m_hServiceMainDone.get(), kServiceMainExitWaitMs);
  }
  // The caller reads the dispatcher's error after the records.
  const DWORD dwLastError = GetLastError();
  TRACE_TEXT(LOG_TRACE, "CNTService::StartService", "After calling StartServiceCtrlDispatcher");
  TRACE_TEXT(LOG_TRACE, "CNTService::StartService", "Exit");
  SetLastError(dwLastError);
  return bResult;
}

void WINAPI CNTService::ServiceMain(DWORD /*dwArgc*/, LPSTR* /*lpszArgv*/) {
  TRACE_TEXT(LOG_TRACE, "CNTService::ServiceMain", "Entry");
  CNTService* pService = s_pInstance;
  InterlockedExchange(&pService->m_lServiceMainEntered, 1);

  // A STOP that comes as soon as the handler is registered finds the run started.
  pService->m_reporter.EnterStartPending();
  const SERVICE_STATUS_HANDLE hStatus = RegisterServiceCtrlHandlerExA(pService->m_szName, HandlerEx, nullptr);
  const DWORD dwRegisterError = hStatus == nullptr ? GetLastError() : ERROR_SUCCESS;
  if (hStatus == nullptr) {
    TRACE_TEXT(LOG_ERROR, "CNTService::ServiceMain", "pService->m_hServiceStatus == NULL");
    // No report can go out without the handle; the process's exit code still
    // tells that the run failed.
    pService->SetRunFailure(dwRegisterError != ERROR_SUCCESS ? dwRegisterError : ERROR_SERVICE_SPECIFIC_ERROR);
    SetEvent(pService->m_hServiceMainDone.get());
    return;
  }
  // The handler may already run: the handle is stored under the lock that its
  // reports read it under, and a control that came before it had nothing to
  // report with is reported now.
  if (pService->m_reporter.AttachHandle(hStatus)) pService->m_reporter.Report();

  if (pService->Initialize()) {
    // A service still starting keeps its checkpoint and wait hint.
    if (!pService->m_bReportsRunningItself) pService->m_reporter.ClearCheckpointAndWaitHint();
    pService->Run();
  }

  pService->m_reporter.QuitProgress();
  if (pService->m_Status.dwWin32ExitCode != ERROR_SUCCESS) {
    pService->ReportFailureEvent(pService->m_Status.dwWin32ExitCode, pService->m_Status.dwServiceSpecificExitCode);
  }
  pService->SetStatus(SERVICE_STOPPED);
  TRACE_TEXT(LOG_TRACE, "CNTService::ServiceMain", "Exit");
  SetEvent(pService->m_hServiceMainDone.get());
}

BOOL CNTService::Initialize() {
  TRACE_TEXT(LOG_TRACE, "CNTService::Initialize", "Entry");
  if (m_bReportsRunningItself) m_reporter.SetWaitHint(m_dwStartWaitHint);
  // The first report goes out from here, at once: the start waits for it (the
  // core is loaded only once the SCM has it), and a thread made to send it would
  // have to start up first. A STOP that comes meanwhile is reported by the
  // handler, and never overtaken: reports go out one at a time.
  m_reporter.SetStatus(SERVICE_START_PENDING);

  // Its result, never the last error, tells how the start went: a success
  // reports 0 whatever error a call on the way left behind.
  const StepResult init = OnInit();
  const BOOL bResult = init.Failed() ? FALSE : TRUE;
  SetRunFailure(init.dwWin32, init.dwSpecific);
  if (!bResult || !m_bReportsRunningItself) m_reporter.ClearCheckpointAndWaitHint();

  if (!bResult) {
    SetStatus(SERVICE_STOPPED);
    return FALSE;
  }
  // Such a service is still starting: it reports RUNNING from Run. The crash
  // reporter starts up at the first RUNNING report, whoever sends it.
  if (!m_bReportsRunningItself) SetStatus(SERVICE_RUNNING);
  TRACE_TEXT(LOG_TRACE, "CNTService::Initialize", "Exit");
  return TRUE;
}

void WINAPI CNTService::Handler(DWORD dwOpcode) { (void)s_pInstance->HandleControl(dwOpcode); }

DWORD WINAPI CNTService::HandlerEx(DWORD dwControl, DWORD /*dwEventType*/, LPVOID /*lpEventData*/,
                                   LPVOID /*lpContext*/) {
  return s_pInstance->HandleControl(dwControl);
}

DWORD CNTService::HandleControl(DWORD dwControl) {
  TRACE_TEXT(LOG_TRACE, "CNTService::Handler", "Entry");
  DWORD dwAnswer = NO_ERROR;
  switch (dwControl) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN:
      SetStatus(SERVICE_STOP_PENDING);
      OnStop();
      break;
    case SERVICE_CONTROL_PAUSE:
      OnPause();
      break;
    case SERVICE_CONTROL_CONTINUE:
      OnContinue();
      break;
    case SERVICE_CONTROL_INTERROGATE:
      OnInterrogate();
      break;
    default:
      // 128 to 255 are the service's own; below them, codes it takes none of.
      if (dwControl < kFirstUserControl || !OnUserControl(dwControl)) dwAnswer = ERROR_CALL_NOT_IMPLEMENTED;
      break;
  }

  m_reporter.Report();
  TRACE_TEXT(LOG_TRACE, "CNTService::Handler", "Exit");
  return dwAnswer;
}

void CNTService::Run() {
  TRACE_TEXT(LOG_TRACE, "CNTService::Run", "Entry");
  TRACE_TEXT(LOG_TRACE, "CNTService::Run", "Exit");
}

StepResult CNTService::OnInit() {
  TRACE_TEXT(LOG_TRACE, "CNTService::OnInit", "Entry");
  TRACE_TEXT(LOG_TRACE, "CNTService::OnInit", "Exit");
  return {ERROR_SUCCESS, 0};
}

void CNTService::OnStop() {
  TRACE_TEXT(LOG_TRACE, "CNTService::OnStop", "Entry");
  TRACE_TEXT(LOG_TRACE, "CNTService::OnStop", "Exit");
}

void CNTService::OnInterrogate() {
  TRACE_TEXT(LOG_TRACE, "CNTService::OnInterrogate", "Entry");
  TRACE_TEXT(LOG_TRACE, "CNTService::OnInterrogate", "Exit");
}

void CNTService::OnPause() {
  TRACE_TEXT(LOG_TRACE, "CNTService::OnPause", "Entry");
  TRACE_TEXT(LOG_TRACE, "CNTService::OnPause", "Exit");
}

void CNTService::OnContinue() {
  TRACE_TEXT(LOG_TRACE, "CNTService::OnContinue", "Entry");
  TRACE_TEXT(LOG_TRACE, "CNTService::OnContinue", "Exit");
}

void CNTService::OnShutdown() {
  TRACE_TEXT(LOG_TRACE, "CNTService::OnShutdown", "Entry");
  TRACE_TEXT(LOG_TRACE, "CNTService::OnShutdown", "Exit");
}

BOOL CNTService::OnUserControl(DWORD /*dwOpcode*/) {
  TRACE_TEXT(LOG_TRACE, "CNTService::OnUserControl", "Entry");
  TRACE_TEXT(LOG_TRACE, "CNTService::OnUserControl", "Exit");
  return FALSE;
}

void CNTService::OnInstalled() {}

void CNTService::GetServiceDescription(wchar_t* pwszDescription, size_t cchDescription) {
  if (cchDescription > 0) pwszDescription[0] = L'\0';
}

BOOL CNTService::GetIsRunningEventName(char* pszName, size_t cbName) {
  if (cbName > 0) pszName[0] = '\0';
  return FALSE;
}

bool CNTService::DescribeRunError(DWORD /*dwWin32ExitCode*/, wchar_t* pwszText, size_t cchText) {
  if (cchText > 0) pwszText[0] = L'\0';
  return false;
}

// --- The verbs, in verbs.cpp on a view of this service ------------------------

const char* CNTService::VerbView::VerbServiceName() const { return m_service.m_szName; }

void CNTService::VerbView::VerbServiceDescription(wchar_t* pwszDescription, size_t cchDescription) {
  m_service.GetServiceDescription(pwszDescription, cchDescription);
}

bool CNTService::VerbView::VerbIsRunningEventName(char* pszName, size_t cbName) {
  return m_service.GetIsRunningEventName(pszName, cbName) != FALSE;
}

bool CNTService::VerbView::DescribeRunError(DWORD dwWin32ExitCode, wchar_t* pwszText, size_t cchText) {
  return m_service.DescribeRunError(dwWin32ExitCode, pwszText, cchText);
}

void CNTService::VerbView::VerbInstalled() { m_service.OnInstalled(); }

void CNTService::HoldTraceForVerb(int argc, char** argv) { HoldTraceRecordsForVerb(argc, argv); }

int CNTService::ParseStandardArgs(int argc, char** argv, DWORD* pdwExitCode) {
  return RunCommandLineVerb(m_verbView, argc, argv, pdwExitCode);
}

void CNTService::PrintUsage(FILE* pStream) { PrintVerbUsage(m_szName, pStream); }

StepResult CNTService::IsInstalled(const VerbConnection& connection) { return IsServiceInstalled(connection); }

StepResult CNTService::Install(VerbConnection& connection) { return InstallService(m_verbView, connection); }

StepResult CNTService::CompleteInstall(const VerbConnection& connection) {
  return CompleteServiceInstall(m_verbView, connection);
}

StepResult CNTService::Uninstall(const VerbConnection& connection) { return UninstallService(connection); }
