#pragma once
// COrvoSvc: the agent server service. It runs the core library orvocore.dll
// from start-up to clean-up, with the closure watcher deciding when a run ends.
#include <windows.h>

#include "ntservc.h"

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

class COrvoSvc : public CNTService {
 public:
  explicit COrvoSvc(const char* pszName);
  ~COrvoSvc() override;

  void Run() override;
  BOOL OnInit() override;
  void OnStop() override;
  BOOL OnUserControl(DWORD dwOpcode) override;
  // What operators see (orvosvc_operation.cpp): the description -install
  // gives and the is-running event that -status looks for.
  void GetServiceDescription(wchar_t* pwszDescription, size_t cchDescription) override;
  BOOL GetIsRunningEventName(char* pszName, size_t cbName) override;
  void SaveStatus();

  SECURITY_ATTRIBUTES m_saEveryone;
  PSID m_pEveryoneSid;
  PACL m_pEveryoneAcl;
  PSECURITY_DESCRIPTOR m_pEveryoneSd;
  DWORD m_dwCurrentStatus;

 private:
  // Signals the close event and waits for the watcher; false when the close
  // event could not be named or opened and the watcher was left running.
  bool SignalCloseAndWait(HANDLE hWatcher, char* pszName, char* pszVersioned, char* pszMessage);
  void ReleaseEveryone();

  // The close event, held from OnInit to the end of Run, so that a STOP (or the
  // run's own close signal) sent before the watcher has made its handle is kept
  // by the event rather than lost with the signaller's handle.
  HANDLE m_hCloseEvent;
  // Where the run is, for OnStop on the control handler's thread: a STOP may
  // come before OnInit has made the attributes (it is then kept for OnInit),
  // while they are in use, or after Run has released them.
  enum class RunPhase { kNotStarted, kAttributesReady, kAttributesReleased };
  SRWLOCK m_srwRunPhase;
  RunPhase m_eRunPhase;
  bool m_bStopBeforeInit;
};

// Loads orvocore.dll from the product's root directory. Gives null on failure,
// with the load's Windows error as the last error, or 0 when the root directory
// is not known.
HMODULE LoadOrvocoreDll();
