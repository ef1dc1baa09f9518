// Start and stop figures: the product, with tracing on and off, beside the
// companion floor (also on and off), the protocol floor and the bare service,
// cycle by cycle in rounds. Every time comes from the SCM: a call's return, or
// the state first seen by polling it every millisecond. A cycle that cannot be
// measured fails the run.
#include <windows.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "orvobench.h"
#include "service_cycle.h"

namespace bench {
namespace {

// One cycle of t, kept in its figures when keep is set (not the first, which
// reads the files from disk). logPath (may be empty): its trace log, whose
// records of the cycle are counted.
void RunCycle(const Scm& scm, Target& t, const Options& o, StopGap gap, bool keep, const std::wstring& logPath) {
  const CycleTimes c = MeasuredCycle(scm, t.service.get(), t.name, o.restMs, gap, keep ? logPath : std::wstring());
  if (!keep) return;
  t.startCall.push_back(c.startCall);
  t.start.push_back(c.start);
  if (!gap.bEarly) t.stopCall.push_back(c.stopCall);
  (gap.bEarly ? t.stopEarly : t.stop).push_back(c.stop);
  if (!gap.bEarly) t.exit.push_back(c.exit);
  if (!logPath.empty()) t.records.push_back(c.records);
}

// The k-th place of the first row of a Williams square of order n (n even):
// 0, 1, n-1, 2, n-2, ... Its rows, shifted by the round, put every ordered
// pair of services next to each other once in n rounds.
size_t BalancedPlace(size_t k, size_t n) {
  if (k == 0) return 0;
  return k % 2 == 1 ? (k + 1) / 2 : n - k / 2;
}

// The STOP of round i. Six rounds late, six early, in turn, so that each run of
// six rounds is a whole balanced square; the early gaps go round 0 to 150 ms,
// shifted each time, so that every service meets every gap.
StopGap GapOfRound(int i, const Options& o) {
  constexpr DWORD kEarlyGapsMs[] = {0, 30, 60, 90, 120, 150};
  constexpr int kGaps = static_cast<int>(sizeof(kEarlyGapsMs) / sizeof(kEarlyGapsMs[0]));
  if ((i / 6) % 2 == 0) return {false, o.settleMs};
  return {true, kEarlyGapsMs[(i % 6 + i / 12) % kGaps]};
}

// a[i] - b[i], pair by pair.
std::vector<double> Differences(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) out.push_back(a[i] - b[i]);
  return out;
}

}  // namespace

void StartStopFigures(const Options& o, const Scm& scm, const Installation& inst, Targets& t, Report& report) {
  Progress("start and stop, side by side with the companion floor, the protocol floor and the bare service");
  const std::vector<Target*> all = t.All();
  const size_t kCount = all.size();
  const std::wstring productLog = Join(Join(inst.dir, L"logs"), L"orvosrvc.log");
  auto logOf = [&](const Target* target) { return target == &t.product ? productLog : std::wstring(); };
  // One cycle each first: the first start reads the files from disk.
  for (Target* target : all) RunCycle(scm, *target, o, {false, o.settleMs}, false, logOf(target));
  for (int i = 0; i < o.cycles; ++i) {
    // A start can pay for the process ended just before it. Over every six
    // rounds each service comes first once and follows each other service
    // once (a balanced Latin square), so none always starts in the wake of
    // the same, heavier or lighter, service.
    for (size_t k = 0; k < kCount; ++k) {
      Target& target = *all[(static_cast<size_t>(i) + BalancedPlace(k, kCount)) % kCount];
      RunCycle(scm, target, o, GapOfRound(i, o), true, logOf(&target));
    }
    if ((i + 1) % 25 == 0) Progress(("  round " + std::to_string(i + 1) + " of " + std::to_string(o.cycles)).c_str());
  }
  const Target& product = t.product;
  const Target& untraced = t.untraced;
  const Target& companion = t.companion;
  const Target& companionUntraced = t.companionUntraced;
  const Target& protocol = t.protocol;
  const Target& bare = t.bare;

  report.Section("1. Start: StartServiceW to the first SERVICE_RUNNING seen (polled every 1 ms); " +
                 std::to_string(o.cycles) + " rounds, ratios round by round");
  report.Add("start.orvosrvc", "ms", product.start);
  report.Add("start.orvosrvc untraced", "ms", untraced.start, GoalKind::kNone, 0, "[Log] Levels=0");
  report.Add("start.companion", "ms", companion.start, GoalKind::kNone, 0,
             "the protocol and the host's companion calls");
  report.Add("start.companion untraced", "ms", companionUntraced.start, GoalKind::kNone, 0, "[Log] Levels=0");
  report.Add("start.protocol", "ms", protocol.start, GoalKind::kNone, 0, "the host's reports and debugger lines only");
  report.Add("start.bare", "ms", bare.start);
  report.Add("start.ratio orvosrvc/companion", "x", Ratios(product.start, companion.start), GoalKind::kAtMost, 1.02);
  report.Add("start.ratio untraced/companion untraced", "x", Ratios(untraced.start, companionUntraced.start),
             GoalKind::kAtMost, 1.02);
  report.Add("start.ratio untraced/companion", "x", Ratios(untraced.start, companion.start));
  report.Add("start.ratio orvosrvc/protocol", "x", Ratios(product.start, protocol.start));
  report.Add("start.ratio untraced/protocol", "x", Ratios(untraced.start, protocol.start));
  report.Add("start.ratio companion/protocol", "x", Ratios(companion.start, protocol.start));
  report.Add("start.ratio orvosrvc/bare", "x", Ratios(product.start, bare.start), GoalKind::kAtMost, 1.25);
  report.Add("start.ratio protocol/bare", "x", Ratios(protocol.start, bare.start));
  report.Add("start.call.orvosrvc", "ms", product.startCall, GoalKind::kNone, 0,
             "StartServiceW returned: launch to the first report");
  report.Add("start.call.companion", "ms", companion.startCall, GoalKind::kNone, 0,
             "StartServiceW returned: launch to the first report");
  report.Add("start.call.bare", "ms", bare.startCall, GoalKind::kNone, 0,
             "StartServiceW returned: launch to the first report");
  report.Add("start.pending.orvosrvc", "ms", Differences(product.start, product.startCall), GoalKind::kNone, 0,
             "StartServiceW's return to RUNNING seen");
  report.Add("start.pending.companion", "ms", Differences(companion.start, companion.startCall), GoalKind::kNone, 0,
             "StartServiceW's return to RUNNING seen");
  report.Section(
      "2. Stop: ControlService STOP to SERVICE_STOPPED seen (polled every 1 ms); ratios round by round; "
      "half the rounds send the STOP " +
      std::to_string(o.settleMs) + " ms after RUNNING was seen (stop.*), half 0 to 150 ms after it (stop.early.*)");
  report.Add("stop.orvosrvc", "ms", product.stop);
  report.Add("stop.orvosrvc untraced", "ms", untraced.stop, GoalKind::kNone, 0, "[Log] Levels=0");
  report.Add("stop.companion", "ms", companion.stop);
  report.Add("stop.companion untraced", "ms", companionUntraced.stop, GoalKind::kNone, 0, "[Log] Levels=0");
  report.Add("stop.protocol", "ms", protocol.stop);
  report.Add("stop.bare", "ms", bare.stop);
  report.Add("stop.ratio orvosrvc/companion", "x", Ratios(product.stop, companion.stop), GoalKind::kAtMost, 1.00);
  report.Add("stop.ratio untraced/companion untraced", "x", Ratios(untraced.stop, companionUntraced.stop),
             GoalKind::kAtMost, 1.00);
  report.Add("stop.ratio untraced/companion", "x", Ratios(untraced.stop, companion.stop));
  report.Add("stop.ratio orvosrvc/protocol", "x", Ratios(product.stop, protocol.stop));
  report.Add("stop.ratio untraced/protocol", "x", Ratios(untraced.stop, protocol.stop));
  report.Add("stop.ratio companion/protocol", "x", Ratios(companion.stop, protocol.stop));
  report.Add("stop.ratio orvosrvc/bare", "x", Ratios(product.stop, bare.stop), GoalKind::kAtMost, 1.25);
  report.Add("stop.ratio protocol/bare", "x", Ratios(protocol.stop, bare.stop));
  report.Add("stop.early.orvosrvc", "ms", product.stopEarly, GoalKind::kNone, 0, "STOP 0 to 150 ms after RUNNING");
  report.Add("stop.early.orvosrvc untraced", "ms", untraced.stopEarly, GoalKind::kNone, 0,
             "STOP 0 to 150 ms after RUNNING; [Log] Levels=0");
  report.Add("stop.early.companion", "ms", companion.stopEarly, GoalKind::kNone, 0, "STOP 0 to 150 ms after RUNNING");
  report.Add("stop.early.companion untraced", "ms", companionUntraced.stopEarly, GoalKind::kNone, 0,
             "STOP 0 to 150 ms after RUNNING; [Log] Levels=0");
  report.Add("stop.early.protocol", "ms", protocol.stopEarly, GoalKind::kNone, 0, "STOP 0 to 150 ms after RUNNING");
  report.Add("stop.early.bare", "ms", bare.stopEarly, GoalKind::kNone, 0, "STOP 0 to 150 ms after RUNNING");
  report.Add("stop.early.ratio orvosrvc/companion", "x", Ratios(product.stopEarly, companion.stopEarly),
             GoalKind::kAtMost, 1.00);
  report.Add("stop.early.ratio untraced/companion untraced", "x",
             Ratios(untraced.stopEarly, companionUntraced.stopEarly), GoalKind::kAtMost, 1.00);
  report.Add("stop.early.ratio orvosrvc/protocol", "x", Ratios(product.stopEarly, protocol.stopEarly));
  report.Add("stop.early.ratio untraced/protocol", "x", Ratios(untraced.stopEarly, protocol.stopEarly));
  report.Add("stop.early.ratio orvosrvc/bare", "x", Ratios(product.stopEarly, bare.stopEarly));
  report.Add("stop.call.orvosrvc", "ms", product.stopCall, GoalKind::kNone, 0,
             "ControlService returned: the handler's report");
  report.Add("stop.call.companion", "ms", companion.stopCall, GoalKind::kNone, 0,
             "ControlService returned: the handler's report");
  report.Add("stop.pending.orvosrvc", "ms", Differences(product.stop, product.stopCall), GoalKind::kNone, 0,
             "ControlService's return to STOPPED seen");
  report.Add("stop.pending.companion", "ms", Differences(companion.stop, companion.stopCall), GoalKind::kNone, 0,
             "ControlService's return to STOPPED seen");
  report.Add("stop.exit.orvosrvc", "ms", product.exit, GoalKind::kNone, 0, "STOP to the process's end");
  report.Add("stop.exit.companion", "ms", companion.exit, GoalKind::kNone, 0, "STOP to the process's end");
  report.Add("stop.exit.protocol", "ms", protocol.exit, GoalKind::kNone, 0, "STOP to the process's end");
  report.Add("stop.exit.bare", "ms", bare.exit, GoalKind::kNone, 0, "STOP to the process's end");
  report.Add("trace records a start+stop", "count", product.records, GoalKind::kNone, 0,
             "lines of the service's process in its log");
}

}  // namespace bench
