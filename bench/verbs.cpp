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

  // Each verb's times with its output to a pipe that this process reads, as a
  // script reads it, and (every other round) to NUL.
  struct Times {
    std::vector<double> start, status, stop;
  };
  struct Client {
    explicit Client(const char* name) : what(name) {}
    const char* what;
    Times pipe, nul;
    Times& To(Output output) { return output == Output::kPipe ? pipe : nul; }
  };
  Client verb("orvosrvc");
  Client floor("minimal client");
  std::vector<double> noop, load, install, uninstall, query, startDirect, stopDirect;

  auto run = [](const std::wstring& exe, const std::wstring& arg, const std::string& what,
                Output output = Output::kNul) {
    const ProcessRun r = RunProcess(exe, arg, output);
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
  auto runWith = [&](Client& c, Client& other, bool withScQuery, Output output) {
    const bool isVerb = &c == &verb;
    Pause(o.restMs);
    c.To(output).start.push_back(isVerb ? run(inst.Exe(), L"-start", "orvosrvc -start", output)
                                        : run(minimal, L"start " + quotedName, "minclient start", output));
    expectState(SERVICE_RUNNING, c.what);
    Pause(o.settleMs);
    for (Client* asking : {&c, &other}) {
      asking->To(output).status.push_back(asking == &verb
                                              ? run(inst.Exe(), L"-status", "orvosrvc -status", output)
                                              : run(minimal, L"status " + quotedName, "minclient status", output));
    }
    if (withScQuery) query.push_back(run(sc, L"query " + quotedName, "sc query"));
    c.To(output).stop.push_back(isVerb ? run(inst.Exe(), L"-stop", "orvosrvc -stop", output)
                                       : run(minimal, L"stop " + quotedName, "minclient stop", output));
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
    // Who goes first turns each round, so that neither always meets a fresh
    // process; the output goes to a pipe two rounds of four, to NUL the others.
    Client& first = i % 2 == 0 ? verb : floor;
    Client& second = i % 2 == 0 ? floor : verb;
    const Output output = (i / 2) % 2 == 0 ? Output::kPipe : Output::kNul;
    runWith(first, second, true, output);
    runWith(second, first, false, output);
    uninstall.push_back(run(inst.Exe(), L"-uninstall", "orvosrvc -uninstall"));
    // Marked for deletion until the SCM lets go; a new -install would get 1072.
    if (!orvotest::PollUntil([&] { return !scm.Exists(inst.ServiceName()); })) {
      Fail("the service stayed after -uninstall", ERROR_SERVICE_MARKED_FOR_DELETE);
    }
  }
  report.Section("3. Verbs: wall time of the process, from CreateProcessW to its end; " + std::to_string(o.verbRounds) +
                 " rounds, ratios round by round");
  for (const Output output : {Output::kPipe, Output::kNul}) {
    const bool bPipe = output == Output::kPipe;
    const std::string to = bPipe ? "" : " to NUL";
    const std::string how = bPipe ? ", output to a pipe read to its end" : ", output to NUL";
    const Times& v = verb.To(output);
    const Times& m = floor.To(output);
    report.Add("verb.start" + to, "ms", v.start, GoalKind::kNone, 0, "orvosrvc -start" + how);
    report.Add("verb.status" + to, "ms", v.status, GoalKind::kNone, 0,
               "orvosrvc -status, while the service runs" + how);
    report.Add("verb.stop" + to, "ms", v.stop, GoalKind::kNone, 0, "orvosrvc -stop" + how);
    report.Add("minimal.start" + to, "ms", m.start, GoalKind::kNone, 0,
               "one connection, StartServiceW, RUNNING by notification" + how);
    report.Add("minimal.status" + to, "ms", m.status, GoalKind::kNone, 0,
               "one connection, one query, one line printed" + how);
    report.Add("minimal.stop" + to, "ms", m.stop, GoalKind::kNone, 0,
               "one connection, ControlService STOP, STOPPED by notification" + how);
    report.Add("verb.ratio -start/minimal" + to, "x", Ratios(v.start, m.start), GoalKind::kAtMost, 1.05);
    report.Add("verb.ratio -status/minimal" + to, "x", Ratios(v.status, m.status), GoalKind::kAtMost, 1.15);
    report.Add("verb.ratio -stop/minimal" + to, "x", Ratios(v.stop, m.stop), GoalKind::kAtMost, 1.10);
  }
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
