#pragma once
// What orvobench's figure groups share: the run's options, the services they
// measure and one entry point a group. Each group lives in the file named for it.
#include <windows.h>

#include <string>
#include <vector>

#include "bench_support.h"
#include "lumkit.h"

namespace bench {

constexpr double kMiB = 1024.0 * 1024.0;

struct Options {
  bool quick = false;
  bool cleanupOnly = false;
  bool keepWork = false;  // the installations and their trace logs stay, for a look afterwards
  std::wstring results;
  std::wstring dist;
  std::wstring work;
  std::string describe = "unknown";
  std::wstring markdown;  // bench/README.md's tables are written here when set
  std::wstring only;      // one figure group ("start-stop", "verbs" or "cycles"), for a look at one cost

  int cycles = 240;     // start/stop rounds, each service once a round (a multiple of twelve)
  int verbRounds = 100;  // -install, -start -status -stop beside the minimal client, -uninstall
  int idleWindows = 3;  // idle CPU windows
  DWORD idleWindowMs = 10000;
  int controls = 1000;            // user controls 128
  int traceReps = 7;              // trace runs of each kind
  unsigned traceRecords = 30000;  // records a trace run (split over the threads)
  DWORD settleMs = 300;           // a running service's time to finish its start-up before a late STOP
  DWORD restMs = 100;             // after a service's process has ended, before the next start
  // Many short cycles of the host and the companion floor in turn, to see that
  // their cost stays flat: the STOP soon after RUNNING, a short rest between.
  int cycleRounds = 1000;
  DWORD cycleGapMs = 150;  // RUNNING seen to the STOP: past the host's work after RUNNING (100 ms on)
  DWORD cycleRestMs = 20;  // a process's end to the next start
  int cycleWindow = 100;   // rounds at each end whose medians are set against each other
};

std::wstring ExePath();
void Progress(const char* text);
// a[i] / b[i], pair by pair.
std::vector<double> Ratios(const std::vector<double>& a, const std::vector<double>& b);

// A service that the start/stop and idle figures drive. Every time is the
// SCM's: from the call to the state first seen (1 ms polls), or to the call's return.
struct Target {
  std::wstring name;
  UniqueScHandle service;
  std::vector<double> startCall;  // StartServiceW returned: the service's first report
  std::vector<double> start;      // StartServiceW to RUNNING seen
  std::vector<double> stopCall;   // ControlService STOP returned: the handler's report
  std::vector<double> stop;       // ControlService STOP to STOPPED seen, STOP sent long after RUNNING
  std::vector<double> stopEarly;  // the same, STOP sent 0 to 150 ms after RUNNING was seen
  std::vector<double> exit;       // ControlService STOP to the process's end
  std::vector<double> records;    // lines its trace log grew by in the cycle, when it has one
};

// The services side by side: the host as installed, the host with tracing off,
// the companion floor (the protocol floor and the host's calls of its companion
// libraries) from an installation as installed and from one with tracing off,
// the protocol floor (the host's status reports and debugger lines only) and
// the bare service (what the SCM costs).
struct Targets {
  Target product;
  Target untraced;  // an installation whose orvosrvc.ini has [Log] Levels=0
  Target companion;
  Target companionUntraced;
  Target protocol;
  Target bare;
  std::vector<Target*> All() { return {&product, &untraced, &companion, &companionUntraced, &protocol, &bare}; }
};

// ---- readme_table.cpp: bench/README.md's tables from one run ------------

void WriteReadmeTables(const Report& report, const Options& o);

// ---- start_stop.cpp: start and stop against the floors ----------------------

// inst is the product's installation: its trace log gives the records of a start and a stop.
void StartStopFigures(const Options& o, const Scm& scm, const Installation& inst, Targets& t, Report& report);

// ---- cycles.cpp: many start and stop cycles, the host against the companion floor

// The product (traced) and the companion floor (traced), one cycle each a round;
// their trace logs are productLog and companionLog.
void CycleFigures(const Options& o, const Scm& scm, Targets& t, const std::wstring& productLog,
                  const std::wstring& companionLog, Report& report);

// ---- verbs.cpp: the verbs as a user runs them, and Wine processes for scale -

// Against the minimal client (bench/minclient.exe beside orvobench).
void VerbFigures(const Options& o, const Scm& scm, const Installation& inst, ServiceJanitor& janitor, Report& report);
// The child mode "--load DIR": loads the companion DLLs of an installation.
int LoadCompanions(const std::wstring& dir);

// ---- footprint.cpp: private bytes -------------------------------------------

// What the core stand-in adds to a process, and the parts of the host's
// private bytes that are not its code's doing; measured in this process.
struct CoreCost {
  double bytes = 0;
  double threads = 0;
  double companionBytes = 0;                               // lumkit, pradel, orvomisc loaded
  double threadBytes = 0;                                  // one more thread that only waits, default stack
  double smallThreadBytes = 0;                             // the same with the watcher's stack reservation
  double threadStackBytes = 0, smallThreadStackBytes = 0;  // the stacks they were given
  double guardAllocationsPerThread = 0;                    // what one more thread adds to GuardAllocations
};
double SelfPrivateBytes();
double PrivateBytes(const ProcessLook& l);
CoreCost MeasureCore(const Installation& inst);
void MeasureMemoryParts(const Installation& inst, double lumkitBytes, CoreCost* cost);

// The running services as the idle figures saw them.
struct IdleLooks {
  ProcessLook product;       // after start-up
  ProcessLook productAfter;  // after the user controls
  ProcessLook bare;
  ProcessLook protocol;
  ProcessLook companion;
};
void FootprintFigures(const IdleLooks& looks, const CoreCost& core, Report& report);
// The files of the installation as shipped, and the floor services.
void SizeFigures(const Installation& inst, Report& report);

// ---- idle.cpp: idle CPU, threads, handles, user controls --------------------

IdleLooks IdleFigures(const Options& o, const Scm& scm, Targets& t, const CoreCost& core, Report& report);

// ---- trace_cost.cpp: records through lumkit against buffered writes ---------

using PFN_WRITE_LOG_ENTRY = decltype(&WriteLogEntry);
using PFN_SET_LOG_OPTIONS = decltype(&SetLogOptions);

struct Lumkit {
  UniqueModule module;
  PFN_WRITE_LOG_ENTRY write = nullptr;
  PFN_SET_LOG_OPTIONS options = nullptr;
};
// The installation's lumkit.dll, loaded into this process.
Lumkit LoadLumkit(const Installation& inst);
// Points lumkit at a fresh file, every level kept.
void UseLog(const Lumkit& l, const std::wstring& path);

void TraceFigures(const Options& o, const Lumkit& lumkit, const std::wstring& dir, Report& report);

}  // namespace bench
