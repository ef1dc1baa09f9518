// Footprint figures: the private bytes of the running service, and the parts of
// them that the core stand-in, the companion DLLs and one thread account for.
#include <windows.h>

#include <process.h>
#include <psapi.h>
#include <string.h>
#include <tlhelp32.h>

#include <string>
#include <vector>

#include "orvobench.h"
#include "orvocore.h"
#include "proc_address.h"

namespace bench {

// Prices the host's memory by subtraction. MeasureCore and MeasureMemoryParts read this process's
// own private bytes before and after a load, a start-up or a thread creation and put the growth
// into a CoreCost. FootprintFigures measures nothing itself: it sets those parts against the looks
// IdleFigures took of the running services and adds the rows. Whatever else allocates or frees
// here between two readings lands in the difference, so the order of steps inside each measurement
// matters. SizeFigures stands apart and reads file sizes from disk.
double PrivateBytes(const ProcessLook& l) {
  return static_cast<double>(l.privateUsage != 0 ? l.privateUsage : l.pagefileUsage);
}
// Uses the same fallback as PrivateBytes, so that figures of this process and of the services can
// be subtracted from each other. The result is a double because a difference may be negative,
// which an unsigned size would wrap.
double SelfPrivateBytes() {
  PROCESS_MEMORY_COUNTERS_EX memory = {};
  memory.cb = sizeof(memory);
  if (!GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof(memory))) {
    Fail("GetProcessMemoryInfo", GetLastError());
  }
  return static_cast<double>(memory.PrivateUsage != 0 ? memory.PrivateUsage : memory.PagefileUsage);
}

// The stack the host's closure watcher reserves.
constexpr unsigned kWatcherStackBytes = 256 * 1024;

struct WaitJob {
  HANDLE release;
  HANDLE up;             // set once the thread runs its own code
  double reservedBytes;  // the allocation that holds the thread's stack
};

unsigned __stdcall WaitOnly(void* context) {
  WaitJob* job = static_cast<WaitJob*>(context);
  // The regions of one allocation, from its base: reserved, guard and committed parts.
  MEMORY_BASIC_INFORMATION region = {};
  if (VirtualQuery(&region, &region, sizeof(region)) == sizeof(region)) {
    void* const base = region.AllocationBase;
    const char* at = static_cast<const char*>(base);
    while (VirtualQuery(at, &region, sizeof(region)) == sizeof(region) && region.AllocationBase == base) {
      job->reservedBytes += static_cast<double>(region.RegionSize);
      at += region.RegionSize;
    }
  }
  SetEvent(job->up);
  WaitForSingleObject(job->release, INFINITE);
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

  // Private bytes it adds, and the stack it was given.
  auto threadBytes = [](unsigned stackBytes, unsigned flags, double* reservedBytes, double* guardAllocations) {
    UniqueHandle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    UniqueHandle up(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!release || !up) Fail("CreateEventW", GetLastError());
    WaitJob job{release.get(), up.get(), 0};
    const double beforeThread = SelfPrivateBytes();
    const DWORD guardsBefore = GuardAllocations(GetCurrentProcess());
    UniqueHandle thread(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, stackBytes, WaitOnly, &job, flags, nullptr)));
    if (!thread) Fail("_beginthreadex", GetLastError());
    WaitForSingleObject(up.get(), INFINITE);
    Pause(100);
    const double bytes = SelfPrivateBytes() - beforeThread;
    *guardAllocations = static_cast<double>(GuardAllocations(GetCurrentProcess())) - guardsBefore;
    SetEvent(release.get());
    WaitForSingleObject(thread.get(), INFINITE);
    *reservedBytes = job.reservedBytes;
    return bytes;
  };
  cost->threadBytes = threadBytes(0, 0, &cost->threadStackBytes, &cost->guardAllocationsPerThread);
  double unused = 0;
  cost->smallThreadBytes =
      threadBytes(kWatcherStackBytes, STACK_SIZE_PARAM_IS_A_RESERVATION, &cost->smallThreadStackBytes, &unused);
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

void FootprintFigures(const IdleLooks& looks, const CoreCost& core, Report& report) {
  const double product = PrivateBytes(looks.product);
  const char* memorySource = looks.product.privateUsage != 0
                                 ? "PrivateUsage"
                                 : "PagefileUsage (Wine: resident anonymous; PrivateUsage gives 0)";
  report.Add("private.orvosrvc", "MiB", {product / kMiB}, GoalKind::kNone, 0, memorySource);
  report.Add("private.orvosrvc after controls", "MiB", {PrivateBytes(looks.productAfter) / kMiB});
  report.Add("private.bare", "MiB", {PrivateBytes(looks.bare) / kMiB}, GoalKind::kNone, 0, "the bare service");
  report.Add("private.protocol", "MiB", {PrivateBytes(looks.protocol) / kMiB}, GoalKind::kNone, 0,
             "the protocol floor: its reports, debugger lines and checkpoint thread");
  report.Add("private.companion", "MiB", {PrivateBytes(looks.companion) / kMiB}, GoalKind::kNone, 0,
             "the companion floor: the protocol, the companion DLLs and the core stand-in started");
  report.Add("private.orvosrvc - companion", "MiB", {(product - PrivateBytes(looks.companion)) / kMiB},
             GoalKind::kBelow, 1.0, "the host's own private bytes");
  // The same without what each thread stack holds, as one waiting thread of
  // this process adds it: under Wine 8 every thread that starts has 960 KiB of
  // its stack cleared (so made resident) before its own code runs, which
  // Windows never does; and Wine keeps an ended thread's stack until the next
  // thread ends. Thread counts have goals of their own.
  if (core.guardAllocationsPerThread >= 1) {
    auto stacks = [&](const ProcessLook& l) { return l.guardAllocations / core.guardAllocationsPerThread; };
    auto besidesStacks = [&](const ProcessLook& l) { return PrivateBytes(l) - stacks(l) * core.threadBytes; };
    report.Add("stacks.orvosrvc", "stacks", {stacks(looks.product)}, GoalKind::kNone, 0,
               "thread stacks held, live or kept after their thread ended (guard-page allocations)");
    report.Add("stacks.companion", "stacks", {stacks(looks.companion)}, GoalKind::kNone, 0,
               "thread stacks held by the companion floor");
    report.Add("private.orvosrvc - companion, besides stacks", "MiB",
               {(besidesStacks(looks.product) - besidesStacks(looks.companion)) / kMiB}, GoalKind::kBelow, 1.0,
               "each less its stacks x private.part one waiting thread");
  }
  report.Add("private.core stand-in", "MiB", {core.bytes / kMiB}, GoalKind::kNone, 0,
             "loaded and started in this process");
  report.Add("private.orvosrvc besides core", "MiB", {(product - core.bytes) / kMiB}, GoalKind::kBelow, 4.0);
  if (core.guardAllocationsPerThread >= 1) {
    // The core stand-in's own threads are in its share already.
    const double hostStacks = looks.product.guardAllocations / core.guardAllocationsPerThread - core.threads;
    report.Add("private.orvosrvc besides core and stacks", "MiB",
               {(product - core.bytes - hostStacks * core.threadBytes) / kMiB}, GoalKind::kBelow, 4.0,
               "less the stacks not the core's x private.part one waiting thread");
  }
  report.Add("private.orvosrvc - bare - core", "MiB", {(product - PrivateBytes(looks.bare) - core.bytes) / kMiB},
             GoalKind::kNone, 0, "the host's own share");
  report.Add("private.part companion DLLs", "MiB", {core.companionBytes / kMiB}, GoalKind::kNone, 0,
             "lumkit+pradel+orvomisc loaded in this process");
  report.Add("private.part one waiting thread", "MiB", {core.threadBytes / kMiB}, GoalKind::kNone, 0,
             "default stack; created in this process");
  report.Add("private.part one waiting thread, 256 KiB stack", "MiB", {core.smallThreadBytes / kMiB}, GoalKind::kNone,
             0, "reserved as the closure watcher reserves it; created in this process");
  report.Add("stack.reserved default", "KiB", {core.threadStackBytes / 1024}, GoalKind::kNone, 0,
             "what a thread of this process was given");
  report.Add("stack.reserved 256 KiB asked", "KiB", {core.smallThreadStackBytes / 1024}, GoalKind::kNone, 0,
             "STACK_SIZE_PARAM_IS_A_RESERVATION");
}

void SizeFigures(const Installation& inst, Report& report) {
  auto size = [](const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
      Fail("size of " + Utf8(path), GetLastError());
    // The high half counts units of 2^32 bytes: high 1 and low 10 give 4294967306. A double holds
    // whole numbers exactly up to 2^53.
    return static_cast<double>(data.nFileSizeLow) + 4294967296.0 * data.nFileSizeHigh;
  };
  report.Section("6. File sizes: the installation as built, the floor services and the minimal client");
  for (const wchar_t* file : {L"orvosrvc.exe", L"lumkit.dll", L"orvocore.dll", L"orvomisc.dll", L"pradel.dll"}) {
    report.Add("size." + Utf8(file), "bytes", {size(Join(inst.dir, file))});
  }
  // The floor programs and the client are looked for beside the running benchmark, not in the
  // installation.
  const std::wstring here = FolderOf(ExePath());
  for (const wchar_t* file : {L"compsvc.exe", L"protosvc.exe", L"baresvc.exe", L"minclient.exe"}) {
    report.Add("size." + Utf8(file), "bytes", {size(Join(here, file))});
  }
}

}  // namespace bench
