// The benchmark tables of bench/README.md, written from one run's report: the command that
// made them and the commit it ran at stand above them, so a reader can tell
// where every figure came from and how to make them again.
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "orvobench.h"

namespace bench {
namespace {

// Compares the whole name, case included, so the names used in this file must match the ones given
// to Report::Add letter for letter. Null when no row has the name.
const Row* Find(const Report& report, const std::string& name) {
  for (const Row& row : report.Rows()) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// Ratios and counts stand as bare numbers; other units bring their own leading space, so "ms"
// becomes " ms" and can be appended directly.
std::string Unit(const Row& row) {
  if (row.unit == "x" || row.unit == "count") return "";
  return " " + row.unit;
}

// The median with its unit, and p10-p90 where there is more than one sample.
std::string Cell(const Report& report, const std::string& name) {
  // A missing row and a row without samples both give an empty cell, which keeps the table's
  // columns in place. With a median of 12, p10 of 11 and p90 of 14 in ms the cell reads like 12 ms
  // (11–14); a single sample has no brackets.
  const Row* row = Find(report, name);
  if (row == nullptr || row->s.n == 0) return "";
  std::string text = FormatNumber(row->s.median) + Unit(*row);
  if (row->s.n > 1) text += " (" + FormatNumber(row->s.p10) + "–" + FormatNumber(row->s.p90) + ")";
  return text;
}

// The time at which the tables are written, after the measuring, not the start of the run.
std::string Stamp() {
  SYSTEMTIME now;
  GetSystemTime(&now);
  char text[40];
  _snprintf(text, sizeof(text) - 1, "%04u-%02u-%02u %02u:%02u UTC", now.wYear, now.wMonth, now.wDay, now.wHour,
            now.wMinute);
  text[sizeof(text) - 1] = '\0';
  return text;
}

}  // namespace

void WriteReadmeTables(const Report& report, const Options& o) {
  std::string md;
  md += "One full run of `bash scripts/bench.sh --readme` at commit `" + o.describe + "` (" + Stamp() + ", " +
        (RunningUnderWine() ? "under Wine" : "on Windows") +
        "), which wrote these tables: medians, p10–p90 in brackets. Ratios are taken round by round "
        "(each round starts and stops every service once, in turn) and then summarised.\n\n";

  struct ServiceRow {
    const char* label;
    const char* key;        // start.<key>, stop.<key>
    const char* companion;  // start.ratio <companion>, stop.ratio <companion>
    const char* protocol;   // start.ratio <protocol>
  };
  // One row a case, as the table reads.
  // clang-format off
  const ServiceRow services[] = {
      {"orvosrvc", "orvosrvc", "orvosrvc/companion", "orvosrvc/protocol"},
      {"orvosrvc untraced", "orvosrvc untraced", "untraced/companion untraced", "untraced/protocol"},
      {"companion floor", "companion", nullptr, "companion/protocol"},
      {"companion floor untraced", "companion untraced", nullptr, nullptr},
      {"protocol floor", "protocol", nullptr, nullptr},
      {"bare service", "bare", nullptr, nullptr},
  };
  // clang-format on
  md +=
      "| Service | start | stop, late | stop, early | start / companion floor | stop, late / companion floor | "
      "stop, early / companion floor | start / protocol floor | stop, late / protocol floor |\n"
      "|---|---|---|---|---|---|---|---|---|\n";
  for (const ServiceRow& s : services) {
    auto ratio = [&](const char* phase, const char* pair) {
      return pair == nullptr ? std::string() : Cell(report, std::string(phase) + ".ratio " + pair);
    };
    md += std::string("| ") + s.label + " | " + Cell(report, std::string("start.") + s.key) + " | " +
          Cell(report, std::string("stop.") + s.key) + " | " + Cell(report, std::string("stop.early.") + s.key) +
          " | " + ratio("start", s.companion) + " | " + ratio("stop", s.companion) + " | " +
          ratio("stop.early", s.companion) + " | " + ratio("start", s.protocol) + " | " + ratio("stop", s.protocol) +
          " |\n";
  }
  md +=
      "\nThe untraced host is set against the untraced companion floor. Start: `StartServiceW` to the first "
      "RUNNING seen; stop: `ControlService` STOP to STOPPED seen (1 ms polls of the SCM); " +
      std::to_string(o.cycles) + " rounds: in half of them (late) the STOP goes " + std::to_string(o.settleMs) +
      " ms after RUNNING was seen, in the other half (early) 0 to 150 ms after it, 30 ms apart in turn.\n\n";

  if (const Row* window = Find(report, "cycles.orvosrvc first")) {
    // Many short cycles: the cost at the end of the run against its start.
    const std::string n = std::to_string(window->s.n);
    md += "| Service | cycle, first " + n + " rounds | cycle, last " + n +
          " rounds | growth | start growth | stop growth |\n|---|---|---|---|---|---|\n";
    const std::pair<const char*, const char*> cycled[] = {{"orvosrvc", "orvosrvc"}, {"companion floor", "companion"}};
    for (const auto& [label, key] : cycled) {
      const std::string k = key;
      md += std::string("| ") + label + " | " + Cell(report, "cycles." + k + " first") + " | " +
            Cell(report, "cycles." + k + " last") + " | " + Cell(report, "cycles.growth " + k) + " | " +
            Cell(report, "cycles.growth.start " + k) + " | " + Cell(report, "cycles.growth.stop " + k) + " |\n";
    }
    md += "\n" + std::to_string(o.cycleRounds) +
          " rounds, each one start and stop of the host and one of the companion floor (both traced), who goes first "
          "turning each round; a cycle is `StartServiceW` to RUNNING seen and `ControlService` STOP to the process's "
          "end (the " +
          std::to_string(o.cycleGapMs) + " ms between RUNNING and STOP left out), each start " +
          std::to_string(o.cycleRestMs) + " ms after the last process ended; growth is the median of the last " + n +
          " rounds over the median of the first " + n + ". The host's growth over the floor's, " +
          Cell(report, "cycles.growth orvosrvc/companion") + ", spread over 1,000 draws with replacement of each window " +
          Cell(report, "cycles.growth orvosrvc/companion resampled") + "; the host's trace records a cycle " +
          Cell(report, "cycles.records orvosrvc first") + " first and " + Cell(report, "cycles.records orvosrvc last") +
          " last; its trace log at the end " + Cell(report, "cycles.log orvosrvc") +
          "; from before the first round to after the last, a cycle of the bare service grew by " +
          Cell(report, "cycles.growth bare") + " and an empty Wine process by " + Cell(report, "cycles.growth noop") +
          "; the group took " +
          Cell(report, "cycles.wall") + ".\n\n";
  }

  md += "| Goal | median (p10–p90) | goal | result |\n|---|---|---|---|\n";
  for (const Row& row : report.Rows()) {
    if (row.goal == GoalKind::kNone) continue;
    md += "| `" + row.name + "` | " + Cell(report, row.name) + " | " + GoalText(row) + " | " +
          (row.met ? "met" : "MISSED") + " |\n";
  }

  // One row a case, as the table reads.
  // clang-format off
  const char* const others[] = {
      "verb.start", "minimal.start", "verb.status", "minimal.status", "verb.stop", "minimal.stop",
      "verb.start to NUL", "minimal.start to NUL", "verb.status to NUL", "minimal.status to NUL",
      "verb.stop to NUL", "minimal.stop to NUL",
      "scm.start to RUNNING", "scm.stop to STOPPED", "sc query", "verb.install", "verb.uninstall", "process.noop",
      "process.load companions", "start.call.orvosrvc", "start.call.companion", "start.call.bare",
      "start.pending.orvosrvc", "start.pending.companion", "stop.call.orvosrvc", "stop.call.companion",
      "stop.pending.orvosrvc", "stop.pending.companion", "trace records a start+stop",
      "private.orvosrvc", "private.companion", "private.protocol", "private.bare", "private.core stand-in",
      "threads.orvosrvc", "threads.companion", "threads.protocol", "threads.bare", "handles.orvosrvc before",
      "trace.lumkit 1 thread", "trace.lumkit 3 threads", "trace.floor buffered 1 thread",
      "trace.part order lock take+release", "trace.part mutex wait+release", "trace.part WriteFile append",
      "size.orvosrvc.exe", "size.lumkit.dll", "size.pradel.dll", "size.orvomisc.dll", "size.orvocore.dll",
      "size.compsvc.exe", "size.protosvc.exe", "size.baresvc.exe", "size.minclient.exe",
  };
  // clang-format on
  md += "\n| Figure | median (p10–p90) | how |\n|---|---|---|\n";
  for (const char* name : others) {
    const Row* row = Find(report, name);
    if (row == nullptr) continue;
    md += "| `" + row->name + "` | " + Cell(report, name) + " | " + row->note + " |\n";
  }
  WriteWholeFile(o.markdown, md);
}

}  // namespace bench
