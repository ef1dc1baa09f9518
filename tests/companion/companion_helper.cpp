// A second process for the companion tests. It is copied into an installation
// folder and run from there, so it loads that installation's DLLs.
//   companion_helper log <count> <tag> <ready semaphore> <go event> [<log path>]
//     Releases the semaphore, waits for the event, then writes <count> records
//     "<tag> <n> <padding>" to the default log file, or to <log path>.
//   companion_helper hold <log path> <held event> <release event> [<turns> <ms> busy|idle]
//     Takes the log file's order lock as lumkit.dll does, sets <held event> and
//     keeps the lock until <release event> is set: a writer that does not let go.
//     With <turns>: takes it that many times in a row, keeping it <ms> each time
//     with the processor busy or idle (asleep), and ends: a slow writer that
//     is alive, or one that hands the lock on and takes it again.
//   companion_helper hold <log path> <held event> <release event> creep <ms>
//     Takes the lock and keeps it until <release event> is set, raising the
//     take count every <ms> meanwhile: a holder that looks busy and never lets go.
//   companion_helper name reg|event <base name> <output file>
//     Writes the versioned name to the output file.
// Exit code 0 on success; see the returns for the rest.
#include <windows.h>

#include <shellapi.h>

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "lumkit_lock.h"
#include "lumkit.h"
#include "pradel.h"
#include "unique_handles.h"

namespace {

constexpr DWORD kGoTimeoutMs = 60000;

int Log(int argc, wchar_t** argv) {
  if (argc != 6 && argc != 7) return 10;
  if (argc == 7 && !SetLogOptions(argv[6], LUMKIT_ALL_LEVELS)) return 14;
  const long count = wcstol(argv[2], nullptr, 10);
  char tag[64];
  if (WideCharToMultiByte(CP_ACP, 0, argv[3], -1, tag, sizeof(tag), nullptr, nullptr) == 0) return 11;
  const UniqueHandle ready(OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, argv[4]));
  const UniqueHandle go(OpenEventW(SYNCHRONIZE, FALSE, argv[5]));
  if (!ready || !go) return 12;
  ReleaseSemaphore(ready.get(), 1, nullptr);
  if (WaitForSingleObject(go.get(), kGoTimeoutMs) != WAIT_OBJECT_0) return 13;
  for (long i = 0; i < count; ++i) {
    // The trace library must keep the caller's last error, also on its first record.
    SetLastError(static_cast<DWORD>(1000 + i));
    WriteLogEntry(LOG_TRACE, "companion_helper.exe", "Log", __FILE__, __LINE__,
                  "%s %ld ................................................................", tag, i);
    if (GetLastError() != static_cast<DWORD>(1000 + i)) return 3;
  }
  return 0;
}

// Keeps this thread on the processor for ms.
void Busy(DWORD ms) {
  const DWORD start = GetTickCount();
  volatile unsigned long sink = 0;
  while (GetTickCount() - start < ms) {
    for (int i = 0; i < 1000; ++i) sink = sink + static_cast<unsigned long>(i);
  }
}

// Takes the order lock as a writer takes it, in turn with the writers at work,
// and counts the take as lumkit.dll does.
bool TakeAsAWriter(lumkit::SharedOrder* shared) {
  const DWORD start = GetTickCount();
  while (!lumkit::TryTakeOrderLock(shared)) {
    if (GetTickCount() - start >= kGoTimeoutMs) return false;
    Sleep(1);
  }
  InterlockedIncrement(&shared->appends[0]);
  return true;
}

int Hold(int argc, wchar_t** argv) {
  if (argc != 5 && argc != 7 && argc != 8) return 10;
  if (argc == 7 && wcscmp(argv[5], L"creep") != 0) return 10;
  const UniqueFile file(CreateFileW(argv[2], FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  wchar_t base[lumkit::kBaseNameUnits];
  if (!file || !lumkit::BaseName(file.get(), argv[2], base, _countof(base))) return 11;
  const UniqueHandle held(OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[3]));
  const UniqueHandle release(OpenEventW(SYNCHRONIZE, FALSE, argv[4]));
  if (!held || !release) return 12;
  UniqueHandle section;
  for (const wchar_t* ns : lumkit::kNamespaces) {
    wchar_t name[lumkit::kObjectNameUnits];
    if (!lumkit::ObjectName(ns, base, lumkit::kOrderSuffix, name, _countof(name))) return 15;
    section.reset(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(lumkit::SharedOrder),
                                     name));
    if (section) break;
  }
  if (!section) return 16;
  const UniqueMapView view(
      MapViewOfFile(section.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(lumkit::SharedOrder)));
  auto* shared = static_cast<lumkit::SharedOrder*>(view.get());
  if (shared == nullptr) return 16;
  if (!TakeAsAWriter(shared)) return 17;
  SetEvent(held.get());
  if (argc == 5) {
    WaitForSingleObject(release.get(), INFINITE);
    lumkit::ReleaseOrderLock(shared);
    return 0;
  }
  if (argc == 7) {
    const DWORD everyMs = static_cast<DWORD>(wcstoul(argv[6], nullptr, 10));
    while (WaitForSingleObject(release.get(), everyMs) == WAIT_TIMEOUT) InterlockedIncrement(&shared->appends[0]);
    lumkit::ReleaseOrderLock(shared);
    return 0;
  }
  const long turns = wcstol(argv[5], nullptr, 10);
  const DWORD ms = static_cast<DWORD>(wcstoul(argv[6], nullptr, 10));
  const bool busy = wcscmp(argv[7], L"busy") == 0;
  for (long turn = 0; turn < turns; ++turn) {
    if (turn > 0) {
      // Taken again at once, as the next writer in a queue would: the waiters see it change hands.
      if (!TakeAsAWriter(shared)) return 17;
    }
    if (busy) {
      Busy(ms);
    } else {
      Sleep(ms);
    }
    lumkit::ReleaseOrderLock(shared);
  }
  return 0;
}

int Name(int argc, wchar_t** argv) {
  if (argc != 5) return 10;
  char base[512];
  if (WideCharToMultiByte(CP_ACP, 0, argv[3], -1, base, sizeof(base), nullptr, nullptr) == 0) return 11;
  char name[512];
  const bool event = wcscmp(argv[2], L"event") == 0;
  const ORVO_BOOL8 ok =
      event ? GetEventNameByVersion(base, name, sizeof(name)) : GetRegKeyNameByVersion(base, name, sizeof(name));
  if (!ok) return 2;
  const UniqueFile file(CreateFileW(argv[4], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return 12;
  DWORD written = 0;
  return WriteFile(file.get(), name, static_cast<DWORD>(strlen(name)), &written, nullptr) ? 0 : 13;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  UniqueLocal argvMemory(argv);
  if (argv == nullptr || argc < 2) return 10;
  int code = 10;
  if (wcscmp(argv[1], L"log") == 0) code = Log(argc, argv);
  if (wcscmp(argv[1], L"name") == 0) code = Name(argc, argv);
  if (wcscmp(argv[1], L"hold") == 0) code = Hold(argc, argv);
  return code;
}
