#include "orvosvc.h"

#include <process.h>
#include <string.h>

#include <utility>

#include "ansi_text.h"
#include "asthdsvc.h"
#include "core_file.h"
#include "event_log.h"
#include "event_names.h"
#include "lock_guards.h"
#include "orvocore.h"
#include "orvomisc.h"
#include "pradel.h"
#include "proc_address.h"
#include "run_bounds.h"
#include "security.h"
#include "trace.h"
#include "unique_handles.h"

namespace {

// While the core starts, START_PENDING goes out with this wait hint and a new
// checkpoint every tick, up to the start-up bound (run_bounds.h); the hint
// gives -start its one-second polls. A core still starting then is hung: the
// service stops with kExitCoreStartupHung and its process ends.
constexpr DWORD kCoreStartWaitHintMs = 10000;
// The same for STOP_PENDING while the core cleans up, up to the clean-up bound;
// -stop gives up 30 s after the last checkpoint.
constexpr DWORD kCoreCleanupWaitHintMs = 10000;
constexpr DWORD kProgressTickMs = 1000;
// How long the run's own work after RUNNING (after_running.h) waits, unless
// the run ends first: whoever waited for RUNNING (the SCM's notifications, a
// client's polls) is answered through the same server as this process. Under
// Wine that work, done at once, made a client see RUNNING later
// (bench/README.md).
constexpr DWORD kAfterRunningMs = 100;
// "SYSTEM\CurrentControlSet\Services\" + name + "\Status".
constexpr size_t kStatusKeyBytes = 1024;
constexpr RunStepResult kStepOk = kStepSucceeded;

}  // namespace

COrvoSvc::COrvoSvc(const char* pszName)
    : CNTService(pszName),
      m_saEveryone{},
      m_pEveryoneSid(nullptr),
      m_pEveryoneAcl(nullptr),
      m_pEveryoneSd(nullptr),
      m_dwCurrentStatus(0),
      m_everyone(&m_saEveryone, &m_pEveryoneSid, &m_pEveryoneAcl, &m_pEveryoneSd),
      m_srwRunPhase(SRWLOCK_INIT),
      m_eRunPhase(RunPhase::kNotStarted),
      m_bStopBeforeInit(false),
      m_szCleanupBound{},
      m_srwCleanupBound(SRWLOCK_INIT),
      m_lRunStep(kStepOptions) {
  TRACE_TEXT(LOG_TRACE, "COrvoSvc::COrvoSvc", "Entry");
  m_dwCurrentStatus = 0;
  // RUNNING is the truth only once the core has started.
  ReportRunningItself(kCoreStartWaitHintMs);
  SetStopWaitHint(kCoreCleanupWaitHintMs);
  TRACE_TEXT(LOG_TRACE, "COrvoSvc::COrvoSvc", "Exit");
}

COrvoSvc::~COrvoSvc() {
  TRACE_TEXT(LOG_TRACE, "COrvoSvc::~COrvoSvc", "Entry");
  TRACE_TEXT(LOG_TRACE, "COrvoSvc::~COrvoSvc", "Exit");
}

StepResult COrvoSvc::OnInit() {
  TRACE_TEXT(LOG_TRACE, "COrvoSvc::OnInit", "Entry");
  bool bEarlyStop = false;
  {
    SrwExclusiveGuard phase(m_srwRunPhase);
    if (!m_everyone.Create(EVENT_ALL_ACCESS)) {
      // The Windows error where the builder left one, else the code of our own.
      const RunStepResult failure = StepFailure(GetLastError(), kExitNoSecurityAttributes);
      TRACE_TEXT(LOG_ERROR, "COrvoSvc::OnInit", "CreateSecurityAttributeForEveryone Failed");
      return failure;
    }
    m_eRunPhase = RunPhase::kStarted;

    // Made before the service can be seen to run: a STOP at any later moment
    // finds them, and the watcher waits on these very handles.
    m_runEvents.emplace();
    if (!m_runEvents->Hold(&m_saEveryone, "COrvoSvc::OnInit")) {
      m_runEvents.reset();
      m_everyone.reset();
      return {ERROR_SERVICE_SPECIFIC_ERROR, kExitWatcherEventsFailed};
    }
    if (m_bStopBeforeInit) {
      // The STOP came while the service was still starting: the run ends at once.
      (void)m_runEvents->SignalClose();
    }
    bEarlyStop = m_bStopBeforeInit;
  }
  if (bEarlyStop) TRACE_TEXT(LOG_TRACE, "COrvoSvc::OnInit", "Close Event Signalled for an early STOP");

  TRACE_TEXT(LOG_TRACE, "COrvoSvc::OnInit", "Exit");
  return {ERROR_SUCCESS, 0};
}

void COrvoSvc::OnStop() {
  TRACE_TEXT(LOG_TRACE, "COrvoSvc::OnStop", "Entry");
  bool bKept = false;
  {
    SrwExclusiveGuard phase(m_srwRunPhase);
    if (m_eRunPhase == RunPhase::kNotStarted) {
      m_bStopBeforeInit = true;
      bKept = true;
    }
  }
  if (bKept) {
    // Kept for OnInit, which signals it as soon as the events are held.
    TRACE_TEXT(LOG_TRACE, "COrvoSvc::OnStop", "STOP kept until the service has started");
    TRACE_TEXT(LOG_TRACE, "COrvoSvc::OnStop", "Exit");
    return;
  }
  if (!SignalClose()) {
    // The run has let its events go: nothing waits any more.
    TRACE_TEXT(LOG_TRACE, "COrvoSvc::OnStop", "The run has ended: no Close Event to signal");
  }
  TRACE_TEXT(LOG_TRACE, "COrvoSvc::OnStop", "Exit");
}

bool COrvoSvc::SignalClose() {
  SrwSharedGuard phase(m_srwRunPhase);
  return m_runEvents && m_runEvents->SignalClose();
}

void COrvoSvc::GetWatchedEvents(HANDLE (&ahEvents)[3]) {
  SrwSharedGuard phase(m_srwRunPhase);
  ahEvents[0] = ahEvents[1] = ahEvents[2] = nullptr;
  if (m_runEvents) m_runEvents->Watched(ahEvents);
}

void COrvoSvc::SignalWatcherDone() { SetEvent(m_hWatcherDone.get()); }

void COrvoSvc::ReleaseRunEvents() {
  SrwExclusiveGuard phase(m_srwRunPhase);
  m_runEvents.reset();
}

void COrvoSvc::SaveStatus() {
  TRACE_TEXT(LOG_TRACE, "COrvoSvc::SaveStatus", "Entry");
  char szKey[kStatusKeyBytes] = {};
  char szMessage[kMessageBufferBytes] = {};
  if (!FormatInto(szKey, "%s%s%s", "SYSTEM\\CurrentControlSet\\Services\\", m_szName, "\\Status")) {
    // A cut path would name another key.
    TRACE_TEXT(LOG_ERROR, "COrvoSvc::SaveStatus", "Status key path too long");
    return;
  }

  TRACE_TEXT(LOG_TRACE, "COrvoSvc::SaveStatus", "Before calling RegCreateKeyEx");
  UniqueHKey hKey;
  DWORD dwDisposition = 0;
  // The registry functions give their error as their result.
  const LONG lCreate = RegCreateKeyExA(HKEY_LOCAL_MACHINE, szKey, 0, const_cast<char*>(""), REG_OPTION_NON_VOLATILE,
                                       KEY_WRITE, nullptr, hKey.put(), &dwDisposition);
  if (lCreate != ERROR_SUCCESS) {
    FormatInto(szMessage, "RegCreateKeyEx Failed %u", static_cast<unsigned>(lCreate));
    TRACE_TEXT(LOG_ERROR, "COrvoSvc::SaveStatus", szMessage);
    return;
  }

  TRACE_TEXT(LOG_TRACE, "COrvoSvc::SaveStatus", "Before aclling RegSetValueEx");
  const DWORD dwValue = m_dwCurrentStatus;
  if (RegSetValueExA(hKey.get(), "Current", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwValue), sizeof(dwValue)) !=
      ERROR_SUCCESS) {
    TRACE_TEXT(LOG_ERROR, "COrvoSvc::SaveStatus", "RegSetValueEx Failed");
  }
  hKey.reset();
  TRACE_TEXT(LOG_TRACE, "COrvoSvc::SaveStatus", "Exit");
}

BOOL COrvoSvc::OnUserControl(DWORD dwOpcode) {
  TRACE_TEXT(LOG_TRACE, "COrvoSvc::OnUserControl", "Entry");
  if (dwOpcode == 128) {
    TRACE_TEXT(LOG_TRACE, "COrvoSvc::OnUserControl", "Before calling SaveStatus");
    SaveStatus();
    return TRUE;
  }
  TRACE_TEXT(LOG_TRACE, "COrvoSvc::OnUserControl", "case Default");
  TRACE_TEXT(LOG_TRACE, "COrvoSvc::OnUserControl", "Exit");
  return FALSE;
}

namespace {

// The entry points the run calls; both are found before the core is started.
struct CoreEntryPoints {
  PFN_AGENT_SERVER_CORE_STARTUP pfnStartup = nullptr;
  PFN_AGENT_SERVER_CORE_CLEANUP pfnCleanup = nullptr;
};

// Its existence tells other processes that the service runs; never signalled.
RunStepResult CreateIsRunningEvent(SECURITY_ATTRIBUTES* pAttributes, UniqueHandle* phIsRunning) {
  char szName[kEventNameBytes] = {};
  char szMessage[kMessageBufferBytes] = {};
  if (!VersionEventName(kIsRunningEventBase, szName, sizeof(szName))) {
    TRACE_TEXT(LOG_ERROR, "COrvoSvc::Run", "GetEventNameByVersion Failed");
    return StepFailure(ERROR_SUCCESS, kExitNoIsRunningName);
  }

  phIsRunning->reset(CreateEventA(pAttributes, TRUE, FALSE, szName));
  if (!*phIsRunning) {
    const DWORD dwError = GetLastError();
    FormatInto(szMessage, "CreateEvent Failed for Is_Service_Running Event : %u", static_cast<unsigned>(dwError));
    TRACE_TEXT(LOG_ERROR, "COrvoSvc::Run", szMessage);
    return StepFailure(dwError, kExitIsRunningNotCreated);
  }
  return kStepOk;
}

// The record is read in place; the core may keep pointers into it until its
// clean-up has returned.
RunStepResult ReadStartupOptions(AGENT_SERVER_STARTUP_OPTIONS* pOptions) {
  memset(pOptions, 0, sizeof(*pOptions));
  TRACE_TEXT(LOG_TRACE, "COrvoSvc::Run", "Before calling GetAgentServerStartUpOptions");
  if (!GetAgentServerStartUpOptions(pOptions)) {
    TRACE_TEXT(LOG_ERROR, "COrvoSvc::Run", "GetAgentServerStartUpOptions Failed");
    return StepFailure(ERROR_SUCCESS, kExitNoStartupOptions);
  }
  TRACE_TEXT(LOG_TRACE, "COrvoSvc::Run", "After calling GetAgentServerStartUpOptions");
  // Texts the library left unterminated are cut at their field's end.
  pOptions->wszText1[kStartupTextUnits - 1] = L'\0';
  pOptions->wszText2[kStartupTextUnits - 1] = L'\0';
  return kStepOk;
}

RunStepResult LoadCore(UniqueModule* phCore, CoreEntryPoints* pCore) {
  const RunStepResult loaded = LoadOrvocoreDll(phCore);
  if (loaded.Failed()) {
    TRACE_TEXT(LOG_ERROR, "COrvoSvc::Run", "LoadOrvocoreDll Failed.");
    return loaded;
  }
  pCore->pfnStartup = GetProcAddressAs<PFN_AGENT_SERVER_CORE_STARTUP>(phCore->get(), "AgentServerCoreStartUp");
  if (pCore->pfnStartup == nullptr) {
    const DWORD dwError = GetLastError();
    TRACE_TEXT(LOG_ERROR, "COrvoSvc::Run", "NULL == pfnAsCoreStartup.");
    return StepFailure(dwError, kExitExportMissing);
  }
  pCore->pfnCleanup = GetProcAddressAs<PFN_AGENT_SERVER_CORE_CLEANUP>(phCore->get(), "AgentServerCoreCleanUp");
  if (pCore->pfnCleanup == nullptr) {
    const DWORD dwError = GetLastError();
    TRACE_TEXT(LOG_ERROR, "COrvoSvc::Run", "NULL == pfnAsCoreCleanup.");
    return StepFailure(dwError, kExitExportMissing);
  }
  return kStepOk;
}

RunStepResult StartCore(const CoreEntryPoints& core, const AGENT_SERVER_STARTUP_OPTIONS& options) {
  // An empty text is passed as no text at all.
  const wchar_t* const pwszArg1 = options.wszText1[0] != L'\0' ? options.wszText1 : nullptr;
  const wchar_t* const pwszArg2 = options.wszText2[0] != L'\0' ? options.wszText2 : nullptr;
  TRACE_TEXT(LOG_TRACE, "COrvoSvc::Run", "Before calling AgentServerCoreStartUp");
  if (!core.pfnStartup(pwszArg1, pwszArg2, options.abBlock, options.wValue1, options.wValue2, options.wValue3,
                       options.wValue4, options.dwValue1, options.dwValue2, options.dwValue3, options.dwValue5,
                       options.dwValue6, options.dwValue7, options.dwValue8, options.dwValue9, options.dwValue10,
                       options.dwValue11, options.dwValue12, options.dwValue13)) {
    TRACE_TEXT(LOG_ERROR, "COrvoSvc::Run", "AgentServerCoreStartUp Failed");
    return StepFailure(ERROR_SUCCESS, kExitCoreStartupFailed);
  }
  TRACE_TEXT(LOG_TRACE, "COrvoSvc::Run", "After calling AgentServerCoreStartUp");
  return kStepOk;
}

// Every run ends because something asked it to: a clean-up that fails is a
// warning, never a failed run that the SCM's recovery would restart.
void CleanUpCore(const char* pszServiceName, const CoreEntryPoints& core) {
  TRACE_TEXT(LOG_TRACE, "COrvoSvc::Run", "Before calling AgentServerCoreCleanUp");
  if (!core.pfnCleanup()) {
    TRACE_TEXT(LOG_ERROR, "COrvoSvc::Run", "AgentServerCoreCleanUp Failed");
    ReportRunWarning(pszServiceName, kExitCoreCleanupFailed);
  }
}

}  // namespace

void COrvoSvc::Run() {
  TRACE_TEXT(LOG_TRACE, "COrvoSvc::Run", "Entry");
  RunStepResult result = kStepOk;
  {
    // Still START_PENDING, and seen to make progress until the core runs.
    ProgressPhase starting(*this, SERVICE_START_PENDING, kCoreStartWaitHintMs, kProgressTickMs, g_dwCoreStartBoundMs);
    result = RunSteps(&starting);
  }
  // However the run ended, its attributes go now: nothing uses them any more.
  TRACE_TEXT(LOG_TRACE, "COrvoSvc::Run", "Before calling FreeSecurityAttributeForEveryone");
  m_everyone.reset();
  TRACE_TEXT(LOG_TRACE, "COrvoSvc::Run", "After calling FreeSecurityAttributeForEveryone");
  if (result.Failed()) {
    SetRunFailure(result.dwWin32, result.dwSpecific);
    return;
  }
  TRACE_TEXT(LOG_TRACE, "COrvoSvc::Run", "Exit");
}

RunStepResult COrvoSvc::StartWatcher(UniqueHandle* phWatcher) {
  char szMessage[kMessageBufferBytes] = {};
  unsigned uThreadId = 0;
  m_hWatcherDone.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!m_hWatcherDone) {
    const DWORD dwError = GetLastError();
    FormatInto(szMessage, "CreateEvent Failed for %s (%u):", "the watcher's done event",
               static_cast<unsigned>(dwError));
    TRACE_TEXT(LOG_ERROR, "COrvoSvc::Run", szMessage);
    return StepFailure(dwError, kExitWatcherNotStarted);
  }
  // The default stack: the trace library's needs are its own.
  UniqueHandle hWatcher(
      reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, WaitForServiceClosure, this, 0, &uThreadId)));
  if (!hWatcher) {
    const DWORD dwError = GetLastError();
    FormatInto(szMessage, "_beginthreadex Failed %u", static_cast<unsigned>(dwError));
    TRACE_TEXT(LOG_ERROR, "COrvoSvc::Run", szMessage);
    return StepFailure(dwError, kExitWatcherNotStarted);
  }
  *phWatcher = std::move(hWatcher);
  return kStepOk;
}

bool COrvoSvc::WaitForWatcher(const UniqueHandle& hWatcher, DWORD dwWaitMs, HANDLE hAlso) {
  // Its handle too, for a watcher that ended before it could say so.
  const HANDLE ahWait[] = {m_hWatcherDone.get(), hWatcher.get(), hAlso};
  WaitForMultipleObjects(hAlso != nullptr ? 3 : 2, ahWait, FALSE, dwWaitMs);
  // Its last act is the signal: a thread that ended without it was ended from outside.
  return WaitForSingleObject(m_hWatcherDone.get(), 0) == WAIT_OBJECT_0;
}

bool COrvoSvc::EndsRunAtBound(DWORD dwState, BoundEnd* pEnd) {
  {
    // Whatever ended the run must not carry over into the next one, which may
    // start as soon as STOPPED is out.
    SrwSharedGuard phase(m_srwRunPhase);
    if (m_runEvents) m_runEvents->Clear();
  }
  if (dwState == SERVICE_START_PENDING) {
    *pEnd = {ERROR_SERVICE_SPECIFIC_ERROR, kExitCoreStartupHung, ERROR_SERVICE_SPECIFIC_ERROR};
  } else {
    // The stop was asked for and is done: no failure, no recovery restart.
    *pEnd = {ERROR_SUCCESS, 0, ERROR_SUCCESS};
  }
  return true;
}

void COrvoSvc::OnProgressBound(DWORD dwState) {
  char szMessage[kMessageBufferBytes] = {};
  const LONG lStep = InterlockedCompareExchange(&m_lRunStep, 0, 0);
  // The core's DllMain runs in its load and its unload.
  const char* const pszUnloaded = "The unload of orvocore.dll (its DllMain) did not return within";
  if (dwState == SERVICE_START_PENDING) {
    const unsigned uBoundSeconds = static_cast<unsigned>(g_dwCoreStartBoundMs / 1000);
    if (lStep == kStepCoreLoad) {
      FormatInto(szMessage,
                 "The load of orvocore.dll (its DllMain) did not return within %u s: the service stops and its "
                 "process ends",
                 uBoundSeconds);
    } else if (lStep == kStepCoreUnload) {
      FormatInto(szMessage, "%s %u s: the service stops and its process ends", pszUnloaded, uBoundSeconds);
    } else {
      FormatInto(szMessage, "The core did not start within %u s: the service stops and its process ends",
                 uBoundSeconds);
    }
    // The failure event (kExitCoreStartupHung, as EndsRunAtBound gives) follows, CNTService's.
    TRACE_TEXT(LOG_ERROR, "COrvoSvc::Run", szMessage);
    return;
  }
  char szBound[kBoundTextChars] = {};
  {
    SrwSharedGuard bound(m_srwCleanupBound);
    CopyTextCut(szBound, m_szCleanupBound);
  }
  if (lStep == kStepCoreUnload) {
    FormatInto(szMessage, "%s %s: the service stops and its process ends", pszUnloaded, szBound);
  } else {
    FormatInto(szMessage, "AgentServerCoreCleanUp did not return within %s: the service stops and its process ends",
               szBound);
  }
  TRACE_TEXT(LOG_ERROR, "COrvoSvc::Run", szMessage);
  wchar_t wszBound[kBoundTextChars] = {};
  (void)AnsiToWideCut(szBound, wszBound, kBoundTextChars);
  ReportRunWarning(m_szName, kExitCoreCleanupHung, wszBound);
}

void COrvoSvc::CleanupBoundRead(void* pvService, DWORD dwBoundMs, const char* pszText) {
  COrvoSvc* const pService = static_cast<COrvoSvc*>(pvService);
  // The text changes with the bound only: a bound that fired meanwhile keeps its own.
  SrwExclusiveGuard bound(pService->m_srwCleanupBound);
  if (pService->SetProgressBound(SERVICE_STOP_PENDING, dwBoundMs)) {
    CopyTextCut(pService->m_szCleanupBound, pszText);
  }
}

RunStepResult COrvoSvc::RunSteps(ProgressPhase* pStarting) {
  UniqueHandle hIsRunning;
  RunStepResult result = CreateIsRunningEvent(&m_saEveryone, &hIsRunning);
  if (result.Failed()) return result;
  UniqueHandle hWatcher;
  result = StartWatcher(&hWatcher);
  if (result.Failed()) return result;

  AGENT_SERVER_STARTUP_OPTIONS options;
  UniqueModule hCore;
  CoreEntryPoints core;
  result = ReadStartupOptions(&options);
  if (!result.Failed()) {
    EnterStep(kStepCoreLoad);
    result = LoadCore(&hCore, &core);
  }
  if (!result.Failed()) {
    EnterStep(kStepCoreStartUp);
    result = StartCore(core, options);
  }
  if (result.Failed()) {
    // The core never ran: the run ends as a STOP would end it.
    if (hCore) EnterStep(kStepCoreUnload);
    hCore.reset();
    hIsRunning.reset();
    (void)SignalClose();  // false only once the events are let go, which happens below
    (void)WaitForWatcher(hWatcher);
    ReleaseRunEvents();
    return result;
  }
  // Refused when a STOP came meanwhile: the service then stays STOP_PENDING.
  pStarting->End();
  // The exit event came while the core started: the run ends as a STOP in
  // start-up ends it, never seen running.
  const bool bEndedInStartUp = WaitForSingleObject(m_hWatcherDone.get(), 0) == WAIT_OBJECT_0;
  SetStatus(bEndedInStartUp ? SERVICE_STOP_PENDING : SERVICE_RUNNING);
  // Beside the run, never in the way of its end: the run waits for it only
  // until a STOP, the exit event or a shutdown ends the run (a run already
  // ended skips all of it but the read of the clean-up bound).
  if (m_afterRunning.Start(m_szName, kAfterRunningMs)) {
    (void)WaitForWatcher(hWatcher, INFINITE, m_afterRunning.DoneEvent());
  }

  TRACE_TEXT(LOG_TRACE, "COrvoSvc::Run", "Before Calling WaitForSingleObject");
  const bool bWatcherDone = WaitForWatcher(hWatcher);
  TRACE_TEXT(LOG_TRACE, "COrvoSvc::Run", "After Calling WaitForSingleObject");
  m_afterRunning.Skip();
  // As read after RUNNING, or the default until it is read.
  char szBound[kBoundTextChars] = {};
  const DWORD dwCleanupBoundMs = m_afterRunning.CleanupBoundMs(szBound, sizeof(szBound));
  {
    // Not held across the call above: a read hands its bound on under the
    // work's lock, then takes this one.
    SrwExclusiveGuard bound(m_srwCleanupBound);
    CopyTextCut(m_szCleanupBound, szBound);
  }
  if (!bWatcherDone) {
    // Nothing asked the run to end: its threads were ended under it.
    TRACE_TEXT(LOG_ERROR, "COrvoSvc::Run", "The closure watcher ended without a close or exit request");
    result = StepFailure(ERROR_SUCCESS, kExitWatcherEnded);
  }

  hWatcher.reset();
  {
    SrwExclusiveGuard phase(m_srwRunPhase);
    m_runEvents->EndWatch();
  }
  hIsRunning.reset();

  // The run is over whatever ended it; the core may take its time to clean up,
  // up to the bound the service's preshutdown timeout gives.
  EnterStep(kStepCoreCleanUp);
  ProgressPhase cleaning(*this, SERVICE_STOP_PENDING, kCoreCleanupWaitHintMs, kProgressTickMs, dwCleanupBoundMs);
  m_afterRunning.FollowCleanupBound(CleanupBoundRead, this);
  CleanUpCore(m_szName, core);
  // Held until now: a signal that came while the core cleaned up is cleared
  // too, and cannot end the next run at once.
  ReleaseRunEvents();
  // Unloaded before STOPPED, within the same bound: its detach runs while the
  // process is whole, and a new instance never starts while this one still
  // holds the core.
  EnterStep(kStepCoreUnload);
  hCore.reset();
  cleaning.End();
  m_afterRunning.UnfollowCleanupBound();
  TRACE_TEXT(LOG_TRACE, "COrvoSvc::Run", "After calling AgentServerCoreCleanUp");
  return result;
}

RunStepResult LoadOrvocoreDll(UniqueModule* phCore) {
  TRACE_TEXT(LOG_TRACE, "LoadOrvocoreDll", "Entry");
  phCore->reset();
  wchar_t wszFilePath[kCorePathChars] = {};
  char szMessage[kMessageBufferBytes] = {};
  // The path and the text around it.
  wchar_t wszMessage[kCorePathChars + 64] = {};

  switch (MakeCorePath(wszFilePath)) {
    case CorePathStatus::kMade:
      break;
    case CorePathStatus::kNoRootDirectory:
      TRACE_TEXT(LOG_ERROR, "LoadOrvocoreDll", "GetAdmnConRootDir Fail...");
      return StepFailure(ERROR_SUCCESS, kExitNoRootDirectory);
    case CorePathStatus::kNoSeparator:
      // Never glued to the last folder's name: "C:\Prod\bin" is not "C:\Prod\binorvocore.dll".
      FormatIntoW(wszMessage, L"Root directory does not end in a separator: %s", wszFilePath);
      TRACE_TEXT_W(LOG_ERROR, "LoadOrvocoreDll", wszMessage);
      return StepFailure(ERROR_SUCCESS, kExitRootDirectoryNoSeparator);
    case CorePathStatus::kTooLong:
      // A failed load, never a cut path.
      FormatInto(szMessage, "Load Library Fail... with error (%lu)",
                 static_cast<unsigned long>(ERROR_FILENAME_EXCED_RANGE));
      TRACE_TEXT(LOG_ERROR, "LoadOrvocoreDll", szMessage);
      return StepFailure(ERROR_FILENAME_EXCED_RANGE, kExitCoreNotLoaded);
  }

  FormatIntoW(wszMessage, L"wszFilePath: %s", wszFilePath);
  TRACE_TEXT_W(LOG_DETAIL, "LoadOrvocoreDll", wszMessage);

  // By its full path; its own imports are looked for first in its folder,
  // then in the process's search order (no current directory: see main).
  const HMODULE hCore = LoadLibraryExW(wszFilePath, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (hCore == nullptr) {
    const DWORD dwError = GetLastError();
    FormatInto(szMessage, "Load Library Fail... with error (%lu)", static_cast<unsigned long>(dwError));
    TRACE_TEXT(LOG_ERROR, "LoadOrvocoreDll", szMessage);
    return StepFailure(dwError, kExitCoreNotLoaded);
  }
  phCore->reset(hCore);
  TRACE_TEXT(LOG_TRACE, "LoadOrvocoreDll", "Exit.");
  return kStepOk;
}
