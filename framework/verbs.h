#pragma once
// The console verbs of the service's program (the rows of kVerbs), on a small
// view of the service they serve: its name and the two things of its own that
// a verb shows or registers. CNTService's verb members are thin calls of these.
#include <windows.h>

#include <stdio.h>

#include "event_log.h"
#include "step_result.h"

struct VerbConnection;

// A verb's failure line and -status tell a run's Windows exit code by the
// service's own account of it (RunErrorAccount).
class VerbHost : public RunErrorAccount {
 public:
  virtual const char* VerbServiceName() const = 0;
  // The description -install gives the service; empty for none.
  virtual void VerbServiceDescription(wchar_t* pwszDescription, size_t cchDescription) = 0;
  // The kernel object whose existence tells that the service runs; false for none.
  [[nodiscard]] virtual bool VerbIsRunningEventName(char* pszName, size_t cbName) = 0;
  // -install succeeded (also for a service installed already): the service's
  // own step after it.
  virtual void VerbInstalled() = 0;

 protected:
  ~VerbHost() = default;
};

// See CNTService::ParseStandardArgs: 1 when argv[1] is a verb (carried out),
// else 0; *pdwExitCode, when given, receives the verb's outcome. The process
// ends after a verb: -start, -stop and -status leave their SCM handles to
// that end, which closes them.
[[nodiscard]] int RunCommandLineVerb(VerbHost& host, int argc, char** argv, DWORD* pdwExitCode);
// Before the process's first trace record: a verb that writes its records only
// when it fails (-status) has them held from the start.
void HoldTraceRecordsForVerb(int argc, char** argv);
// The verbs, one line each.
void PrintVerbUsage(const char* pszServiceName, FILE* pStream);

// The verbs' steps, on the verb's one connection (see CNTService::IsInstalled
// and the three after it).
[[nodiscard]] StepResult IsServiceInstalled(const VerbConnection& connection);
[[nodiscard]] StepResult InstallService(VerbHost& host, VerbConnection& connection);
[[nodiscard]] StepResult CompleteServiceInstall(VerbHost& host, const VerbConnection& connection);
[[nodiscard]] StepResult UninstallService(const VerbConnection& connection);
