// orvobench: what the agent server host costs, next to the floor of each cost.
// Pairs that form a ratio are measured side by side in one run, A and B in turn,
// because absolute times drift. Every service it creates is removed at the end,
// also on failure; leftovers of an interrupted run are swept at the next start.
//
// Usage: orvobench [--quick] [--results FILE] [--markdown FILE] [--describe TEXT] [--dist DIR] [--work DIR]
//                  [--keep-work] [--only start-stop|verbs|cycles]
//        orvobench --cleanup     only remove services left by an earlier run
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "orvobench.h"

namespace bench {

// GetModuleFileNameW cuts a path that does not fit and returns the full buffer size, so only a
// result below the size proves the path is whole. A path of 1500 characters fails at 1024 and is
// read again at 2048.
std::wstring ExePath() {
  std::vector<wchar_t> path(1024);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) Fail("GetModuleFileNameW", GetLastError());
    if (n < path.size()) return std::wstring(path.data(), n);
    path.resize(path.size() * 2);
  }
}

// Goes to stderr, so that stdout carries the report alone, and is flushed so the line shows before
// a long measurement starts.
void Progress(const char* text) {
  fprintf(stderr, "orvobench: %s\n", text);
  fflush(stderr);
}

// Pairs go by index up to the shorter list. A pair whose b is zero or less is dropped, so the
// result can be shorter than its inputs and its indexes need not be round numbers: {10, 12, 9}
// over {5, 0, 3} gives {2, 3}.
std::vector<double> Ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (b[i] > 0) out.push_back(a[i] / b[i]);
  }
  return out;
}

}  // namespace bench

using namespace bench;

namespace {

// Sweep finds leftovers by these three prefixes alone; a service created under a name outside them
// would stay behind after an interrupted run.
constexpr wchar_t kProductPrefix[] = L"Agent Server_orvobench";
constexpr wchar_t kBarePrefix[] = L"OrvoBenchBare_";
constexpr wchar_t kProtocolPrefix[] = L"OrvoBenchProto_";

void PrintUsage() {
  fprintf(stderr,
          "usage: orvobench [--quick] [--results FILE] [--markdown FILE] [--describe TEXT] [--dist DIR] [--work DIR]\n"
          "                 [--keep-work] [--only start-stop|verbs|cycles]\n"
          "       orvobench --cleanup\n");
}

bool ParseArgs(int argc, wchar_t** argv, Options* o) {
  const std::wstring here = FolderOf(ExePath());
  o->dist = Join(FolderOf(here), L"dist");
  o->work = Join(here, L"work");
  o->results = Join(here, L"results.jsonl");
  for (int i = 1; i < argc; ++i) {
    const std::wstring arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == L"--quick") {
      o->quick = true;
    } else if (arg == L"--keep-work") {
      o->keepWork = true;
    } else if (arg == L"--cleanup") {
      o->cleanupOnly = true;
    } else if (arg == L"--results" && hasValue) {
      o->results = argv[++i];
    } else if (arg == L"--markdown" && hasValue) {
      o->markdown = argv[++i];
    } else if (arg == L"--describe" && hasValue) {
      o->describe = Utf8(argv[++i]);
    } else if (arg == L"--dist" && hasValue) {
      o->dist = argv[++i];
    } else if (arg == L"--work" && hasValue) {
      o->work = argv[++i];
    } else if (arg == L"--only" && hasValue &&
               (wcscmp(argv[i + 1], L"start-stop") == 0 || wcscmp(argv[i + 1], L"verbs") == 0 ||
                wcscmp(argv[i + 1], L"cycles") == 0)) {
      o->only = argv[++i];
    } else {
      PrintUsage();
      return false;
    }
  }
  if (!o->only.empty() && !o->markdown.empty()) {
    PrintUsage();  // the README's tables are made from a whole run only
    return false;
  }
  if (o->quick) {
    o->cycles = 12;
    o->cycleRounds = 40;
    o->cycleWindow = 20;
    o->verbRounds = 3;
    o->idleWindows = 1;
    o->idleWindowMs = 3000;
    o->controls = 200;
    o->traceReps = 3;
    o->traceRecords = 6000;
  }
  return true;
}

// Windows calls this on a thread of its own, so it does no more than set a flag. For Ctrl+C and
// Ctrl+Break, TRUE keeps the default handler from ending the process at once, which would skip the
// removal of the services.
BOOL WINAPI OnConsoleControl(DWORD type) {
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT) {
    g_cancel.store(true);
    return TRUE;
  }
  return FALSE;
}

// Process id and tick count in hex keep the names of one run apart from another's: id 0x1a4 at
// tick 0x5f00 gives orvobench1a45f00.
std::string Label() {
  char text[48];
  _snprintf(text, sizeof(text) - 1, "orvobench%lux%lx", GetCurrentProcessId(), GetTickCount());
  // _snprintf writes no terminator when the text fills the space it was given.
  text[sizeof(text) - 1] = '\0';
  return text;
}

// ---- The run ------------------------------------------------------------------------

void Sweep(const Scm& scm) {
  for (const std::wstring& name : scm.Find({kProductPrefix, kBarePrefix, kProtocolPrefix})) {
    fprintf(stderr, "orvobench: removing %s, left by an earlier run\n", Utf8(name).c_str());
    // A service that cannot be removed is reported and passed over; the run goes on, since its own
    // names are new.
    if (!scm.Remove(name)) fprintf(stderr, "orvobench: could not remove %s\n", Utf8(name).c_str());
  }
}

int Run(const Options& o) {
  Scm scm;
  Sweep(scm);
  if (o.cleanupOnly) return 0;

  const std::string label = Label();
  RemoveTree(o.work);
  MakeDirs(o.work);

  Report report;
  bool failed = false;
  {
    ServiceJanitor janitor(scm);
    try {
      // The product's service, installed as a user would, and once more with tracing off.
      const Installation inst = MakeInstallation(o.dist, o.work, label + "a");
      const Installation untraced = MakeInstallation(o.dist, o.work, label + "q", "[Log]\r\nLevels=0\r\n");
      for (const Installation* installation : {&inst, &untraced}) {
        janitor.Add(installation->ServiceName());
        const ProcessRun install = RunProcess(installation->Exe(), L"-install");
        if (install.exitCode != 0) {
          Fail("orvosrvc -install gave " + std::to_string(install.exitCode), install.exitCode);
        }
      }

      // The floors, registered the same way but started on demand.
      auto floorService = [&](const wchar_t* exe, const wchar_t* prefix) {
        const std::wstring dir = Join(o.work, exe);
        MakeDirs(dir);
        const std::wstring to = Join(dir, exe);
        const std::wstring from = Join(FolderOf(ExePath()), exe);
        if (!CopyFileW(from.c_str(), to.c_str(), FALSE)) Fail("cannot copy " + Utf8(from), GetLastError());
        const std::wstring name = std::wstring(prefix) + Wide(label);
        janitor.Add(name);
        scm.Create(name, L"\"" + to + L"\" " + name);
        return name;
      };

      // The companion floor runs from installations of its own, named as the host names them.
      auto companionService = [&](const std::string& version, const std::string& extraIni) {
        const Installation floorInst = MakeInstallation(o.dist, o.work, version, extraIni);
        const std::wstring to = Join(floorInst.dir, L"compsvc.exe");
        const std::wstring from = Join(FolderOf(ExePath()), L"compsvc.exe");
        if (!CopyFileW(from.c_str(), to.c_str(), FALSE)) Fail("cannot copy " + Utf8(from), GetLastError());
        janitor.Add(floorInst.ServiceName());
        scm.Create(floorInst.ServiceName(), L"\"" + to + L"\"");
        return floorInst;
      };

      Targets targets;
      targets.product.name = inst.ServiceName();
      targets.untraced.name = untraced.ServiceName();
      const Installation companionInst = companionService(label + "c", "");
      targets.companion.name = companionInst.ServiceName();
      targets.companionUntraced.name = companionService(label + "cq", "[Log]\r\nLevels=0\r\n").ServiceName();
      targets.protocol.name = floorService(L"protosvc.exe", kProtocolPrefix);
      targets.bare.name = floorService(L"baresvc.exe", kBarePrefix);
      for (Target* target : targets.All()) target->service = scm.Open(target->name);

      // lumkit.dll of the installation, writing to the benchmark's own files.
      const std::wstring traceDir = Join(o.work, L"trace");
      MakeDirs(traceDir);
      const double beforeLumkit = SelfPrivateBytes();
      const Lumkit lumkit = LoadLumkit(inst);
      const double lumkitBytes = SelfPrivateBytes() - beforeLumkit;
      UseLog(lumkit, Join(traceDir, L"parking.log"));
      CoreCost core = MeasureCore(inst);
      MeasureMemoryParts(inst, lumkitBytes, &core);

      if (o.only.empty() || o.only == L"start-stop") StartStopFigures(o, scm, inst, targets, report);
      if (o.only.empty() || o.only == L"verbs") {
        VerbFigures(o, scm, MakeInstallation(o.dist, o.work, label + "v"), janitor, report);
      }
      if (o.only.empty()) FootprintFigures(IdleFigures(o, scm, targets, core, report), core, report);
      if (o.only.empty()) {
        TraceFigures(o, lumkit, traceDir, report);
        SizeFigures(inst, report);
      }
      if (o.only.empty() || o.only == L"cycles") {
        auto logOf = [](const Installation& i) { return Join(Join(i.dir, L"logs"), L"orvosrvc.log"); };
        CycleFigures(o, scm, targets, logOf(inst), logOf(companionInst), report);
      }
      for (Target* target : targets.All()) target->service.reset();
    } catch (const Failure& f) {
      fprintf(stderr, "orvobench: FAILED: %s (error %lu)\n", f.what.c_str(), f.error);
      failed = true;
    }
    if (!janitor.RemoveAll()) failed = true;
  }

  printf("\norvobench %s%s, %s\n\n", o.describe.c_str(), o.quick ? " (--quick)" : "",
         RunningUnderWine() ? "under Wine" : "on Windows");
  report.Print();
  size_t goals = 0;
  for (const Row& row : report.Rows()) goals += row.goal != GoalKind::kNone ? 1 : 0;
  printf("\ngoals: %u met, %u missed\n", static_cast<unsigned>(goals - report.Missed()),
         static_cast<unsigned>(report.Missed()));

  DWORD error = 0;
  if (!report.Rows().empty()) {
    if (report.AppendJsonLines(o.results, o.describe, o.quick, &error)) {
      printf("results appended to %s\n", Utf8(o.results).c_str());
    } else {
      fprintf(stderr, "orvobench: cannot append to %s (error %lu)\n", Utf8(o.results).c_str(), error);
      failed = true;
    }
  }
  if (!failed && !o.markdown.empty()) {
    try {
      WriteReadmeTables(report, o);
      printf("README tables written to %s\n", Utf8(o.markdown).c_str());
    } catch (const Failure& f) {
      fprintf(stderr, "orvobench: FAILED: %s (error %lu)\n", f.what.c_str(), f.error);
      failed = true;
    }
  }
  if (!o.keepWork) RemoveTree(o.work);
  return failed ? 1 : 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Child modes of the verb figures: a process that does nothing, and one that
  // only loads the companion DLLs.
  if (argc == 2 && wcscmp(argv[1], L"--noop") == 0) return 0;
  // Both child modes are settled before ParseArgs, which does not know them and would answer with
  // the usage text.
  if (argc == 3 && wcscmp(argv[1], L"--load") == 0) return LoadCompanions(argv[2]);
  Options options;
  // Bad arguments give a code of their own, apart from the 1 of a failed run.
  if (!ParseArgs(argc, argv, &options)) return ERROR_INVALID_PARAMETER;
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  try {
    return Run(options);
  } catch (const Failure& f) {
    fprintf(stderr, "orvobench: FAILED: %s (error %lu)\n", f.what.c_str(), f.error);
    return 1;
  }
}
