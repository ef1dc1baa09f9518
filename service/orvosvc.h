#pragma once
// COrvoSvc: the agent server service. It runs the core library orvocore.dll
// from start-up to clean-up, with the closure watcher deciding when a run ends.
#include <windows.h>

#include "ntservc.h"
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
  kExitCoreCleanupFailed = 11,    // AgentServerCoreCleanUp gave 0
};

// What a step of the run gives back, as the final SERVICE_STOPPED report will
// carry it; its service-specific codes are the ones above.
using RunStepResult = StepResult;

class COrvoSvc : public CNTService {
 public:
  explicit COrvoSvc(const char* pszName);
  ~COrvoSvc() override;

  void Run() override;
  [[nodiscard]] BOOL OnInit() override;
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

  SECURITY_ATTRIBUTES m_saEveryone;
  PSID m_pEveryoneSid;
  PACL m_pEveryoneAcl;
  PSECURITY_DESCRIPTOR m_pEveryoneSd;
  DWORD m_dwCurrentStatus;

 private:
  // Creates or opens the close and exit events and the stop event, and clears
  // what an earlier run left signalled. Called with the phase lock held.
  [[nodiscard]] bool HoldRunEvents();
  // Signals the stop and close events; false when the run holds them no more.
  [[nodiscard]] bool SignalClose();
  // The stop event and then the close event; called with the phase lock held.
  void SetStopAndCloseEvents();
  void CloseRunEvents();
  void ReleaseEveryone();

  // The run from the is-running event to the core's clean-up; Run turns its
  // result into the service's exit code.
  [[nodiscard]] RunStepResult RunSteps();
  // Starts the closure watcher on this object.
  [[nodiscard]] RunStepResult StartWatcher(UniqueHandle* phWatcher);

  // Held from OnInit to the end of the run, so that neither a STOP nor the
  // watcher depends on reopening a name that another process can take, deny or
  // keep signalled. The stop event has no name: nobody else can reset it.
  UniqueHandle m_hStopEvent;
  UniqueHandle m_hCloseEvent;
  UniqueHandle m_hExitEvent;
  // Where the run is, for OnStop on the control handler's thread: a STOP may
  // come before OnInit has made the attributes (it is then kept for OnInit),
  // while they are in use, or after Run has released them.
  enum class RunPhase { kNotStarted, kAttributesReady, kAttributesReleased };
  SRWLOCK m_srwRunPhase;
  RunPhase m_eRunPhase;
  bool m_bStopBeforeInit;
};

// Loads orvocore.dll from the product's root directory into *phCore. On
// failure *phCore is empty and the result holds the load's Windows error, or
// kExitNoRootDirectory, or kExitCoreNotLoaded for a load that failed without one.
[[nodiscard]] RunStepResult LoadOrvocoreDll(UniqueModule* phCore);
