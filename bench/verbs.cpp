// Verb figures: orvosrvc -install, -start, -status, -stop, -uninstall as a user
// runs them, beside the SCM calls they wait for, sc query, a Wine process that
// does nothing and one that loads the DLLs.
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "orvobench.h"
#include "poll.h"

namespace bench {

void VerbFigures(const Options& o, const Scm& scm, const Installation& inst, ServiceJanitor& janitor, Report& report) {
  Progress("the verbs -install -start -status -stop -uninstall, beside the SCM's own calls and sc query");
  janitor.Add(inst.ServiceName());
  const std::wstring self = ExePath();
  const std::wstring sc = L"C:\\windows\\system32\\sc.exe";
  std::vector<double> noop, load, install, start, status, query, stop, uninstall, startDirect, stopDirect;
  auto verb = [&](const wchar_t* arg, std::vector<double>& samples) {
    const ProcessRun run = RunProcess(inst.Exe(), arg);
    if (run.exitCode != 0) Fail("orvosrvc " + Utf8(arg) + " gave " + std::to_string(run.exitCode), run.exitCode);
    samples.push_back(run.wallMs);
  };
  for (int i = 0; i < o.verbRounds; ++i) {
    // The cost of any Wine process, for scale.
    const ProcessRun idle = RunProcess(self, L"--noop");
    if (idle.exitCode != 0) Fail("orvobench --noop gave " + std::to_string(idle.exitCode), idle.exitCode);
    noop.push_back(idle.wallMs);
    const ProcessRun loader = RunProcess(self, L"--load \"" + inst.dir + L"\"");
    if (loader.exitCode != 0) Fail("orvobench --load gave " + std::to_string(loader.exitCode), loader.exitCode);
    load.push_back(loader.wallMs);
    verb(L"-install", install);
    {
      // The same service started and stopped through the SCM directly: what -start and -stop wait for.
      const UniqueScHandle service = scm.Open(inst.ServiceName());
      const double t0 = NowMs();
      scm.Start(service.get(), inst.ServiceName());
      scm.WaitFor(service.get(), inst.ServiceName(), SERVICE_RUNNING, 1);
      startDirect.push_back(NowMs() - t0);
      SERVICE_STATUS stopStatus = {};
      const double t1 = NowMs();
      if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &stopStatus)) {
        Fail("ControlService STOP " + Utf8(inst.ServiceName()), GetLastError());
      }
      scm.WaitFor(service.get(), inst.ServiceName(), SERVICE_STOPPED, 1);
      stopDirect.push_back(NowMs() - t1);
    }
    verb(L"-start", start);
    verb(L"-status", status);
    const ProcessRun scQuery = RunProcess(sc, L"query \"" + inst.ServiceName() + L"\"");
    if (scQuery.exitCode != 0) Fail("sc query gave " + std::to_string(scQuery.exitCode), scQuery.exitCode);
    query.push_back(scQuery.wallMs);
    verb(L"-stop", stop);
    verb(L"-uninstall", uninstall);
    // Marked for deletion until the SCM lets go; a new -install would get 1072.
    if (!orvotest::PollUntil([&] { return !scm.Exists(inst.ServiceName()); })) {
      Fail("the service stayed after -uninstall", ERROR_SERVICE_MARKED_FOR_DELETE);
    }
  }
  report.Section("3. Verbs: wall time of the process, from CreateProcessW to its end; ratios round by round");
  report.Add("verb.install", "ms", install, GoalKind::kNone, 0, "orvosrvc -install");
  report.Add("verb.start", "ms", start, GoalKind::kNone, 0, "orvosrvc -start");
  report.Add("verb.status", "ms", status, GoalKind::kNone, 0, "orvosrvc -status, while the service runs");
  report.Add("verb.stop", "ms", stop, GoalKind::kNone, 0, "orvosrvc -stop");
  report.Add("verb.uninstall", "ms", uninstall, GoalKind::kNone, 0, "orvosrvc -uninstall");
  report.Add("scm.start to RUNNING", "ms", startDirect, GoalKind::kNone, 0,
             "the same service: StartServiceW to RUNNING seen (1 ms polls)");
  report.Add("scm.stop to STOPPED", "ms", stopDirect, GoalKind::kNone, 0,
             "the same service: ControlService STOP to STOPPED seen (1 ms polls)");
  report.Add("sc query", "ms", query, GoalKind::kNone, 0, "sc.exe query of the running service");
  report.Add("verb.ratio -start/scm start", "x", Ratios(start, startDirect), GoalKind::kAtMost, 1.5);
  report.Add("verb.ratio -stop/scm stop", "x", Ratios(stop, stopDirect));
  report.Add("verb.ratio -status/sc query", "x", Ratios(status, query), GoalKind::kAtMost, 1.5);
  report.Add("process.noop", "ms", noop, GoalKind::kNone, 0, "a Wine process that does nothing");
  report.Add("process.load companions", "ms", load, GoalKind::kNone, 0,
             "the same process loading lumkit, pradel, orvomisc");
}

// The companion DLLs that orvosrvc.exe imports, loaded from an installation:
// what they add to any start of the program.
int LoadCompanions(const std::wstring& dir) {
  std::vector<UniqueModule> modules;
  for (const wchar_t* name : {L"lumkit.dll", L"pradel.dll", L"orvomisc.dll"}) {
    const std::wstring path = Join(dir, name);
    UniqueModule module(LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
    if (!module) return static_cast<int>(GetLastError());
    modules.push_back(std::move(module));
  }
  return 0;
}

}  // namespace bench
