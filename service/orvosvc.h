#pragma once
// COrvoSvc: the agent server service. It runs the core library orvocore.dll
// from start-up to clean-up, with the closure watcher deciding when a run ends.
#include <windows.h>

#include <optional>

#include "ntservc.h"
#include "run_bounds.h"
#include "run_events.h"
#include "security.h"
#include "step_result.h"
#include "unique_handles.h"

// Codes of dwServiceSpecificExitCode, reported with ERROR_SERVICE_SPECIFIC_ERROR
// when a run fails for a reason that carries no Windows error.
enum : DWORD {
  kExitNoSecurityAttributes = 1,  // the Everyone security attributes were not built
  kExitNoIsRunningName = 2,       // no versioned name for the is-running event
  kExitIsRunningNotCreated = 3,   // the is-running event was not created (no error given)
  kExitWatcherNotStarted = 4,     // the closure watcher thread was not started (no error given)
  kExitNoStartupOptions = 5,      // the start-up options could not be read
  kExitNoRootDirectory = 6,       // the product's root directory is not known
  kExitCoreNotLoaded = 7,         // orvocore.dll was not loaded (no error given)
  kExitExportMissing = 8,         // an export of orvocore.dll is missing (no error given)
  kExitCoreStartupFailed = 9,     // AgentServerCoreStartUp gave 0
  kExitWatcherEventsFailed = 10,  // the closure watcher could not create or open its events
  kExitCoreCleanupFailed = 11,    // AgentServerCoreCleanUp gave 0 (a warning: the run still ends with 0)
  kExitCoreStartupHung = 12,      // the core did not start within its bound; the process was ended
  kExitCoreCleanupHung = 13,      // AgentServerCoreCleanUp did not return within its bound (a warning)
  kExitWatcherEnded = 14,         // the closure watcher ended without a close or exit request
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
  void GetServiceDescription(wchar_t* pwszDescription, size_t cchDescription) override;
  [[nodiscard]] BOOL GetIsRunningEventName(char* pszName, size_t cbName) override;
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
  // A start or a clean-up of the core that hangs ends the process.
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
  // Until the watcher has signalled m_hWatcherDone, or ended without it; false
  // for a watcher that ended without saying so (killed).
  [[nodiscard]] bool WaitForWatcher(const UniqueHandle& hWatcher);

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
  // before the clean-up's phase begins.
  char m_szCleanupBound[kBoundTextChars];
};

// Loads orvocore.dll from the product's root directory into *phCore. On
// failure *phCore is empty and the result holds the load's Windows error, or
// kExitNoRootDirectory, or kExitCoreNotLoaded for a load that failed without one.
[[nodiscard]] RunStepResult LoadOrvocoreDll(UniqueModule* phCore);
