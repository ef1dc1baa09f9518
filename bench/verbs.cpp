// Verb figures: orvosrvc -install, -start, -stop, -uninstall as a user runs
// them, beside a Wine process that does nothing and one that loads the DLLs.
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "orvobench.h"
#include "poll.h"

namespace bench {

void VerbFigures(const Options& o, const Scm& scm, const Installation& inst, ServiceJanitor& janitor,
                 Report& report) {
  Progress("the verbs -install -start -stop -uninstall");
  janitor.Add(inst.ServiceName());
  const std::wstring self = ExePath();
  std::vector<double> noop, load, install, start, stop, uninstall;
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
    verb(L"-start", start);
    verb(L"-stop", stop);
    verb(L"-uninstall", uninstall);
    // Marked for deletion until the SCM lets go; a new -install would get 1072.
    if (!orvotest::PollUntil([&] { return !scm.Exists(inst.ServiceName()); })) {
      Fail("the service stayed after -uninstall", ERROR_SERVICE_MARKED_FOR_DELETE);
    }
  }
  report.Section("3. Verbs: wall time of the process, from CreateProcessW to its end");
  report.Add("verb.install", "ms", install);
  report.Add("verb.start", "ms", start, GoalKind::kNone, 0, "first re-query after >= 1 s by design");
  report.Add("verb.stop", "ms", stop, GoalKind::kNone, 0, "polls every 50 ms by design");
  report.Add("verb.uninstall", "ms", uninstall);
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
