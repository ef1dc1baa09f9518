// Stand-in for the agent server core: one worker thread that runs from start-up
// until clean-up. Built also as failure fixtures: without one export
// (ORVOCORE_NO_STARTUP, ORVOCORE_NO_CLEANUP) or scripted by fixture.ini
// (ORVOCORE_SCRIPTED): [Core] RecordFile, StartUpDelayMs, StartUpHangEvent,
// StartUpResult, CleanUpDelayMs, CleanUpResult, and the ways a core goes wrong:
// StartUpHang=1 and CleanUpHang=1 (never return), Crash=StartUp|CleanUp|Worker
// (an access violation there), Crash=StackOverflow|SmallFrameOverflow (in
// start-up, with 4 KB or small frames), CleanUpHangHeapLocked=1 (the clean-up
// never returns and holds the process heap's lock), Crash=WorkerOverflow (in the worker),
// Crash=WorkerHeapLocked (the worker faults holding the process heap's lock,
// as a fault inside a corrupted heap does), StartUpThrow=1 (a C++ exception out
// of start-up), StartUpAbort=1 (abort() in start-up). FaultGate=<event name>:
// every fault first waits until that event is signalled, so that a test can
// take the process first.
// LoadFromCurrentDirectory=<folder of the installation> (loads orvodep.dll by
// name with that folder current, and traces what came of it). Its detach is
// traced with the way it came. Under the loader lock: DllMainHang=Attach|Detach
// (its DllMain never returns as it is loaded, or unloaded by FreeLibrary),
// Crash=AttachOverflow (its DllMain overflows its stack as it is loaded),
// LoaderLock=UntilCleanUp (a thread of the core holds the loader lock from
// before start-up returns until the clean-up is called) and
// LoaderLockAfterMs=<ms> (a thread of the core takes it that long after
// start-up returned and never lets go).
#include "orvocore.h"

#include <windows.h>

#include <process.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <stdexcept>
#include <utility>

#include "lock_guards.h"
#include "lumkit.h"
#include "settings.h"
#include "trace_record.h"
#include "unique_handles.h"

namespace {

constexpr char kTraceModule[] = "orvocore.dll";

constexpr char kStartUp[] = "AgentServerCoreStartUp";
constexpr char kCleanUp[] = "AgentServerCoreCleanUp";

// The worker's time to report that it runs; far more than it ever needs.
constexpr DWORD kWorkerStartMs = 30000;

// Start-up and clean-up may come from different threads of the host.
SRWLOCK g_lock = SRWLOCK_INIT;
UniqueHandle g_stop;    // manual reset: set once to end the worker
UniqueHandle g_worker;  // valid while the core runs

#ifdef ORVOCORE_SCRIPTED
// fixture.ini [Core] Crash=Worker...: how the worker faults a moment after it runs.
enum WorkerFault : LONG { kWorkerFine, kWorkerAccessViolation, kWorkerOverflow, kWorkerHeapLocked };
volatile LONG g_workerFault = kWorkerFine;
constexpr DWORD kWorkerCrashDelayMs = 500;
// How long a fault waits for its gate at most.
constexpr DWORD kFaultGateWaitMs = 60000;
#endif

// A write through a null pointer: the access violation of a faulty core.
[[maybe_unused]] void Fault() {
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

#ifdef ORVOCORE_SCRIPTED
// Never set: it only keeps the recursion below from looking endless to the compiler.
volatile LONG g_stopRecursion = 0;

// Deeper and deeper, a page a call, until the stack is spent.
int Overflow(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (g_stopRecursion != 0) return frame[0];
  return Overflow(depth + 1) + frame[0];
}

// The same with frames of a few words.
__attribute__((noinline)) int OverflowSmall(int depth) {
  volatile char frame[16];
  frame[0] = static_cast<char>(depth);
  if (g_stopRecursion != 0) return frame[0];
  return OverflowSmall(depth + 1) + frame[0];
}

void WaitForFaultGate();
#endif

unsigned __stdcall Worker(void* context) {
  SetEvent(static_cast<HANDLE>(context));  // running
#ifdef ORVOCORE_SCRIPTED
  const LONG fault = InterlockedCompareExchange(&g_workerFault, 0, 0);
  if (fault != kWorkerFine && WaitForSingleObject(g_stop.get(), kWorkerCrashDelayMs) == WAIT_TIMEOUT) {
    WaitForFaultGate();
    if (fault == kWorkerOverflow) (void)Overflow(0);
    if (fault == kWorkerHeapLocked) HeapLock(GetProcessHeap());
    Fault();
  }
#endif
  WaitForSingleObject(g_stop.get(), INFINITE);
  return 0;
}

#ifdef ORVOCORE_SCRIPTED
namespace settings = orvo::settings;

// fixture.ini [Core] <key>: a number, defaultValue when missing or unusable.
unsigned long ScriptedNumber(const wchar_t* key, unsigned long defaultValue) {
  wchar_t ini[settings::kPathUnits];
  wchar_t raw[64];
  unsigned long value = defaultValue;
  if (!settings::FileInInstallFolder(settings::kFixtureFileName, ini, settings::kPathUnits) ||
      settings::ReadNumber(ini, L"Core", key, 0xFFFFFFFFul, &value, raw, _countof(raw)) !=
          settings::NumberStatus::kOk) {
    return defaultValue;
  }
  return value;
}

// fixture.ini [Core] Crash=<where>: true when it names this place.
bool CrashesIn(const wchar_t* where) {
  wchar_t ini[settings::kPathUnits];
  wchar_t value[32];
  return settings::FileInInstallFolder(settings::kFixtureFileName, ini, settings::kPathUnits) &&
         settings::ReadText(ini, L"Core", L"Crash", value, _countof(value)) == settings::ReadStatus::kOk &&
         _wcsicmp(value, where) == 0;
}

// fixture.ini [Core] FaultGate=<name>: waits until the event is signalled.
void WaitForFaultGate() {
  wchar_t ini[settings::kPathUnits];
  wchar_t name[settings::kPathUnits];
  if (!settings::FileInInstallFolder(settings::kFixtureFileName, ini, settings::kPathUnits) ||
      settings::ReadText(ini, L"Core", L"FaultGate", name, settings::kPathUnits) != settings::ReadStatus::kOk ||
      name[0] == L'\0') {
    return;
  }
  UniqueHandle gate(CreateEventW(nullptr, TRUE, FALSE, name));
  if (!gate) {
    const DWORD error = GetLastError();
    ORVO_TRACE(LOG_ERROR, kTraceModule, kStartUp, "The fault gate cannot be made (error %lu)", error);
    return;
  }
  WaitForSingleObject(gate.get(), kFaultGateWaitMs);
}

// The loader lock, as a thread of a core that calls into the loader and then
// waits on something holds it.
using LockLoaderLockFn = LONG(NTAPI*)(ULONG flags, ULONG* disposition, ULONG_PTR* cookie);
using UnlockLoaderLockFn = LONG(NTAPI*)(ULONG flags, ULONG_PTR cookie);

struct LoaderLockHold {
  DWORD afterMs;     // after start-up returned
  HANDLE taken;      // set once it is held
  HANDLE letGo;      // null: never let go
};
UniqueHandle g_loaderLockTaken;
UniqueHandle g_loaderLockLetGo;
LoaderLockHold g_loaderLockHold;

unsigned __stdcall HoldLoaderLock(void* context) {
  const LoaderLockHold& hold = *static_cast<const LoaderLockHold*>(context);
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const auto lock = reinterpret_cast<LockLoaderLockFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrLockLoaderLock")));
  const auto unlock = reinterpret_cast<UnlockLoaderLockFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrUnlockLoaderLock")));
  if (lock == nullptr || unlock == nullptr) {
    ORVO_TRACE(LOG_ERROR, kTraceModule, kStartUp, "%s", "No LdrLockLoaderLock");
    SetEvent(hold.taken);
    return 0;
  }
  if (hold.afterMs != 0) Sleep(hold.afterMs);
  ORVO_TRACE(LOG_TRACE, kTraceModule, kStartUp, "%s", "A thread of the core takes the loader lock");
  ULONG_PTR cookie = 0;
  ULONG disposition = 0;
  lock(0, &disposition, &cookie);
  SetEvent(hold.taken);
  if (hold.letGo == nullptr) {
    Sleep(INFINITE);
  }
  WaitForSingleObject(hold.letGo, INFINITE);
  unlock(0, cookie);
  ORVO_TRACE(LOG_TRACE, kTraceModule, kCleanUp, "%s", "The thread of the core let the loader lock go");
  return 0;
}

// fixture.ini [Core] LoaderLock=UntilCleanUp or LoaderLockAfterMs=<ms>.
void StartLoaderLockHolder() {
  wchar_t ini[settings::kPathUnits];
  wchar_t value[32] = {};
  const bool untilCleanUp =
      settings::FileInInstallFolder(settings::kFixtureFileName, ini, settings::kPathUnits) &&
      settings::ReadText(ini, L"Core", L"LoaderLock", value, _countof(value)) == settings::ReadStatus::kOk &&
      _wcsicmp(value, L"UntilCleanUp") == 0;
  const DWORD afterMs = ScriptedNumber(L"LoaderLockAfterMs", 0);
  if (!untilCleanUp && afterMs == 0) return;
  g_loaderLockTaken.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (untilCleanUp) g_loaderLockLetGo.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  g_loaderLockHold = {untilCleanUp ? 0 : afterMs, g_loaderLockTaken.get(), g_loaderLockLetGo.get()};
  UniqueHandle thread(
      reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, HoldLoaderLock, &g_loaderLockHold, 0, nullptr)));
  // Held before start-up returns, so that the host runs with it held.
  if (thread && untilCleanUp) WaitForSingleObject(g_loaderLockTaken.get(), INFINITE);
}

// Waits for ever, as a core stuck on a lock would.
void HangForEver(const char* function, const char* why) {
  ORVO_TRACE(LOG_TRACE, kTraceModule, function, "%s", why);
  UniqueHandle never(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  WaitForSingleObject(never.get(), INFINITE);
}

// fixture.ini [Core] StartUpHangEvent=<name>: the start-up waits, without end,
// until that event is signalled, as a hung core would.
void HangUntilReleased() {
  wchar_t ini[settings::kPathUnits];
  wchar_t name[settings::kPathUnits];
  if (!settings::FileInInstallFolder(settings::kFixtureFileName, ini, settings::kPathUnits) ||
      settings::ReadText(ini, L"Core", L"StartUpHangEvent", name, settings::kPathUnits) != settings::ReadStatus::kOk ||
      name[0] == L'\0') {
    return;
  }
  UniqueHandle release(CreateEventW(nullptr, TRUE, FALSE, name));
  if (!release) {
    const DWORD error = GetLastError();
    ORVO_TRACE(LOG_ERROR, kTraceModule, kStartUp, "The release event cannot be made (error %lu)", error);
    return;
  }
  ORVO_TRACE(LOG_TRACE, kTraceModule, kStartUp, "%s", "Hangs until released (fixture.ini [Core] StartUpHangEvent)");
  WaitForSingleObject(release.get(), INFINITE);
}

// fixture.ini [Core] LoadFromCurrentDirectory=<folder>: with that folder of
// the installation current, orvodep.dll is loaded by its name, as a core loads
// its plug-ins; the trace says whether it came from there.
void LoadFromCurrentDirectory() {
  wchar_t ini[settings::kPathUnits];
  wchar_t name[settings::kPathUnits];
  wchar_t folder[settings::kPathUnits];
  if (!settings::FileInInstallFolder(settings::kFixtureFileName, ini, settings::kPathUnits) ||
      settings::ReadText(ini, L"Core", L"LoadFromCurrentDirectory", name, settings::kPathUnits) !=
          settings::ReadStatus::kOk ||
      name[0] == L'\0' || !settings::FileInInstallFolder(name, folder, settings::kPathUnits)) {
    return;
  }
  wchar_t before[MAX_PATH] = {};
  const DWORD kept = GetCurrentDirectoryW(MAX_PATH, before);
  if (!SetCurrentDirectoryW(folder)) {
    const DWORD error = GetLastError();
    ORVO_TRACE(LOG_ERROR, kTraceModule, kStartUp, "The current directory cannot be set (error %lu)", error);
    return;
  }
  const HMODULE module = LoadLibraryW(L"orvodep.dll");
  const DWORD error = module == nullptr ? GetLastError() : 0;
  if (kept != 0 && kept < MAX_PATH) SetCurrentDirectoryW(before);
  if (module == nullptr) {
    ORVO_TRACE(LOG_TRACE, kTraceModule, kStartUp, "orvodep.dll not loaded from the current directory (error %lu)",
               error);
    return;
  }
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(module, path, MAX_PATH);
  FreeLibrary(module);
  ORVO_TRACE_W(LOG_TRACE, kTraceModule, kStartUp, L"orvodep.dll loaded from %s", path);
}

// Bounded UTF-8 text for the record file.
class Lines {
 public:
  void Append(const char* text) {
    const size_t length = strnlen(text, sizeof(m_bytes) - m_length);
    memcpy(m_bytes + m_length, text, length);
    m_length += length;
  }
  void Text(const char* name, const wchar_t* text) {
    Append(name);
    Append("=");
    if (text == nullptr) {
      Append("null\n");
      return;
    }
    char utf8[kStartupTextUnits * 3 + 1];
    const int units = static_cast<int>(wcsnlen(text, kStartupTextUnits));
    const int length =
        units == 0 ? 0 : WideCharToMultiByte(CP_UTF8, 0, text, units, utf8, sizeof(utf8) - 1, nullptr, nullptr);
    utf8[length > 0 ? length : 0] = '\0';
    Append(utf8);
    Append("\n");
  }
  void Number(const char* name, unsigned long value) {
    char line[64];
    _snprintf(line, sizeof(line) - 1, "%s=%lu\n", name, value);
    line[sizeof(line) - 1] = '\0';
    Append(line);
  }
  void Block(const BYTE* block) {
    Append("pbBlock=");
    if (block == nullptr) {
      Append("null\n");
      return;
    }
    char hex[2 * kStartupBlockBytes + 2];
    for (size_t i = 0; i < kStartupBlockBytes; ++i) {
      static const char kDigits[] = "0123456789abcdef";
      hex[2 * i] = kDigits[block[i] >> 4];
      hex[2 * i + 1] = kDigits[block[i] & 0xF];
    }
    hex[2 * kStartupBlockBytes] = '\n';
    hex[2 * kStartupBlockBytes + 1] = '\0';
    Append(hex);
  }
  const char* bytes() const { return m_bytes; }
  DWORD length() const { return static_cast<DWORD>(m_length); }

 private:
  char m_bytes[8192];
  size_t m_length = 0;
};

// fixture.ini [Core] RecordFile=<name>: the start-up arguments, one "name=value" line each.
void RecordArguments(const wchar_t* pwszText1, const wchar_t* pwszText2, const BYTE* pbBlock, const WORD (&words)[4],
                     const DWORD (&dwords)[12]) {
  wchar_t ini[settings::kPathUnits];
  wchar_t name[settings::kPathUnits];
  wchar_t path[settings::kPathUnits];
  if (!settings::FileInInstallFolder(settings::kFixtureFileName, ini, settings::kPathUnits) ||
      settings::ReadText(ini, L"Core", L"RecordFile", name, settings::kPathUnits) != settings::ReadStatus::kOk ||
      !settings::FileInInstallFolder(name, path, settings::kPathUnits)) {
    return;
  }
  static const char* const kWordNames[] = {"wValue1", "wValue2", "wValue3", "wValue4"};
  static const char* const kDwordNames[] = {"dwValue1", "dwValue2", "dwValue3",  "dwValue5",  "dwValue6",  "dwValue7",
                                            "dwValue8", "dwValue9", "dwValue10", "dwValue11", "dwValue12", "dwValue13"};
  Lines lines;
  lines.Text("pwszText1", pwszText1);
  lines.Text("pwszText2", pwszText2);
  lines.Block(pbBlock);
  for (size_t i = 0; i < 4; ++i) lines.Number(kWordNames[i], words[i]);
  for (size_t i = 0; i < 12; ++i) lines.Number(kDwordNames[i], dwords[i]);

  UniqueFile file(
      CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    const DWORD error = GetLastError();
    ORVO_TRACE(LOG_ERROR, kTraceModule, kStartUp, "The record file cannot be created (error %lu)", error);
    return;
  }
  DWORD written = 0;
  if (!WriteFile(file.get(), lines.bytes(), lines.length(), &written, nullptr)) {
    const DWORD error = GetLastError();
    ORVO_TRACE(LOG_ERROR, kTraceModule, kStartUp, "The record file cannot be written (error %lu)", error);
  }
}
#endif  // ORVOCORE_SCRIPTED

// Unused in the fixture without a start-up export.
[[maybe_unused]] ORVO_BOOL8 StartWorker() {
  // The failure is traced once the lock is let go.
  char failure[96] = {};
  {
    SrwExclusiveGuard lock(g_lock);
    if (g_worker) {
      _snprintf(failure, sizeof(failure) - 1, "%s", "The core is already running");
    } else {
      UniqueHandle running(CreateEventW(nullptr, TRUE, FALSE, nullptr));
      g_stop.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!running || !g_stop) {
        const DWORD error = GetLastError();
        g_stop.reset();
        _snprintf(failure, sizeof(failure) - 1, "CreateEventW failed (error %lu)", error);
      } else {
        UniqueHandle worker(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, Worker, running.get(), 0, nullptr)));
        if (!worker) {
          const DWORD error = GetLastError();
          g_stop.reset();
          _snprintf(failure, sizeof(failure) - 1, "_beginthreadex failed (error %lu)", error);
        } else {
          // Wait for the worker, or its end should it die first.
          const HANDLE waits[] = {running.get(), worker.get()};
          const DWORD wait = WaitForMultipleObjects(2, waits, FALSE, kWorkerStartMs);
          if (wait != WAIT_OBJECT_0) {
            const DWORD error = GetLastError();
            SetEvent(g_stop.get());
            WaitForSingleObject(worker.get(), INFINITE);
            g_stop.reset();
            _snprintf(failure, sizeof(failure) - 1, "The worker did not start (wait %lu, error %lu)", wait, error);
          } else {
            g_worker = std::move(worker);
            return 1;
          }
        }
      }
    }
  }
  ORVO_TRACE(LOG_ERROR, kTraceModule, kStartUp, "%s", failure);
  return 0;
}

}  // namespace

#ifndef ORVOCORE_NO_STARTUP
ORVOCORE_API ORVO_BOOL8 AgentServerCoreStartUp(const wchar_t* pwszText1, const wchar_t* pwszText2, const BYTE* pbBlock,
                                               WORD wValue1, WORD wValue2, WORD wValue3, WORD wValue4, DWORD dwValue1,
                                               DWORD dwValue2, DWORD dwValue3, DWORD dwValue5, DWORD dwValue6,
                                               DWORD dwValue7, DWORD dwValue8, DWORD dwValue9, DWORD dwValue10,
                                               DWORD dwValue11, DWORD dwValue12, DWORD dwValue13) {
  ORVO_TRACE(LOG_TRACE, kTraceModule, kStartUp, "%s", "Entry");
  ORVO_TRACE(LOG_TRACE, kTraceModule, kStartUp, "%s", "AgentServerCoreStartUp called");
  ORVO_TRACE(LOG_DETAIL, kTraceModule, kStartUp, "pwszText1 %s, pwszText2 %s, pbBlock %s", pwszText1 ? "set" : "null",
             pwszText2 ? "set" : "null", pbBlock ? "set" : "null");
#ifdef ORVOCORE_SCRIPTED
  const WORD words[4] = {wValue1, wValue2, wValue3, wValue4};
  const DWORD dwords[12] = {dwValue1, dwValue2, dwValue3,  dwValue5,  dwValue6,  dwValue7,
                            dwValue8, dwValue9, dwValue10, dwValue11, dwValue12, dwValue13};
  RecordArguments(pwszText1, pwszText2, pbBlock, words, dwords);
  LoadFromCurrentDirectory();
  // A slow start-up keeps the service process in view for a test.
  Sleep(ScriptedNumber(L"StartUpDelayMs", 0));
  HangUntilReleased();
  if (ScriptedNumber(L"StartUpHang", 0) != 0) {
    HangForEver(kStartUp, "Hangs for ever (fixture.ini [Core] StartUpHang=1)");
  }
  if (CrashesIn(L"StartUp")) {
    ORVO_TRACE(LOG_TRACE, kTraceModule, kStartUp, "%s", "Crashes (fixture.ini [Core] Crash=StartUp)");
    WaitForFaultGate();
    Fault();
  }
  if (CrashesIn(L"StackOverflow")) {
    ORVO_TRACE(LOG_TRACE, kTraceModule, kStartUp, "%s", "Overflows its stack (fixture.ini [Core] Crash=StackOverflow)");
    WaitForFaultGate();
    (void)Overflow(0);
  }
  if (CrashesIn(L"SmallFrameOverflow")) {
    ORVO_TRACE(LOG_TRACE, kTraceModule, kStartUp, "%s",
               "Overflows its stack (fixture.ini [Core] Crash=SmallFrameOverflow)");
    WaitForFaultGate();
    (void)OverflowSmall(0);
  }
  if (ScriptedNumber(L"StartUpThrow", 0) != 0) {
    ORVO_TRACE(LOG_TRACE, kTraceModule, kStartUp, "%s", "Throws (fixture.ini [Core] StartUpThrow=1)");
    WaitForFaultGate();
    throw std::runtime_error("thrown out of AgentServerCoreStartUp on purpose");
  }
  if (ScriptedNumber(L"StartUpAbort", 0) != 0) {
    ORVO_TRACE(LOG_TRACE, kTraceModule, kStartUp, "%s", "Aborts (fixture.ini [Core] StartUpAbort=1)");
    WaitForFaultGate();
    abort();
  }
  if (CrashesIn(L"Worker")) InterlockedExchange(&g_workerFault, kWorkerAccessViolation);
  if (CrashesIn(L"WorkerOverflow")) InterlockedExchange(&g_workerFault, kWorkerOverflow);
  if (CrashesIn(L"WorkerHeapLocked")) InterlockedExchange(&g_workerFault, kWorkerHeapLocked);
  const unsigned long scripted = ScriptedNumber(L"StartUpResult", 1);
  if (scripted == 0) {
    ORVO_TRACE(LOG_ERROR, kTraceModule, kStartUp, "%s", "Fails on purpose (fixture.ini [Core] StartUpResult=0)");
    ORVO_TRACE(LOG_TRACE, kTraceModule, kStartUp, "%s", "Exit");
    return 0;
  }
#else
  (void)wValue1, (void)wValue2, (void)wValue3, (void)wValue4, (void)dwValue1, (void)dwValue2;
  (void)dwValue3, (void)dwValue5, (void)dwValue6, (void)dwValue7, (void)dwValue8, (void)dwValue9;
  (void)dwValue10, (void)dwValue11, (void)dwValue12, (void)dwValue13;
#endif
  const ORVO_BOOL8 started = StartWorker();
#ifdef ORVOCORE_SCRIPTED
  // Once the worker runs: its start needs the lock too.
  if (started) StartLoaderLockHolder();
#endif
  ORVO_TRACE(LOG_TRACE, kTraceModule, kStartUp, "%s", "Exit");
  return started;
}
#endif

#ifndef ORVOCORE_NO_CLEANUP
ORVOCORE_API ORVO_BOOL8 AgentServerCoreCleanUp() {
  ORVO_TRACE(LOG_TRACE, kTraceModule, kCleanUp, "%s", "AgentServerCoreCleanUp called");
#ifdef ORVOCORE_SCRIPTED
  if (g_loaderLockLetGo) SetEvent(g_loaderLockLetGo.get());
#endif
  bool running = true;
  {
    SrwExclusiveGuard lock(g_lock);
    UniqueHandle worker = std::move(g_worker);
    if (worker) {
      SetEvent(g_stop.get());
      WaitForSingleObject(worker.get(), INFINITE);
      worker.reset();
      g_stop.reset();
    } else {
      running = false;
    }
  }
  if (!running) {
    ORVO_TRACE(LOG_ERROR, kTraceModule, kCleanUp, "%s", "The core is not running");
    return 0;
  }
#ifdef ORVOCORE_SCRIPTED
  // A slow clean-up, for the waits that follow a STOP.
  Sleep(ScriptedNumber(L"CleanUpDelayMs", 0));
  if (ScriptedNumber(L"CleanUpHang", 0) != 0) {
    HangForEver(kCleanUp, "Hangs for ever (fixture.ini [Core] CleanUpHang=1)");
  }
  if (ScriptedNumber(L"CleanUpHangHeapLocked", 0) != 0) {
    // As a clean-up stuck inside a corrupted heap: every allocation of the
    // process waits from here on.
    ORVO_TRACE(LOG_TRACE, kTraceModule, kCleanUp, "%s",
               "Hangs for ever holding the heap's lock (fixture.ini [Core] CleanUpHangHeapLocked=1)");
    UniqueHandle never(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HeapLock(GetProcessHeap());
    WaitForSingleObject(never.get(), INFINITE);
  }
  if (CrashesIn(L"CleanUp")) {
    ORVO_TRACE(LOG_TRACE, kTraceModule, kCleanUp, "%s", "Crashes (fixture.ini [Core] Crash=CleanUp)");
    WaitForFaultGate();
    Fault();
  }
  if (ScriptedNumber(L"CleanUpResult", 1) == 0) {
    ORVO_TRACE(LOG_ERROR, kTraceModule, kCleanUp, "%s", "Fails on purpose (fixture.ini [Core] CleanUpResult=0)");
    return 0;
  }
#endif
  return 1;
}
#endif

#ifdef ORVOCORE_SCRIPTED
// FreeLibrary detaches with a null reserved argument; the end of the process
// with a non-null one, its threads already gone.
// fixture.ini [Core] DllMainHang=<when>: true when it names this one.
bool DllMainHangs(const wchar_t* when) {
  wchar_t ini[settings::kPathUnits];
  wchar_t value[32];
  return settings::FileInInstallFolder(settings::kFixtureFileName, ini, settings::kPathUnits) &&
         settings::ReadText(ini, L"Core", L"DllMainHang", value, _countof(value)) == settings::ReadStatus::kOk &&
         _wcsicmp(value, when) == 0;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    if (DllMainHangs(L"Attach")) HangForEver("DllMain", "Hangs for ever as it is loaded (fixture.ini [Core] DllMainHang=Attach)");
    if (CrashesIn(L"AttachOverflow")) {
      ORVO_TRACE(LOG_TRACE, kTraceModule, "DllMain", "%s",
                 "Overflows its stack as it is loaded (fixture.ini [Core] Crash=AttachOverflow)");
      WaitForFaultGate();
      (void)Overflow(0);
    }
  }
  if (reason == DLL_PROCESS_DETACH) {
    ORVO_TRACE(LOG_TRACE, kTraceModule, "DllMain", "%s",
               reserved == nullptr ? "Detached by FreeLibrary" : "Detached as the process ends");
    if (reserved == nullptr && DllMainHangs(L"Detach")) {
      HangForEver("DllMain", "Hangs for ever as it is unloaded (fixture.ini [Core] DllMainHang=Detach)");
    }
  }
  return TRUE;
}
#endif
