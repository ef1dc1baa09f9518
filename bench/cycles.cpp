// Cycle figures: many start and stop cycles of the host (traced) and of the
// companion floor (traced), one of each a round, in turn, to show that the
// cost of a cycle stays flat: the medians of the last rounds against those of
// the first, the host's growth against the floor's. Whatever the machine's
// load does to both over the run falls on both alike.
#include <windows.h>

#include <stdio.h>

#include <cstddef>
#include <string>
#include <vector>

#include "orvobench.h"
#include "service_cycle.h"

namespace bench {
namespace {

// One service's cycles, round by round.
struct Series {
  std::vector<double> whole;    // StartServiceW to the process's end, less the gap while running
  std::vector<double> start;    // StartServiceW to RUNNING seen
  std::vector<double> stop;     // ControlService STOP to STOPPED seen
  std::vector<double> records;  // trace records of the cycle, where they are counted
  void Add(const CycleTimes& c) {
    whole.push_back(c.Whole());
    start.push_back(c.start);
    stop.push_back(c.stop);
    records.push_back(c.records);
  }
};

std::vector<double> First(const std::vector<double>& v, size_t n) {
  return std::vector<double>(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n < v.size() ? n : v.size()));
}

std::vector<double> Last(const std::vector<double>& v, size_t n) {
  return std::vector<double>(v.end() - static_cast<std::ptrdiff_t>(n < v.size() ? n : v.size()), v.end());
}

// median(last n) / median(first n); empty when there is nothing to divide by.
std::vector<double> Growth(const std::vector<double>& v, size_t n) {
  const double first = Summarise(First(v, n)).median;
  const double last = Summarise(Last(v, n)).median;
  if (first <= 0) return {};
  return {last / first};
}

// The host's growth over the floor's, from windows drawn again with
// replacement (a fixed seed: the same rounds give the same spread): the spread the
// growth would have from the rounds' scatter alone.
std::vector<double> ResampledGrowthRatios(const std::vector<double>& host, const std::vector<double>& floor,
                                          size_t n) {
  constexpr int kDraws = 1000;
  const std::vector<double> windows[] = {First(host, n), Last(host, n), First(floor, n), Last(floor, n)};
  std::vector<double> out;
  if (n == 0) return out;
  unsigned long long state = 0x9E3779B97F4A7C15ull;
  auto next = [&state](size_t bound) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<size_t>((state >> 33) % bound);
  };
  for (int d = 0; d < kDraws; ++d) {
    double medians[4];
    for (size_t w = 0; w < 4; ++w) {
      std::vector<double> drawn(n);
      for (double& x : drawn) x = windows[w][next(n)];
      medians[w] = Summarise(drawn).median;
    }
    if (medians[0] > 0 && medians[2] > 0 && medians[3] > 0) {
      out.push_back((medians[1] / medians[0]) / (medians[3] / medians[2]));
    }
  }
  return out;
}

// For scale at each end of the run: what any Wine process and the SCM's least
// service cost then, apart from the two services measured.
struct Scale {
  std::vector<double> noop;  // a Wine process that does nothing, CreateProcessW to its end
  std::vector<double> bare;  // a cycle of the bare service
};

Scale MeasureScale(const Options& o, const Scm& scm, const Target& bare, StopGap gap) {
  constexpr int kRuns = 20;
  Scale scale;
  for (int i = 0; i < kRuns; ++i) {
    ThrowIfCancelled();
    Pause(o.cycleRestMs);
    const ProcessRun run = RunProcess(ExePath(), L"--noop");
    if (run.exitCode != 0) Fail("orvobench --noop gave " + std::to_string(run.exitCode), run.exitCode);
    scale.noop.push_back(run.wallMs);
    scale.bare.push_back(MeasuredCycle(scm, bare.service.get(), bare.name, o.cycleRestMs, gap, std::wstring()).Whole());
  }
  return scale;
}

std::string Rounds(size_t from, size_t to) { return "rounds " + std::to_string(from) + "–" + std::to_string(to); }

}  // namespace

void CycleFigures(const Options& o, const Scm& scm, Targets& t, const std::wstring& productLog,
                  const std::wstring& companionLog, Report& report) {
  Progress(("start and stop cycles of the host and the companion floor in turn, " + std::to_string(o.cycleRounds) +
            " rounds")
               .c_str());
  const double began = NowMs();
  const StopGap gap = {true, o.cycleGapMs};
  Target* const pair[] = {&t.product, &t.companion};
  const std::wstring* const logs[] = {&productLog, nullptr};  // the companion floor writes no records of its own
  Series series[2];

  // One cycle each first: the first start reads the files from disk.
  for (size_t k = 0; k < 2; ++k) {
    MeasuredCycle(scm, pair[k]->service.get(), pair[k]->name, o.cycleRestMs, gap, std::wstring());
  }
  MeasuredCycle(scm, t.bare.service.get(), t.bare.name, o.cycleRestMs, gap, std::wstring());
  const Scale before = MeasureScale(o, scm, t.bare, gap);
  for (int i = 0; i < o.cycleRounds; ++i) {
    ThrowIfCancelled();
    // Who goes first turns each round: a start pays for the process that ended just before it.
    for (size_t j = 0; j < 2; ++j) {
      const size_t k = (static_cast<size_t>(i) + j) % 2;
      const std::wstring log = logs[k] != nullptr ? *logs[k] : std::wstring();
      series[k].Add(MeasuredCycle(scm, pair[k]->service.get(), pair[k]->name, o.cycleRestMs, gap, log));
    }
    if ((i + 1) % 100 == 0 || i + 1 == o.cycleRounds) {
      // The medians of the rounds since the last line, to watch the cost over the run.
      const size_t n = static_cast<size_t>(i % 100 + 1);
      char text[160];
      _snprintf(text, sizeof(text) - 1, "  round %d of %d: cycle medians of the last %u rounds: orvosrvc %.2f ms, "
                "companion %.2f ms", i + 1, o.cycleRounds, static_cast<unsigned>(n),
                Summarise(Last(series[0].whole, n)).median, Summarise(Last(series[1].whole, n)).median);
      text[sizeof(text) - 1] = '\0';
      Progress(text);
    }
  }
  const Scale after = MeasureScale(o, scm, t.bare, gap);
  const double wallS = (NowMs() - began) / 1000.0;

  const size_t rounds = series[0].whole.size();
  const size_t window = static_cast<size_t>(o.cycleWindow) * 2 <= rounds ? static_cast<size_t>(o.cycleWindow)
                                                                          : rounds / 2;
  const std::string first = Rounds(1, window);
  const std::string last = Rounds(rounds - window + 1, rounds);
  const Series& host = series[0];
  const Series& floor = series[1];

  report.Section("7. Cycles: " + std::to_string(rounds) +
                 " start and stop cycles of orvosrvc and the companion floor (both traced), one of each a round, "
                 "in turn; the STOP " + std::to_string(o.cycleGapMs) + " ms after RUNNING was seen, each start " +
                 std::to_string(o.cycleRestMs) + " ms after the last process ended; the first " +
                 std::to_string(window) + " rounds against the last " + std::to_string(window));
  struct Kind {
    const char* name;    // <name> orvosrvc first, <name> orvosrvc last
    const char* growth;  // <growth> orvosrvc
    const char* how;
    std::vector<double> Series::*values;
  };
  const Kind kinds[] = {
      {"cycles.", "cycles.growth", "StartServiceW to RUNNING seen, and STOP to the process's end", &Series::whole},
      {"cycles.start.", "cycles.growth.start", "StartServiceW to RUNNING seen", &Series::start},
      {"cycles.stop.", "cycles.growth.stop", "ControlService STOP to STOPPED seen", &Series::stop},
  };
  struct Named {
    const char* label;
    const Series* s;
  };
  const Named named[] = {{"orvosrvc", &host}, {"companion", &floor}};
  for (const Kind& kind : kinds) {
    for (const Named& n : named) {
      const std::vector<double>& v = n.s->*kind.values;
      report.Add(std::string(kind.name) + n.label + " first", "ms", First(v, window), GoalKind::kNone, 0,
                 first + ": " + kind.how);
      report.Add(std::string(kind.name) + n.label + " last", "ms", Last(v, window), GoalKind::kNone, 0,
                 last + ": " + kind.how);
    }
  }
  for (const Kind& kind : kinds) {
    for (const Named& n : named) {
      report.Add(std::string(kind.growth) + " " + n.label, "x", Growth(n.s->*kind.values, window), GoalKind::kNone, 0,
                 "median of " + last + " / median of " + first);
    }
  }
  const std::vector<double> hostGrowth = Growth(host.whole, window);
  const std::vector<double> floorGrowth = Growth(floor.whole, window);
  report.Add("cycles.growth orvosrvc/companion", "x", Ratios(hostGrowth, floorGrowth), GoalKind::kAtMost, 1.05,
             "the host's growth of a cycle / the companion floor's");
  report.Add("cycles.growth orvosrvc/companion resampled", "x", ResampledGrowthRatios(host.whole, floor.whole, window),
             GoalKind::kNone, 0, "the same from 1,000 draws with replacement of each window: its spread");
  const std::vector<double> ratios = Ratios(host.whole, floor.whole);
  report.Add("cycles.ratio orvosrvc/companion first", "x", First(ratios, window), GoalKind::kNone, 0,
             first + ", round by round");
  report.Add("cycles.ratio orvosrvc/companion last", "x", Last(ratios, window), GoalKind::kNone, 0,
             last + ", round by round");
  const std::vector<double> ratioFirst = {Summarise(First(ratios, window)).median};
  report.Add("cycles.growth.ratio orvosrvc/companion", "x", Ratios({Summarise(Last(ratios, window)).median}, ratioFirst),
             GoalKind::kNone, 0, "median of the round-by-round ratios of " + last + " / of " + first);
  // Growth that the host and the floor share, seen apart from both.
  report.Add("cycles.bare first", "ms", before.bare, GoalKind::kNone, 0,
             "20 cycles of the bare service before round 1, beside 20 empty Wine processes");
  report.Add("cycles.bare last", "ms", after.bare, GoalKind::kNone, 0, "the same after the last round");
  report.Add("cycles.noop first", "ms", before.noop, GoalKind::kNone, 0,
             "a Wine process that does nothing, 20 before round 1");
  report.Add("cycles.noop last", "ms", after.noop, GoalKind::kNone, 0, "the same after the last round");
  auto endGrowth = [](const std::vector<double>& first, const std::vector<double>& last) {
    return Ratios({Summarise(last).median}, {Summarise(first).median});
  };
  report.Add("cycles.growth bare", "x", endGrowth(before.bare, after.bare), GoalKind::kNone, 0,
             "median after the last round / median before the first");
  report.Add("cycles.growth noop", "x", endGrowth(before.noop, after.noop), GoalKind::kNone, 0,
             "median after the last round / median before the first");
  report.Add("cycles.records orvosrvc first", "count", First(host.records, window), GoalKind::kNone, 0,
             first + ": lines of the service's process in its log, a cycle");
  report.Add("cycles.records orvosrvc last", "count", Last(host.records, window), GoalKind::kNone, 0,
             last + ": lines of the service's process in its log, a cycle");
  report.Add("cycles.log orvosrvc", "bytes", {static_cast<double>(FileBytes(productLog))}, GoalKind::kNone, 0,
             "the host's trace log at the end");
  report.Add("cycles.log companion", "bytes", {static_cast<double>(FileBytes(companionLog))}, GoalKind::kNone, 0,
             "the companion floor's trace log at the end (the companions' own records)");
  report.Add("cycles.wall", "s", {wallS}, GoalKind::kNone, 0, "the whole group, from the first cycle to the last");
}

}  // namespace bench
