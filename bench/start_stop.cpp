// Start and stop figures: the product, with tracing on and off, beside the
// companion floor (also on and off), the protocol floor and the bare service,
// cycle by cycle in rounds; and where the product's own start and stop go, from
// its trace records.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "log_records.h"
#include "orvobench.h"

namespace bench {
namespace {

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
    Fail(Utf8(t.name) + " stopped with exit code " + std::to_string(stopped.dwWin32ExitCode), stopped.dwWin32ExitCode);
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
  struct Record {
    double clock;
    std::string function, text;
  };
  std::vector<std::vector<Record>> byCycle(t.pids.size());
  for (const orvotest::LogRecord& record : orvotest::ParseLog(ReadWholeFile(logPath))) {
    SYSTEMTIME st = {};
    unsigned y, mo, d, h, mi, se, ms;
    if (sscanf(record.time.c_str(), "%u-%u-%u %u:%u:%u.%u", &y, &mo, &d, &h, &mi, &se, &ms) != 7) continue;
    st.wYear = static_cast<WORD>(y), st.wMonth = static_cast<WORD>(mo), st.wDay = static_cast<WORD>(d);
    st.wHour = static_cast<WORD>(h), st.wMinute = static_cast<WORD>(mi), st.wSecond = static_cast<WORD>(se);
    st.wMilliseconds = static_cast<WORD>(ms);
    for (size_t c = 0; c < t.pids.size(); ++c) {
      // A pid may come back in a later cycle: the record belongs to the cycle it follows.
      const bool after = ClockMs(st) >= t.startClock[c] - 1;
      const bool before = c + 1 >= t.pids.size() || ClockMs(st) < t.startClock[c + 1] - 1;
      if (t.pids[c] == record.pid && after && before) {
        byCycle[c].push_back(Record{ClockMs(st), record.function, record.text});
      }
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

// Keeps the first n samples of each series: a round that could not be
// completed leaves nothing behind, so the ratios stay paired.
void Truncate(Target& t, size_t n) {
  for (std::vector<double>* v : {&t.startCall, &t.start, &t.stop, &t.exit, &t.startClock, &t.stopClock}) {
    if (v->size() > n) v->resize(n);
  }
  if (t.pids.size() > n) t.pids.resize(n);
}

}  // namespace

void StartStopFigures(const Options& o, const Scm& scm, const Installation& inst, Targets& t, Report& report) {
  Progress("start and stop, side by side with the companion floor, the protocol floor and the bare service");
  const std::vector<Target*> all = t.All();
  const size_t kCount = all.size();
  // One cycle each first: the first start reads the files from disk.
  for (Target* target : all) Cycle(scm, *target, o.settleMs, false);
  for (int i = 0; i < o.cycles; ++i) {
    // Each round starts with another service, so none is always first or last.
    const size_t kept = t.product.start.size();
    bool complete = true;
    for (size_t k = 0; k < kCount && complete; ++k) {
      Target& target = *all[(i + k) % kCount];
      // A spoilt cycle is run again; a round that stays spoilt is left out.
      bool done = false;
      for (int tries = 0; tries < 3 && !done; ++tries) done = Cycle(scm, target, o.settleMs, true);
      complete = done;
    }
    if (!complete) {
      for (Target* target : all) Truncate(*target, kept);
    }
  }
  const Target& product = t.product;
  const Target& untraced = t.untraced;
  const Target& companion = t.companion;
  const Target& companionUntraced = t.companionUntraced;
  const Target& protocol = t.protocol;
  const Target& bare = t.bare;

  report.Section(
      "1. Start: StartServiceW to the first SERVICE_RUNNING seen (polled every 1 ms); ratios round by round");
  report.Add("start.orvosrvc", "ms", product.start);
  report.Add("start.orvosrvc untraced", "ms", untraced.start, GoalKind::kNone, 0, "[Log] Levels=0");
  report.Add("start.companion", "ms", companion.start, GoalKind::kNone, 0,
             "the protocol and the host's companion calls");
  report.Add("start.companion untraced", "ms", companionUntraced.start, GoalKind::kNone, 0, "[Log] Levels=0");
  report.Add("start.protocol", "ms", protocol.start, GoalKind::kNone, 0, "the host's reports and debugger lines only");
  report.Add("start.bare", "ms", bare.start);
  report.Add("start.ratio orvosrvc/companion", "x", Ratios(product.start, companion.start), GoalKind::kAtMost, 1.05);
  report.Add("start.ratio untraced/companion untraced", "x", Ratios(untraced.start, companionUntraced.start));
  report.Add("start.ratio untraced/companion", "x", Ratios(untraced.start, companion.start));
  report.Add("start.ratio orvosrvc/protocol", "x", Ratios(product.start, protocol.start));
  report.Add("start.ratio untraced/protocol", "x", Ratios(untraced.start, protocol.start));
  report.Add("start.ratio companion/protocol", "x", Ratios(companion.start, protocol.start));
  report.Add("start.ratio orvosrvc/bare", "x", Ratios(product.start, bare.start), GoalKind::kAtMost, 1.25);
  report.Add("start.ratio protocol/bare", "x", Ratios(protocol.start, bare.start));
  report.Add("start.call.orvosrvc", "ms", product.startCall, GoalKind::kNone, 0, "StartServiceW returned");
  report.Add("start.call.bare", "ms", bare.startCall, GoalKind::kNone, 0, "StartServiceW returned");
  const Phases ph = ReadPhases(Join(Join(inst.dir, L"logs"), L"orvosrvc.log"), product);
  report.Add("start.orvosrvc phase launch", "ms", ph.launch, GoalKind::kNone, 0,
             "StartServiceW to main's first record");
  report.Add("start.orvosrvc phase main", "ms", ph.toDispatcher, GoalKind::kNone, 0,
             "main to StartServiceCtrlDispatcherA");
  report.Add("start.orvosrvc phase dispatcher", "ms", ph.dispatcher, GoalKind::kNone, 0,
             "StartServiceCtrlDispatcherA to ServiceMain");
  report.Add("start.orvosrvc phase to RUNNING", "ms", ph.toRunning, GoalKind::kNone, 0,
             "ServiceMain to RUNNING reported");
  report.Section("2. Stop: ControlService STOP to SERVICE_STOPPED; ratios round by round");
  report.Add("stop.orvosrvc", "ms", product.stop);
  report.Add("stop.orvosrvc untraced", "ms", untraced.stop, GoalKind::kNone, 0, "[Log] Levels=0");
  report.Add("stop.companion", "ms", companion.stop);
  report.Add("stop.companion untraced", "ms", companionUntraced.stop, GoalKind::kNone, 0, "[Log] Levels=0");
  report.Add("stop.protocol", "ms", protocol.stop);
  report.Add("stop.bare", "ms", bare.stop);
  report.Add("stop.ratio orvosrvc/companion", "x", Ratios(product.stop, companion.stop), GoalKind::kAtMost, 1.00);
  report.Add("stop.ratio untraced/companion untraced", "x", Ratios(untraced.stop, companionUntraced.stop));
  report.Add("stop.ratio untraced/companion", "x", Ratios(untraced.stop, companion.stop));
  report.Add("stop.ratio orvosrvc/protocol", "x", Ratios(product.stop, protocol.stop));
  report.Add("stop.ratio untraced/protocol", "x", Ratios(untraced.stop, protocol.stop));
  report.Add("stop.ratio companion/protocol", "x", Ratios(companion.stop, protocol.stop));
  report.Add("stop.ratio orvosrvc/bare", "x", Ratios(product.stop, bare.stop), GoalKind::kAtMost, 1.25);
  report.Add("stop.ratio protocol/bare", "x", Ratios(protocol.stop, bare.stop));
  report.Add("stop.exit.orvosrvc", "ms", product.exit, GoalKind::kNone, 0, "STOP to the process's end");
  report.Add("stop.exit.companion", "ms", companion.exit, GoalKind::kNone, 0, "STOP to the process's end");
  report.Add("stop.exit.protocol", "ms", protocol.exit, GoalKind::kNone, 0, "STOP to the process's end");
  report.Add("stop.exit.bare", "ms", bare.exit, GoalKind::kNone, 0, "STOP to the process's end");
  report.Add("stop.orvosrvc phase to handler", "ms", ph.handler, GoalKind::kNone, 0,
             "ControlService to Handler's record");
  report.Add("stop.orvosrvc phase handler to STOPPED", "ms", ph.stopWork, GoalKind::kNone, 0,
             "Handler to STOPPED reported");
  report.Add("orvosrvc SetStatus call", "ms", ph.setStatus, GoalKind::kNone, 0,
             "SetStatus's records: its debugger line and one SetServiceStatus");
  report.Add("trace records a start+stop", "count", ph.records, GoalKind::kNone, 0, "in the service process");
}

}  // namespace bench
