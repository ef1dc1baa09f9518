// Verb figures: orvosrvc -start, -status and -stop as a user runs them, each
// beside the minimal client that does the same (bench/minclient.exe: one SCM
// connection, the one call, the state from the SCM's notification), in turn
// round by round; -install and -uninstall; the SCM's own start and stop of the
// service, sc query, a Wine process that does nothing and one that loads the DLLs.
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "orvobench.h"
#include "poll.h"

namespace bench {

void VerbFigures(const Options& o, const Scm& scm, const Installation& inst, ServiceJanitor& janitor, Report& report) {
  Progress("the verbs -start -status -stop beside the minimal client, -install -uninstall, sc query");
  janitor.Add(inst.ServiceName());
  const std::wstring self = ExePath();
  const std::wstring minimal = Join(FolderOf(self), L"minclient.exe");
  if (!FileExists(minimal)) Fail("no " + Utf8(minimal), ERROR_FILE_NOT_FOUND);
  const std::wstring sc = L"C:\\windows\\system32\\sc.exe";
  const std::wstring quotedName = L"\"" + inst.ServiceName() + L"\"";

  struct Client {
    explicit Client(const char* name) : what(name) {}
    const char* what;
    std::vector<double> start, status, stop;
  };
  Client verb("orvosrvc");
  Client floor("minimal client");
  std::vector<double> noop, load, install, uninstall, query, startDirect, stopDirect;

  auto run = [](const std::wstring& exe, const std::wstring& arg, const std::string& what) {
    const ProcessRun r = RunProcess(exe, arg);
    if (r.exitCode != 0) Fail(what + " gave " + std::to_string(r.exitCode), r.exitCode);
    return r.wallMs;
  };
  auto expectState = [&](DWORD state, const char* after) {
    const UniqueScHandle service = scm.Open(inst.ServiceName(), SERVICE_QUERY_STATUS);
    const SERVICE_STATUS_PROCESS status = scm.Query(service.get());
    if (status.dwCurrentState != state) {
      Fail(std::string("the service was not ") + (state == SERVICE_RUNNING ? "running" : "stopped") + " after " +
           after);
    }
  };
  // One client's start, the status asked by both (this one first), and its stop.
  auto runWith = [&](Client& c, Client& other, bool withScQuery) {
    const bool isVerb = &c == &verb;
    Pause(o.restMs);
    c.start.push_back(isVerb ? run(inst.Exe(), L"-start", "orvosrvc -start")
                             : run(minimal, L"start " + quotedName, "minclient start"));
    expectState(SERVICE_RUNNING, c.what);
    Pause(o.settleMs);
    for (Client* asking : {&c, &other}) {
      asking->status.push_back(asking == &verb ? run(inst.Exe(), L"-status", "orvosrvc -status")
                                               : run(minimal, L"status " + quotedName, "minclient status"));
    }
    if (withScQuery) query.push_back(run(sc, L"query " + quotedName, "sc query"));
    c.stop.push_back(isVerb ? run(inst.Exe(), L"-stop", "orvosrvc -stop")
                            : run(minimal, L"stop " + quotedName, "minclient stop"));
    expectState(SERVICE_STOPPED, c.what);
  };

  for (int i = 0; i < o.verbRounds; ++i) {
    ThrowIfCancelled();
    // The cost of any Wine process, for scale.
    noop.push_back(run(self, L"--noop", "orvobench --noop"));
    load.push_back(run(self, L"--load \"" + inst.dir + L"\"", "orvobench --load"));
    install.push_back(run(inst.Exe(), L"-install", "orvosrvc -install"));
    {
      // The same service started and stopped through the SCM from this process.
      const UniqueScHandle service = scm.Open(inst.ServiceName());
      Pause(o.restMs);
      const double t0 = NowMs();
      scm.Start(service.get(), inst.ServiceName());
      scm.WaitFor(service.get(), inst.ServiceName(), SERVICE_RUNNING, 1);
      startDirect.push_back(NowMs() - t0);
      Pause(o.settleMs);
      SERVICE_STATUS stopStatus = {};
      const double t1 = NowMs();
      if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &stopStatus)) {
        Fail("ControlService STOP " + Utf8(inst.ServiceName()), GetLastError());
      }
      scm.WaitFor(service.get(), inst.ServiceName(), SERVICE_STOPPED, 1);
      stopDirect.push_back(NowMs() - t1);
    }
    // Who goes first turns each round, so that neither always meets a fresh process.
    Client& first = i % 2 == 0 ? verb : floor;
    Client& second = i % 2 == 0 ? floor : verb;
    runWith(first, second, true);
    runWith(second, first, false);
    uninstall.push_back(run(inst.Exe(), L"-uninstall", "orvosrvc -uninstall"));
    // Marked for deletion until the SCM lets go; a new -install would get 1072.
    if (!orvotest::PollUntil([&] { return !scm.Exists(inst.ServiceName()); })) {
      Fail("the service stayed after -uninstall", ERROR_SERVICE_MARKED_FOR_DELETE);
    }
  }
  report.Section("3. Verbs: wall time of the process, from CreateProcessW to its end; " + std::to_string(o.verbRounds) +
                 " rounds, ratios round by round");
  report.Add("verb.start", "ms", verb.start, GoalKind::kNone, 0, "orvosrvc -start");
  report.Add("verb.status", "ms", verb.status, GoalKind::kNone, 0, "orvosrvc -status, while the service runs");
  report.Add("verb.stop", "ms", verb.stop, GoalKind::kNone, 0, "orvosrvc -stop");
  report.Add("minimal.start", "ms", floor.start, GoalKind::kNone, 0,
             "one connection, StartServiceW, RUNNING by notification");
  report.Add("minimal.status", "ms", floor.status, GoalKind::kNone, 0, "one connection, one query, one line printed");
  report.Add("minimal.stop", "ms", floor.stop, GoalKind::kNone, 0,
             "one connection, ControlService STOP, STOPPED by notification");
  report.Add("verb.ratio -start/minimal", "x", Ratios(verb.start, floor.start), GoalKind::kAtMost, 1.10);
  report.Add("verb.ratio -status/minimal", "x", Ratios(verb.status, floor.status), GoalKind::kAtMost, 1.25);
  report.Add("verb.ratio -stop/minimal", "x", Ratios(verb.stop, floor.stop), GoalKind::kAtMost, 1.10);
  report.Add("verb.install", "ms", install, GoalKind::kNone, 0, "orvosrvc -install");
  report.Add("verb.uninstall", "ms", uninstall, GoalKind::kNone, 0, "orvosrvc -uninstall");
  report.Add("scm.start to RUNNING", "ms", startDirect, GoalKind::kNone, 0,
             "the same service: StartServiceW to RUNNING seen (1 ms polls), from this process");
  report.Add("scm.stop to STOPPED", "ms", stopDirect, GoalKind::kNone, 0,
             "the same service: ControlService STOP to STOPPED seen (1 ms polls), from this process");
  report.Add("sc query", "ms", query, GoalKind::kNone, 0, "sc.exe query of the running service");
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
