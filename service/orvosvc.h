#pragma once
// COrvoSvc: the agent server service. It runs the core library orvocore.dll
// from start-up to clean-up, with the closure watcher deciding when a run ends.
#include <windows.h>

#include <optional>

#include "after_running.h"
#include "ntservc.h"
#include "orvosrvc_messages.h"
#include "run_bounds.h"
#include "run_events.h"
#include "security.h"
#include "step_result.h"
#include "unique_handles.h"

// Codes of dwServiceSpecificExitCode, reported with ERROR_SERVICE_SPECIFIC_ERROR
// when a run fails for a reason that carries no Windows error. Each is the id
// of its text in the message file (orvosrvc_messages.mc), which numbers them.
enum : DWORD {
  kExitNoSecurityAttributes = MSG_EXIT_NO_SECURITY_ATTRIBUTES,
  kExitNoIsRunningName = MSG_EXIT_NO_IS_RUNNING_NAME,
  kExitIsRunningNotCreated = MSG_EXIT_IS_RUNNING_NOT_CREATED,
  kExitWatcherNotStarted = MSG_EXIT_WATCHER_NOT_STARTED,
  kExitNoStartupOptions = MSG_EXIT_NO_STARTUP_OPTIONS,
  kExitNoRootDirectory = MSG_EXIT_NO_ROOT_DIRECTORY,
  kExitCoreNotLoaded = MSG_EXIT_CORE_NOT_LOADED,
  kExitExportMissing = MSG_EXIT_EXPORT_MISSING,
  kExitCoreStartupFailed = MSG_EXIT_CORE_STARTUP_FAILED,
  kExitWatcherEventsFailed = MSG_EXIT_WATCHER_EVENTS_FAILED,
  kExitCoreCleanupFailed = MSG_EXIT_CORE_CLEANUP_FAILED,  // a warning: the run still ends with 0
  kExitCoreStartupHung = MSG_EXIT_CORE_STARTUP_HUNG,
  kExitCoreCleanupHung = MSG_EXIT_CORE_CLEANUP_HUNG,  // a warning
  kExitWatcherEnded = MSG_EXIT_WATCHER_ENDED,
  kExitRootDirectoryNoSeparator = MSG_EXIT_ROOT_DIRECTORY_NO_SEPARATOR,
};

// What a step of the run gives back, as the final SERVICE_STOPPED report will
// carry it; its service-specific codes are the ones above.
using RunStepResult = StepResult;

class COrvoSvc : public CNTService {
 public:
  explicit COrvoSvc(const char* pszName);
  ~COrvoSvc() override;

  void Run() override;
  [[nodiscard]] StepResult OnInit() override;
  void OnStop() override;
  [[nodiscard]] BOOL OnUserControl(DWORD dwOpcode) override;
  // What operators see (orvosvc_operation.cpp): the description -install
  // gives and the is-running event that -status looks for.
  // Warns of an installation that others than administrators may write.
  void OnInstalled() override;
  void GetServiceDescription(wchar_t* pwszDescription, size_t cchDescription) override;
  [[nodiscard]] BOOL GetIsRunningEventName(char* pszName, size_t cbName) override;
  // A core that could not be loaded: the file named, and what it is.
  [[nodiscard]] bool DescribeRunError(DWORD dwWin32ExitCode, wchar_t* pwszText, size_t cchText) override;
  void SaveStatus();

  // The events the closure watcher waits on, in this order: the run's own stop
  // event, the close event, the exit-from-outer-module event. Held from OnInit
  // to the end of the run; null where none is held.
  void GetWatchedEvents(HANDLE (&ahEvents)[3]);
  // The watcher's last act: the run goes on from here, without waiting for the
  // thread itself to end.
  void SignalWatcherDone();

  SECURITY_ATTRIBUTES m_saEveryone;
  PSID m_pEveryoneSid;
  PACL m_pEveryoneAcl;
  PSECURITY_DESCRIPTOR m_pEveryoneSd;
  DWORD m_dwCurrentStatus;

 protected:
  // A start or a clean-up of the core that hangs ends the process; the load
  // and the unload of the core count as part of them.
  [[nodiscard]] bool EndsRunAtBound(DWORD dwState, BoundEnd* pEnd) override;
  // Says which step hung: the record and the event.
  void OnProgressBound(DWORD dwState) override;

 private:
  // Signals the stop and close events; false when the run holds them no more.
  [[nodiscard]] bool SignalClose();
  // Lets the run's events go, cleared; OnStop then finds nothing to signal.
  void ReleaseRunEvents();

  // The run from the is-running event to the core's clean-up; Run turns its
  // result into the service's exit code. The start-up phase ends in it once
  // the core runs.
  [[nodiscard]] RunStepResult RunSteps(ProgressPhase* pStarting);
  // Starts the closure watcher on this object.
  [[nodiscard]] RunStepResult StartWatcher(UniqueHandle* phWatcher);
  // Until the watcher has signalled m_hWatcherDone, or ended without it, or
  // dwWaitMs is over, or hAlso (when given) is signalled; false for a watcher
  // that has not said so (killed, or still waiting).
  [[nodiscard]] bool WaitForWatcher(const UniqueHandle& hWatcher, DWORD dwWaitMs = INFINITE, HANDLE hAlso = nullptr);

  // From OnInit to the end of the run, under m_srwRunPhase: exclusive to make
  // or let them go, shared to use them.
  std::optional<RunEvents> m_runEvents;
  // Set by the watcher as it ends.
  UniqueHandle m_hWatcherDone;
  // The four Everyone members above, from OnInit to the end of the run or of
  // the object, whichever comes first; every path releases them through it.
  EveryoneAttributesOwner m_everyone;
  // Where the run is, for OnStop on the control handler's thread: a STOP that
  // comes before OnInit has made the attributes is kept for OnInit; a later
  // one finds the run's events held, or already let go.
  enum class RunPhase { kNotStarted, kStarted };
  SRWLOCK m_srwRunPhase;
  RunPhase m_eRunPhase;
  bool m_bStopBeforeInit;
  // The clean-up bound as the warning of a hung clean-up names it; written
  // before the clean-up's phase begins, and again, under m_srwCleanupBound,
  // when the bound is read while the core cleans up.
  char m_szCleanupBound[kBoundTextChars];
  SRWLOCK m_srwCleanupBound;
  // The work after RUNNING read the bound while the core cleans up.
  static void CleanupBoundRead(void* pvService, DWORD dwBoundMs, const char* pszText);
  // The step of the run a bound may find hung, for its record: one of RunStep.
  enum RunStep : LONG { kStepOptions, kStepCoreLoad, kStepCoreStartUp, kStepCoreCleanUp, kStepCoreUnload };
  void EnterStep(RunStep eStep) { InterlockedExchange(&m_lRunStep, eStep); }
  volatile LONG m_lRunStep;
  AfterRunningWork m_afterRunning;
};

// Loads orvocore.dll from the product's root directory into *phCore. On
// failure *phCore is empty and the result holds the load's Windows error, or
// kExitNoRootDirectory, or kExitCoreNotLoaded for a load that failed without one.
[[nodiscard]] RunStepResult LoadOrvocoreDll(UniqueModule* phCore);
