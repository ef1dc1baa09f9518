// orvobench: what the agent server host costs, next to the floor of each cost.
// Pairs that form a ratio are measured side by side in one run, A and B in turn,
// because absolute times drift. Every service it creates is removed at the end,
// also on failure; leftovers of an interrupted run are swept at the next start.
//
// Usage: orvobench [--quick] [--results FILE] [--describe TEXT] [--dist DIR] [--work DIR] [--keep-work]
//        orvobench --cleanup     only remove services left by an earlier run
#include <windows.h>

#include <process.h>
#include <psapi.h>
#include <stdio.h>
#include <tlhelp32.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "log_lock.h"
#include "lumkit.h"
#include "orvocore.h"
#include "proc_address.h"

using namespace bench;

namespace {

constexpr wchar_t kProductPrefix[] = L"Agent Server_orvobench";
constexpr wchar_t kBarePrefix[] = L"OrvoBenchBare_";
constexpr double kMiB = 1024.0 * 1024.0;

struct Options {
  bool quick = false;
  bool cleanupOnly = false;
  bool keepWork = false;  // the installations and their trace logs stay, for a look afterwards
  std::wstring results;
  std::wstring dist;
  std::wstring work;
  std::string describe = "unknown";

  int cycles = 30;          // start/stop pairs
  int verbRounds = 8;       // -install -start -stop -uninstall
  int idleWindows = 3;      // idle CPU windows
  DWORD idleWindowMs = 10000;
  int controls = 1000;      // user controls 128
  int traceReps = 7;        // trace runs of each kind
  unsigned traceRecords = 30000;  // records a trace run (split over the threads)
  DWORD settleMs = 300;     // a running service's time to finish its start-up before STOP
};

std::wstring ExePath() {
  std::vector<wchar_t> path(1024);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) Fail("GetModuleFileNameW", GetLastError());
    if (n < path.size()) return std::wstring(path.data(), n);
    path.resize(path.size() * 2);
  }
}

void PrintUsage() {
  fprintf(stderr,
          "usage: orvobench [--quick] [--results FILE] [--describe TEXT] [--dist DIR] [--work DIR] [--keep-work]\n"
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
    } else if (arg == L"--describe" && hasValue) {
      o->describe = Utf8(argv[++i]);
    } else if (arg == L"--dist" && hasValue) {
      o->dist = argv[++i];
    } else if (arg == L"--work" && hasValue) {
      o->work = argv[++i];
    } else {
      PrintUsage();
      return false;
    }
  }
  if (o->quick) {
    o->cycles = 6;
    o->verbRounds = 3;
    o->idleWindows = 1;
    o->idleWindowMs = 3000;
    o->controls = 200;
    o->traceReps = 3;
    o->traceRecords = 6000;
  }
  return true;
}

BOOL WINAPI OnConsoleControl(DWORD type) {
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT) {
    g_cancel.store(true);
    return TRUE;
  }
  return FALSE;
}

std::string Label() {
  char text[48];
  _snprintf(text, sizeof(text) - 1, "orvobench%lux%lx", GetCurrentProcessId(), GetTickCount());
  text[sizeof(text) - 1] = '\0';
  return text;
}

void Progress(const char* text) {
  fprintf(stderr, "orvobench: %s\n", text);
  fflush(stderr);
}

std::vector<double> Ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (b[i] > 0) out.push_back(a[i] / b[i]);
  }
  return out;
}

// ---- 1 and 2: start and stop against the bare service -------------------------

struct Target {
  std::wstring name;
  UniqueScHandle service;
  std::vector<double> startCall, start, stop, exit;
  // Wall-clock times (local, ms) of each kept StartServiceW and STOP, and the
  // process: matched afterwards against the product's own trace records.
  std::vector<double> startClock, stopClock;
  std::vector<DWORD> pids;
};

// Local wall-clock time in ms, the clock of the trace records' time field.
double ClockMs(const SYSTEMTIME& st) {
  FILETIME ft;
  if (!SystemTimeToFileTime(&st, &ft)) return 0;
  ULARGE_INTEGER v;
  v.LowPart = ft.dwLowDateTime;
  v.HighPart = ft.dwHighDateTime;
  return static_cast<double>(v.QuadPart / 10000);
}
double ClockNowMs() {
  SYSTEMTIME st;
  GetLocalTime(&st);
  return ClockMs(st);
}

// One start and one stop. False when the sample is spoilt (the database was
// locked by someone else's start); the service is stopped either way.
bool Cycle(const Scm& scm, Target& t, DWORD settleMs, bool keep) {
  const double clock0 = ClockNowMs();
  const double t0 = NowMs();
  if (!StartServiceW(t.service.get(), 0, nullptr)) {
    const DWORD error = GetLastError();
    if (error != ERROR_SERVICE_DATABASE_LOCKED) Fail("StartServiceW " + Utf8(t.name), error);
    Pause(200);
    return false;
  }
  const double t1 = NowMs();
  const SERVICE_STATUS_PROCESS running = scm.WaitFor(t.service.get(), t.name, SERVICE_RUNNING, 1);
  const double t2 = NowMs();
  UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, running.dwProcessId));
  if (!process) Fail("OpenProcess of " + Utf8(t.name), GetLastError());
  Pause(settleMs);

  SERVICE_STATUS status = {};
  const double clock3 = ClockNowMs();
  const double t3 = NowMs();
  if (!ControlService(t.service.get(), SERVICE_CONTROL_STOP, &status)) {
    Fail("ControlService STOP " + Utf8(t.name), GetLastError());
  }
  const SERVICE_STATUS_PROCESS stopped = scm.WaitFor(t.service.get(), t.name, SERVICE_STOPPED, 1);
  const double t4 = NowMs();
  const DWORD wait = WaitForSingleObject(process.get(), 10000);
  const double t5 = NowMs();
  if (wait != WAIT_OBJECT_0) Fail(Utf8(t.name) + ": the process did not end after STOPPED", wait);
  if (stopped.dwWin32ExitCode != NO_ERROR) {
    Fail(Utf8(t.name) + " stopped with exit code " + std::to_string(stopped.dwWin32ExitCode),
         stopped.dwWin32ExitCode);
  }
  if (keep) {
    t.startClock.push_back(clock0);
    t.stopClock.push_back(clock3);
    t.pids.push_back(running.dwProcessId);
    t.startCall.push_back(t1 - t0);
    t.start.push_back(t2 - t0);
    t.stop.push_back(t4 - t3);
    t.exit.push_back(t5 - t3);
  }
  return true;
}

// Where a start and a stop of the product go, from its own trace records
// (1 ms resolution): each phase between two records, and the records written.
struct Phases {
  std::vector<double> launch, toDispatcher, dispatcher, toRunning, handler, stopWork, records, setStatus;
};

Phases ReadPhases(const std::wstring& logPath, const Target& t) {
  Phases ph;
  const std::string bytes = ReadWholeFile(logPath);
  struct Record {
    double clock;
    std::string function, text;
  };
  std::vector<std::vector<Record>> byCycle(t.pids.size());
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t end = bytes.find('\n', pos);
    if (end == std::string::npos) end = bytes.size();
    const std::string line = bytes.substr(pos, end - pos);
    pos = end + 1;
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
      const size_t tab = line.find('\t', start);
      f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    if (f.size() != 8) continue;
    if (!f[7].empty() && f[7].back() == '\r') f[7].pop_back();
    SYSTEMTIME st = {};
    unsigned y, mo, d, h, mi, se, ms;
    if (sscanf(f[0].c_str(), "%u-%u-%u %u:%u:%u.%u", &y, &mo, &d, &h, &mi, &se, &ms) != 7) continue;
    st.wYear = static_cast<WORD>(y), st.wMonth = static_cast<WORD>(mo), st.wDay = static_cast<WORD>(d);
    st.wHour = static_cast<WORD>(h), st.wMinute = static_cast<WORD>(mi), st.wSecond = static_cast<WORD>(se);
    st.wMilliseconds = static_cast<WORD>(ms);
    const DWORD pid = static_cast<DWORD>(strtoul(f[1].c_str(), nullptr, 10));
    for (size_t c = 0; c < t.pids.size(); ++c) {
      // A pid may come back in a later cycle: the record belongs to the cycle it follows.
      const bool after = ClockMs(st) >= t.startClock[c] - 1;
      const bool before = c + 1 >= t.pids.size() || ClockMs(st) < t.startClock[c + 1] - 1;
      if (t.pids[c] == pid && after && before) byCycle[c].push_back(Record{ClockMs(st), f[5], f[7]});
    }
  }
  for (size_t c = 0; c < byCycle.size(); ++c) {
    const std::vector<Record>& r = byCycle[c];
    auto find = [&](const char* function, const char* text, size_t from) {
      for (size_t i = from; i < r.size(); ++i) {
        if (r[i].function == function && r[i].text == text) return i;
      }
      return r.size();
    };
    const size_t mainEntry = find("main", "Entry", 0);
    const size_t dispatcher = find("CNTService::StartService", "Before calling StartServiceCtrlDispatcher", 0);
    const size_t serviceMain = find("CNTService::ServiceMain", "Entry", 0);
    const size_t pending = find("CNTService::SetStatus", "Exit", serviceMain);
    const size_t running = find("CNTService::SetStatus", "Exit", pending + 1);
    const size_t handler = find("CNTService::Handler", "Entry", running);
    const size_t runExit = find("COrvoSvc::Run", "Exit", handler);
    const size_t stopped = find("CNTService::SetStatus", "Exit", runExit);
    if (stopped >= r.size()) continue;  // not every record found: leave the cycle out
    ph.launch.push_back(r[mainEntry].clock - t.startClock[c]);
    ph.toDispatcher.push_back(r[dispatcher].clock - r[mainEntry].clock);
    ph.dispatcher.push_back(r[serviceMain].clock - r[dispatcher].clock);
    ph.toRunning.push_back(r[running].clock - r[serviceMain].clock);
    ph.handler.push_back(r[handler].clock - t.stopClock[c]);
    ph.stopWork.push_back(r[stopped].clock - r[handler].clock);
    ph.records.push_back(static_cast<double>(r.size()));
    // Each SetStatus: its debugger line and one SetServiceStatus round trip.
    for (size_t i = find("CNTService::SetStatus", "Entry", 0); i < r.size();
         i = find("CNTService::SetStatus", "Entry", i + 1)) {
      const size_t exit = find("CNTService::SetStatus", "Exit", i);
      if (exit < r.size()) ph.setStatus.push_back(r[exit].clock - r[i].clock);
    }
  }
  return ph;
}

void StartStopFigures(const Options& o, const Scm& scm, const Installation& inst, Target& product, Target& bare,
                      Report& report) {
  Progress("start and stop, side by side with the bare service");
  // One cycle each first: the first start reads the files from disk.
  Cycle(scm, product, o.settleMs, false);
  Cycle(scm, bare, o.settleMs, false);
  for (int i = 0; i < o.cycles; ++i) {
    // ABBA: neither side always comes first.
    Target* first = (i % 2 == 0) ? &product : &bare;
    Target* second = (i % 2 == 0) ? &bare : &product;
    // A spoilt pair is run again, so the ratios stay paired.
    for (int tries = 0; tries < 3; ++tries) {
      const size_t before = first->start.size();
      if (!Cycle(scm, *first, o.settleMs, true)) continue;
      if (Cycle(scm, *second, o.settleMs, true)) break;
      first->startCall.resize(before);
      first->start.resize(before);
      first->stop.resize(before);
      first->exit.resize(before);
    }
  }

  report.Section("1. Start: StartServiceW to the first SERVICE_RUNNING seen (polled every 1 ms)");
  report.Add("start.orvosrvc", "ms", product.start);
  report.Add("start.bare", "ms", bare.start);
  report.Add("start.ratio orvosrvc/bare", "x", Ratios(product.start, bare.start), GoalKind::kAtMost, 1.25);
  report.Add("start.call.orvosrvc", "ms", product.startCall, GoalKind::kNone, 0, "StartServiceW returned");
  report.Add("start.call.bare", "ms", bare.startCall, GoalKind::kNone, 0, "StartServiceW returned");
  const Phases ph = ReadPhases(Join(Join(inst.dir, L"logs"), L"orvosrvc.log"), product);
  report.Add("start.orvosrvc phase launch", "ms", ph.launch, GoalKind::kNone, 0, "StartServiceW to main's first record");
  report.Add("start.orvosrvc phase main", "ms", ph.toDispatcher, GoalKind::kNone, 0,
             "main to StartServiceCtrlDispatcherA");
  report.Add("start.orvosrvc phase dispatcher", "ms", ph.dispatcher, GoalKind::kNone, 0,
             "StartServiceCtrlDispatcherA to ServiceMain");
  report.Add("start.orvosrvc phase to RUNNING", "ms", ph.toRunning, GoalKind::kNone, 0,
             "ServiceMain to RUNNING reported");
  report.Section("2. Stop: ControlService STOP to SERVICE_STOPPED");
  report.Add("stop.orvosrvc", "ms", product.stop);
  report.Add("stop.bare", "ms", bare.stop);
  report.Add("stop.ratio orvosrvc/bare", "x", Ratios(product.stop, bare.stop), GoalKind::kAtMost, 1.25);
  report.Add("stop.exit.orvosrvc", "ms", product.exit, GoalKind::kNone, 0, "STOP to the process's end");
  report.Add("stop.exit.bare", "ms", bare.exit, GoalKind::kNone, 0, "STOP to the process's end");
  report.Add("stop.orvosrvc phase to handler", "ms", ph.handler, GoalKind::kNone, 0, "ControlService to Handler's record");
  report.Add("stop.orvosrvc phase handler to STOPPED", "ms", ph.stopWork, GoalKind::kNone, 0,
             "Handler to STOPPED reported");
  report.Add("orvosrvc SetStatus call", "ms", ph.setStatus, GoalKind::kNone, 0,
             "4 a cycle and the handler's own report: 5 SetServiceStatus (bare: 2)");
  report.Add("trace records a start+stop", "count", ph.records, GoalKind::kNone, 0, "in the service process");
}

// ---- 3: the verbs as a user runs them ------------------------------------------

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
    const double since = NowMs();
    while (scm.Exists(inst.ServiceName())) {
      if (NowMs() - since > 30000) Fail("the service stayed after -uninstall", ERROR_SERVICE_MARKED_FOR_DELETE);
      Pause(20);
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

// ---- 4: idle cost of the running service ---------------------------------------

struct Running {
  UniqueHandle process;
  DWORD pid = 0;
};

Running StartAndOpen(const Scm& scm, Target& t) {
  scm.Start(t.service.get(), t.name);
  const SERVICE_STATUS_PROCESS status = scm.WaitFor(t.service.get(), t.name, SERVICE_RUNNING, 5);
  Running r;
  r.pid = status.dwProcessId;
  r.process.reset(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE, FALSE, r.pid));
  if (!r.process) Fail("OpenProcess of " + Utf8(t.name), GetLastError());
  return r;
}

void StopRunning(const Scm& scm, Target& t) {
  SERVICE_STATUS status = {};
  if (!ControlService(t.service.get(), SERVICE_CONTROL_STOP, &status)) {
    Fail("ControlService STOP " + Utf8(t.name), GetLastError());
  }
  scm.WaitFor(t.service.get(), t.name, SERVICE_STOPPED, 5);
}

// Under Wine the per-process calls leave CPU time still and PrivateUsage and the
// handle count at 0; the system process list and PagefileUsage (the same counter
// as PrivateUsage on Windows) carry the real figures.
double CpuMs(const ProcessLook& l, bool wine) { return wine ? l.cpuMsSystemInfo : l.cpuMsGetProcessTimes; }
double Handles(const ProcessLook& l) {
  return l.handlesGetProcessHandleCount != 0 ? l.handlesGetProcessHandleCount : l.handlesSystemInfo;
}
double PrivateBytes(const ProcessLook& l) {
  return static_cast<double>(l.privateUsage != 0 ? l.privateUsage : l.pagefileUsage);
}
double SelfPrivateBytes() {
  PROCESS_MEMORY_COUNTERS_EX memory = {};
  memory.cb = sizeof(memory);
  if (!GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory),
                            sizeof(memory))) {
    Fail("GetProcessMemoryInfo", GetLastError());
  }
  return static_cast<double>(memory.PrivateUsage != 0 ? memory.PrivateUsage : memory.PagefileUsage);
}

// What the core stand-in adds to a process: loaded and started here, next to
// the installation's lumkit.dll that this process already holds.
struct CoreCost {
  double bytes = 0;
  double threads = 0;
  double companionBytes = 0;  // lumkit, pradel, orvomisc loaded
  double threadBytes = 0;     // one more thread that only waits
};

unsigned __stdcall WaitOnly(void* event) {
  WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
  return 0;
}

// The parts of the host's private bytes that are not its code's doing: the
// companion DLLs' images and one waiting thread. Measured in this process.
void MeasureMemoryParts(const Installation& inst, double lumkitBytes, CoreCost* cost) {
  const double before = SelfPrivateBytes();
  std::vector<UniqueModule> modules;
  for (const wchar_t* name : {L"pradel.dll", L"orvomisc.dll"}) {
    const std::wstring path = Join(inst.dir, name);
    modules.emplace_back(LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
    if (!modules.back()) Fail("LoadLibraryExW " + Utf8(path), GetLastError());
  }
  cost->companionBytes = lumkitBytes + SelfPrivateBytes() - before;

  UniqueHandle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!release) Fail("CreateEventW", GetLastError());
  const double beforeThread = SelfPrivateBytes();
  UniqueHandle thread(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, WaitOnly, release.get(), 0, nullptr)));
  if (!thread) Fail("_beginthreadex", GetLastError());
  Pause(100);
  cost->threadBytes = SelfPrivateBytes() - beforeThread;
  SetEvent(release.get());
  WaitForSingleObject(thread.get(), INFINITE);
}
CoreCost MeasureCore(const Installation& inst) {
  auto threadCount = [] {
    UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot) Fail("CreateToolhelp32Snapshot", GetLastError());
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    double n = 0;
    if (Thread32First(snapshot.get(), &entry)) {
      do {
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++n;
        entry.dwSize = sizeof(entry);
      } while (Thread32Next(snapshot.get(), &entry));
    }
    return n;
  };
  CoreCost cost;
  const double before = SelfPrivateBytes();
  const double threadsBefore = threadCount();
  const std::wstring path = Join(inst.dir, L"orvocore.dll");
  UniqueModule core(LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
  if (!core) Fail("LoadLibraryExW " + Utf8(path), GetLastError());
  const auto startUp = GetProcAddressAs<PFN_AGENT_SERVER_CORE_STARTUP>(core.get(), "AgentServerCoreStartUp");
  const auto cleanUp = GetProcAddressAs<PFN_AGENT_SERVER_CORE_CLEANUP>(core.get(), "AgentServerCoreCleanUp");
  if (startUp == nullptr || cleanUp == nullptr) Fail("orvocore.dll exports", GetLastError());
  AGENT_SERVER_STARTUP_OPTIONS options;
  memset(&options, 0, sizeof(options));
  if (!startUp(nullptr, nullptr, options.abBlock, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)) {
    Fail("AgentServerCoreStartUp gave 0");
  }
  Pause(200);
  cost.bytes = SelfPrivateBytes() - before;
  cost.threads = threadCount() - threadsBefore;
  cleanUp();
  return cost;
}

void IdleFigures(const Options& o, const Scm& scm, Target& product, Target& bare, const CoreCost& core,
                 Report& report) {
  Progress("idle cost of the running services");
  const bool wine = RunningUnderWine();
  Running p = StartAndOpen(scm, product);
  Running b = StartAndOpen(scm, bare);
  Pause(2000);  // the core's start-up runs after RUNNING

  const ProcessLook p0 = LookAt(p.process.get(), p.pid);
  const ProcessLook b0 = LookAt(b.process.get(), b.pid);

  std::vector<double> cpuP, cpuB, cpuRawP;
  ProcessLook lastP = p0, lastB = b0;
  for (int i = 0; i < o.idleWindows; ++i) {
    Pause(o.idleWindowMs);
    const ProcessLook nowP = LookAt(p.process.get(), p.pid);
    const ProcessLook nowB = LookAt(b.process.get(), b.pid);
    cpuP.push_back(CpuMs(nowP, wine) - CpuMs(lastP, wine));
    cpuB.push_back(CpuMs(nowB, wine) - CpuMs(lastB, wine));
    cpuRawP.push_back(nowP.cpuMsGetProcessTimes - lastP.cpuMsGetProcessTimes);
    lastP = nowP;
    lastB = nowB;
  }

  // User controls 128, each side in turn; every one reaches the handler.
  std::vector<double> ctlP, ctlB;
  for (int i = 0; i < o.controls; ++i) {
    ThrowIfCancelled();
    SERVICE_STATUS status = {};
    double t0 = NowMs();
    if (!ControlService(product.service.get(), 128, &status)) Fail("ControlService 128", GetLastError());
    ctlP.push_back(NowMs() - t0);
    t0 = NowMs();
    ControlService(bare.service.get(), 128, &status);  // the bare handler's answer does not matter
    ctlB.push_back(NowMs() - t0);
  }
  Pause(500);
  const ProcessLook p1 = LookAt(p.process.get(), p.pid);

  char window[160];
  _snprintf(window, sizeof(window) - 1, "kernel+user over %lu s idle, %s", o.idleWindowMs / 1000,
            wine ? "Wine's process list (GetProcessTimes does not follow another process)" : "GetProcessTimes");
  window[sizeof(window) - 1] = '\0';
  report.Section("4. Idle cost of the running service process (both services running at once)");
  report.Add("idle.cpu.orvosrvc", "ms", cpuP, GoalKind::kEqual, 0, window);
  report.Add("idle.cpu.bare", "ms", cpuB);
  if (wine) report.Add("idle.cpu.orvosrvc GetProcessTimes", "ms", cpuRawP, GoalKind::kNone, 0, "as Wine gives it");
  report.Add("threads.orvosrvc", "count", {static_cast<double>(p0.threads)}, GoalKind::kNone, 0,
             "CreateToolhelp32Snapshot");
  report.Add("threads.bare", "count", {static_cast<double>(b0.threads)});
  report.Add("threads.core stand-in", "count", {core.threads}, GoalKind::kNone, 0, "started in this process");
  const char* handleSource = p0.handlesGetProcessHandleCount != 0
                                 ? "GetProcessHandleCount"
                                 : "Wine's process list (GetProcessHandleCount gives 0)";
  report.Add("handles.orvosrvc before", "count", {Handles(p0)}, GoalKind::kNone, 0, handleSource);
  report.Add("handles.orvosrvc after controls", "count", {Handles(p1)}, GoalKind::kNone, 0,
             std::to_string(o.controls) + " controls 128");
  report.Add("handles.orvosrvc delta", "count", {Handles(p1) - Handles(p0)}, GoalKind::kEqual, 0);
  report.Add("handles.bare", "count", {Handles(b0)});
  report.Add("control128.orvosrvc", "ms", ctlP, GoalKind::kNone, 0, "ControlService round trip");
  report.Add("control128.bare", "ms", ctlB);
  report.Add("control128.ratio orvosrvc/bare", "x", Ratios(ctlP, ctlB));
  report.Add("cpu.orvosrvc during controls", "ms", {CpuMs(p1, wine) - CpuMs(lastP, wine)}, GoalKind::kNone, 0,
             "same counter as idle.cpu: it does move");

  const char* memorySource = p0.privateUsage != 0 ? "PrivateUsage"
                                                  : "PagefileUsage (Wine: resident anonymous; PrivateUsage gives 0)";
  report.Add("private.orvosrvc", "MiB", {PrivateBytes(p0) / kMiB}, GoalKind::kNone, 0, memorySource);
  report.Add("private.orvosrvc after controls", "MiB", {PrivateBytes(p1) / kMiB});
  report.Add("private.bare", "MiB", {PrivateBytes(b0) / kMiB});
  report.Add("private.core stand-in", "MiB", {core.bytes / kMiB}, GoalKind::kNone, 0,
             "loaded and started in this process");
  report.Add("private.orvosrvc besides core", "MiB", {(PrivateBytes(p0) - core.bytes) / kMiB}, GoalKind::kBelow,
             4.0);
  report.Add("private.orvosrvc - bare - core", "MiB", {(PrivateBytes(p0) - PrivateBytes(b0) - core.bytes) / kMiB},
             GoalKind::kNone, 0, "the host's own share");
  report.Add("private.part companion DLLs", "MiB", {core.companionBytes / kMiB}, GoalKind::kNone, 0,
             "lumkit+pradel+orvomisc loaded in this process");
  report.Add("private.part one waiting thread", "MiB", {core.threadBytes / kMiB}, GoalKind::kNone, 0,
             "the watcher's share; created in this process");

  StopRunning(scm, product);
  StopRunning(scm, bare);
  WaitForSingleObject(p.process.get(), 10000);
  WaitForSingleObject(b.process.get(), 10000);
}

// ---- 5: trace cost ----------------------------------------------------------------

using PFN_WRITE_LOG_ENTRY = decltype(&WriteLogEntry);
using PFN_SET_LOG_OPTIONS = decltype(&SetLogOptions);

struct Lumkit {
  UniqueModule module;
  PFN_WRITE_LOG_ENTRY write = nullptr;
  PFN_SET_LOG_OPTIONS options = nullptr;
};

Lumkit LoadLumkit(const Installation& inst) {
  Lumkit l;
  const std::wstring path = Join(inst.dir, L"lumkit.dll");
  l.module.reset(LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
  if (!l.module) Fail("LoadLibraryExW " + Utf8(path), GetLastError());
  l.write = GetProcAddressAs<PFN_WRITE_LOG_ENTRY>(l.module.get(), "WriteLogEntry");
  if (l.write == nullptr) Fail("WriteLogEntry export", GetLastError());
  l.options = GetProcAddressAs<PFN_SET_LOG_OPTIONS>(l.module.get(), "SetLogOptions");
  if (l.options == nullptr) Fail("SetLogOptions export", GetLastError());
  return l;
}

void UseLog(const Lumkit& l, const std::wstring& path) {
  DeleteFileW(path.c_str());
  if (!l.options(path.c_str(), LUMKIT_ALL_LEVELS)) Fail("SetLogOptions " + Utf8(path), GetLastError());
}

constexpr char kTraceModule[] = "orvobench";
constexpr char kTraceFunction[] = "TraceBench";
constexpr char kTraceFile[] = "orvobench.cpp";
constexpr int kTraceLine = 42;

struct WriterJob {
  const Lumkit* lumkit;
  unsigned thread;
  unsigned records;
  HANDLE go;
};

unsigned __stdcall Writer(void* context) {
  const WriterJob* job = static_cast<const WriterJob*>(context);
  WaitForSingleObject(job->go, INFINITE);
  for (unsigned i = 0; i < job->records; ++i) {
    job->lumkit->write(LOG_TRACE, kTraceModule, kTraceFunction, kTraceFile, kTraceLine, "t%u %u", job->thread, i);
  }
  return 0;
}

// Milliseconds for threads x (records / threads) records through WriteLogEntry.
double RunLumkit(const Lumkit& l, unsigned threads, unsigned records) {
  UniqueHandle go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!go) Fail("CreateEventW", GetLastError());
  std::vector<WriterJob> jobs(threads);
  std::vector<UniqueHandle> handles;
  for (unsigned t = 0; t < threads; ++t) {
    jobs[t] = WriterJob{&l, t, records / threads, go.get()};
    UniqueHandle h(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, Writer, &jobs[t], 0, nullptr)));
    if (!h) Fail("_beginthreadex", GetLastError());
    handles.push_back(std::move(h));
  }
  Pause(20);  // every writer waiting at the gate
  const double t0 = NowMs();
  SetEvent(go.get());
  for (const UniqueHandle& h : handles) WaitForSingleObject(h.get(), INFINITE);
  return NowMs() - t0;
}

// One record in lumkit's own layout.
int FormatRecord(char* line, size_t size, unsigned thread, unsigned i) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  const int n = _snprintf(line, size - 1, "%04u-%02u-%02u %02u:%02u:%02u.%03u\t%lu\t%lu\tTRACE\t%s\t%s\t%s:%d\tt%u %u\r\n",
                          now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds,
                          GetCurrentProcessId(), GetCurrentThreadId(), kTraceModule, kTraceFunction, kTraceFile,
                          kTraceLine, thread, i);
  line[size - 1] = '\0';
  return n < 0 || static_cast<size_t>(n) >= size - 1 ? static_cast<int>(strlen(line)) : n;
}

// The floor: the same lines, buffered 64 KiB at a time, one thread.
double RunFloor(const std::wstring& path, unsigned records) {
  const double t0 = NowMs();
  UniqueFile file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) Fail("CreateFileW " + Utf8(path), GetLastError());
  std::vector<char> buffer(64 * 1024);
  size_t used = 0;
  auto flush = [&] {
    DWORD written = 0;
    if (used != 0 && !WriteFile(file.get(), buffer.data(), static_cast<DWORD>(used), &written, nullptr)) {
      Fail("WriteFile " + Utf8(path), GetLastError());
    }
    used = 0;
  };
  char line[512];
  for (unsigned i = 0; i < records; ++i) {
    const int n = FormatRecord(line, sizeof(line), 0, i);
    if (used + static_cast<size_t>(n) > buffer.size()) flush();
    memcpy(buffer.data() + used, line, static_cast<size_t>(n));
    used += static_cast<size_t>(n);
  }
  flush();
  file.reset();
  return NowMs() - t0;
}

struct Check {
  unsigned marked = 0;      // written while the lock was held elsewhere
  unsigned valid = 0;
  unsigned torn = 0;        // not 8 TAB-separated fields, or not one of ours
  unsigned duplicates = 0;
  unsigned lost = 0;
};

// Every line must be one whole record; each (thread, i) once.
Check CheckFile(const std::wstring& path, unsigned threads, unsigned perThread) {
  const std::string bytes = ReadWholeFile(path);
  Check c;
  std::vector<std::vector<bool>> seen(threads, std::vector<bool>(perThread, false));
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t end = bytes.find('\n', pos);
    const bool complete = end != std::string::npos;
    if (!complete) end = bytes.size();
    std::string line = bytes.substr(pos, end - pos);
    pos = end + 1;
    if (!complete || line.empty() || line.back() != '\r') {
      ++c.torn;
      continue;
    }
    line.pop_back();
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
      const size_t tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    unsigned t = 0, i = 0;
    char tail = 0;
    static constexpr char kBusyMark[] = "[log lock busy] ";
    if (fields.size() == 8 && fields[7].compare(0, sizeof(kBusyMark) - 1, kBusyMark) == 0) {
      fields[7].erase(0, sizeof(kBusyMark) - 1);
      ++c.marked;
    }
    if (fields.size() != 8 || fields[3] != "TRACE" || fields[4] != kTraceModule ||
        sscanf(fields[7].c_str(), "t%u %u%c", &t, &i, &tail) != 2 || t >= threads || i >= perThread) {
      ++c.torn;
      continue;
    }
    if (seen[t][i]) {
      ++c.duplicates;
    } else {
      seen[t][i] = true;
      ++c.valid;
    }
  }
  c.lost = threads * perThread - c.valid;
  return c;
}

// The parts of a record's cost, one at a time, for the explanation.
struct Parts {
  double formatUs = 0, mutexUs = 0, appendUs = 0;
};
Parts MeasureParts(const std::wstring& scratch, unsigned n) {
  Parts parts;
  char line[512];
  int length = 0;
  double t0 = NowMs();
  for (unsigned i = 0; i < n; ++i) length = FormatRecord(line, sizeof(line), 0, i);
  parts.formatUs = (NowMs() - t0) * 1000.0 / n;

  wchar_t name[64];
  _snwprintf(name, _countof(name) - 1, L"Local\\orvobench-parts-%lu", GetCurrentProcessId());
  name[_countof(name) - 1] = L'\0';
  UniqueHandle mutex(CreateMutexW(nullptr, FALSE, name));
  if (!mutex) Fail("CreateMutexW", GetLastError());
  t0 = NowMs();
  for (unsigned i = 0; i < n; ++i) {
    WaitForSingleObject(mutex.get(), INFINITE);
    ReleaseMutex(mutex.get());
  }
  parts.mutexUs = (NowMs() - t0) * 1000.0 / n;

  DeleteFileW(scratch.c_str());
  UniqueFile file(CreateFileW(scratch.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) Fail("CreateFileW " + Utf8(scratch), GetLastError());
  t0 = NowMs();
  for (unsigned i = 0; i < n; ++i) {
    DWORD written = 0;
    if (!WriteFile(file.get(), line, static_cast<DWORD>(length), &written, nullptr)) {
      Fail("WriteFile " + Utf8(scratch), GetLastError());
    }
  }
  parts.appendUs = (NowMs() - t0) * 1000.0 / n;
  file.reset();
  DeleteFileW(scratch.c_str());
  return parts;
}

// Another thread holds the log file's order lock, as lumkit names it, until released:
// a writer that does not let go.
class LockHolder {
 public:
  explicit LockHolder(const std::wstring& logPath) : m_path(logPath) {
    m_held.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    m_release.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!m_held || !m_release) Fail("CreateEventW", GetLastError());
    m_thread.reset(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, Hold, this, 0, nullptr)));
    if (!m_thread) Fail("_beginthreadex", GetLastError());
    const HANDLE waits[] = {m_held.get(), m_thread.get()};
    if (WaitForMultipleObjects(2, waits, FALSE, 30000) != WAIT_OBJECT_0) Fail("the lock holder did not take the lock");
  }
  ~LockHolder() {
    SetEvent(m_release.get());
    WaitForSingleObject(m_thread.get(), 30000);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

 private:
  static unsigned __stdcall Hold(void* context) {
    LockHolder* self = static_cast<LockHolder*>(context);
    UniqueFile file(CreateFileW(self->m_path.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    wchar_t base[lumkit::kBaseNameUnits];
    if (!file || !lumkit::BaseName(file.get(), self->m_path.c_str(), base, _countof(base))) return 1;
    UniqueHandle lock;
    for (const wchar_t* ns : lumkit::kNamespaces) {
      wchar_t name[lumkit::kObjectNameUnits];
      if (lumkit::ObjectName(ns, base, lumkit::kOrderLockSuffix, name, _countof(name))) {
        lock.reset(CreateMutexW(nullptr, FALSE, name));
      }
      if (lock) break;
    }
    if (!lock || WaitForSingleObject(lock.get(), 30000) != WAIT_OBJECT_0) return 2;
    SetEvent(self->m_held.get());
    WaitForSingleObject(self->m_release.get(), INFINITE);
    ReleaseMutex(lock.get());
    return 0;
  }

  std::wstring m_path;
  UniqueHandle m_held, m_release, m_thread;
};

// With the order lock held elsewhere: the first record's one bounded wait (ms), and
// the rate of the records after it (rec/s).
std::pair<double, double> RunHeld(const Lumkit& l, const std::wstring& path, unsigned records) {
  UseLog(l, path);
  l.write(LOG_TRACE, kTraceModule, kTraceFunction, kTraceFile, kTraceLine, "t%u %u", 1u, 0u);  // the file exists
  LockHolder holder(path);
  const double t0 = NowMs();
  l.write(LOG_TRACE, kTraceModule, kTraceFunction, kTraceFile, kTraceLine, "t%u %u", 1u, 1u);
  const double firstMs = NowMs() - t0;
  const double rate = records / (RunLumkit(l, 1, records) / 1000.0);
  return {firstMs, rate};
}

void TraceFigures(const Options& o, const Lumkit& lumkit, const std::wstring& dir, Report& report) {
  Progress("trace cost: WriteLogEntry from 1 and 3 threads and with the lock held elsewhere, against buffered writes");
  MakeDirs(dir);
  const unsigned n = o.traceRecords - o.traceRecords % 3;
  std::vector<double> floorRate, oneRate, threeRate, heldRate, heldFirstMs, formatUs, mutexUs, appendUs;
  Check worst3;
  Check worstHeld;
  unsigned runs3 = 0;
  Check worst1;
  const std::wstring parking = Join(dir, L"parking.log");
  for (int rep = 0; rep < o.traceReps; ++rep) {
    ThrowIfCancelled();
    const std::wstring floorPath = Join(dir, L"floor.log");
    const std::wstring onePath = Join(dir, L"lumkit-1.log");
    const std::wstring threePath = Join(dir, L"lumkit-3.log");
    const std::wstring heldPath = Join(dir, L"lumkit-held.log");
    // The order turns each repeat, so drift falls on every kind alike.
    for (int k = 0; k < 4; ++k) {
      switch ((rep + k) % 4) {
        case 0:
          floorRate.push_back(n / (RunFloor(floorPath, n) / 1000.0));
          break;
        case 1: {
          UseLog(lumkit, onePath);
          oneRate.push_back(n / (RunLumkit(lumkit, 1, n) / 1000.0));
          UseLog(lumkit, parking);
          const Check c = CheckFile(onePath, 1, n);
          worst1.torn += c.torn;
          worst1.lost += c.lost;
          worst1.duplicates += c.duplicates;
          break;
        }
        case 3: {
          const std::pair<double, double> held = RunHeld(lumkit, heldPath, n);
          heldFirstMs.push_back(held.first);
          heldRate.push_back(held.second);
          UseLog(lumkit, parking);
          // Thread 0's records after the first wait; thread 1's two before them.
          const Check c = CheckFile(heldPath, 2, n);
          worstHeld.torn += c.torn;
          worstHeld.lost += c.lost - (n - 2);  // thread 1 wrote only its two
          worstHeld.duplicates += c.duplicates;
          worstHeld.marked += c.marked;
          break;
        }
        default: {
          UseLog(lumkit, threePath);
          threeRate.push_back(n / (RunLumkit(lumkit, 3, n) / 1000.0));
          UseLog(lumkit, parking);
          const Check c = CheckFile(threePath, 3, n / 3);
          worst3.torn += c.torn;
          worst3.lost += c.lost;
          worst3.duplicates += c.duplicates;
          ++runs3;
          break;
        }
      }
    }
    const Parts parts = MeasureParts(Join(dir, L"parts.log"), n / 3);
    formatUs.push_back(parts.formatUs);
    mutexUs.push_back(parts.mutexUs);
    appendUs.push_back(parts.appendUs);
    DeleteFileW(floorPath.c_str());
    DeleteFileW(onePath.c_str());
    DeleteFileW(threePath.c_str());
    DeleteFileW(heldPath.c_str());
  }
  // The floor ran once a repeat; pair each lumkit run with its repeat's floor.
  report.Section("5. Trace cost: " + std::to_string(n) + " records a run, " + std::to_string(o.traceReps) +
                 " runs of each, in turn");
  report.Add("trace.floor buffered 1 thread", "rec/s", floorRate, GoalKind::kNone, 0, "64 KiB WriteFile buffer");
  report.Add("trace.lumkit 1 thread", "rec/s", oneRate);
  report.Add("trace.lumkit 3 threads", "rec/s", threeRate, GoalKind::kNone, 0, "all threads together");
  report.Add("trace.ratio lumkit-1/floor", "x", Ratios(oneRate, floorRate), GoalKind::kAtLeast, 0.5);
  report.Add("trace.ratio lumkit-3/lumkit-1", "x", Ratios(threeRate, oneRate));
  report.Add("trace.lumkit 1 thread, lock held elsewhere", "rec/s", heldRate, GoalKind::kNone, 0,
             "after the first wait");
  report.Add("trace.ratio held/lumkit-1", "x", Ratios(heldRate, oneRate));
  report.Add("trace.held first record", "ms", heldFirstMs, GoalKind::kNone, 0, "the one bounded wait");
  report.Add("trace.held lost+torn lines", "lines",
             {static_cast<double>(worstHeld.lost + worstHeld.duplicates + worstHeld.torn)}, GoalKind::kEqual, 0,
             std::to_string(worstHeld.marked) + " lines marked busy");
  report.Add("trace.3 threads lost lines", "lines", {static_cast<double>(worst3.lost + worst3.duplicates)},
             GoalKind::kEqual, 0, "over " + std::to_string(runs3) + " runs, every line read back");
  report.Add("trace.3 threads torn lines", "lines", {static_cast<double>(worst3.torn)}, GoalKind::kEqual, 0,
             "not 8 TAB-separated fields");
  report.Add("trace.1 thread lost+torn lines", "lines",
             {static_cast<double>(worst1.lost + worst1.duplicates + worst1.torn)}, GoalKind::kEqual, 0);
  report.Add("trace.part format (GetLocalTime+snprintf)", "us", formatUs, GoalKind::kNone, 0, "per record");
  report.Add("trace.part mutex wait+release", "us", mutexUs, GoalKind::kNone, 0, "per record, uncontended");
  report.Add("trace.part WriteFile append", "us", appendUs, GoalKind::kNone, 0, "per record, FILE_APPEND_DATA");
  std::vector<double> perRecord;
  for (const double r : oneRate) perRecord.push_back(1e6 / r);
  report.Add("trace.lumkit per record", "us", perRecord, GoalKind::kNone, 0, "1 thread");
  std::vector<double> heldPerRecord;
  for (const double r : heldRate) heldPerRecord.push_back(1e6 / r);
  report.Add("trace.held per record", "us", heldPerRecord, GoalKind::kNone, 0, "1 thread, lock held elsewhere");
}

// ---- The run ------------------------------------------------------------------------

void Sweep(const Scm& scm) {
  for (const std::wstring& name : scm.Find({kProductPrefix, kBarePrefix})) {
    fprintf(stderr, "orvobench: removing %s, left by an earlier run\n", Utf8(name).c_str());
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
      // The product's service, installed as a user would.
      const Installation inst = MakeInstallation(o.dist, o.work, label + "a");
      janitor.Add(inst.ServiceName());
      const ProcessRun install = RunProcess(inst.Exe(), L"-install");
      if (install.exitCode != 0) Fail("orvosrvc -install gave " + std::to_string(install.exitCode), install.exitCode);

      // The bare service, registered the same way but started on demand.
      const std::wstring bareDir = Join(o.work, L"bare");
      MakeDirs(bareDir);
      const std::wstring bareExe = Join(bareDir, L"baresvc.exe");
      const std::wstring bareFrom = Join(FolderOf(ExePath()), L"baresvc.exe");
      if (!CopyFileW(bareFrom.c_str(), bareExe.c_str(), FALSE)) Fail("cannot copy " + Utf8(bareFrom), GetLastError());
      const std::wstring bareName = std::wstring(kBarePrefix) + Wide(label);
      janitor.Add(bareName);
      scm.Create(bareName, L"\"" + bareExe + L"\" " + bareName);

      Target product;
      product.name = inst.ServiceName();
      product.service = scm.Open(product.name);
      Target bare;
      bare.name = bareName;
      bare.service = scm.Open(bare.name);

      // lumkit.dll of the installation, writing to the benchmark's own files.
      const std::wstring traceDir = Join(o.work, L"trace");
      MakeDirs(traceDir);
      const double beforeLumkit = SelfPrivateBytes();
      const Lumkit lumkit = LoadLumkit(inst);
      const double lumkitBytes = SelfPrivateBytes() - beforeLumkit;
      UseLog(lumkit, Join(traceDir, L"parking.log"));
      CoreCost core = MeasureCore(inst);
      MeasureMemoryParts(inst, lumkitBytes, &core);

      StartStopFigures(o, scm, inst, product, bare, report);
      VerbFigures(o, scm, MakeInstallation(o.dist, o.work, label + "v"), janitor, report);
      IdleFigures(o, scm, product, bare, core, report);
      product.service.reset();
      bare.service.reset();
      TraceFigures(o, lumkit, traceDir, report);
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
  if (!o.keepWork) RemoveTree(o.work);
  return failed ? 1 : 0;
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

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Child modes of the verb figures: a process that does nothing, and one that
  // only loads the companion DLLs.
  if (argc == 2 && wcscmp(argv[1], L"--noop") == 0) return 0;
  if (argc == 3 && wcscmp(argv[1], L"--load") == 0) return LoadCompanions(argv[2]);
  Options options;
  if (!ParseArgs(argc, argv, &options)) return ERROR_INVALID_PARAMETER;
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  try {
    return Run(options);
  } catch (const Failure& f) {
    fprintf(stderr, "orvobench: FAILED: %s (error %lu)\n", f.what.c_str(), f.error);
    return 1;
  }
}
