#pragma once
// The kernel objects through which every writer of one trace log file orders
// its appends: what lumkit.dll creates for a file, and what a tool opens that
// holds a log's order lock from outside (a writer that does not let go).
//
// The order lock is a word in shared memory: a writer takes it with one
// interlocked exchange and lets go with another, so an append that meets no
// other writer makes no call to the kernel besides its WriteFile. A writer that
// finds it taken queues on a mutex, so that the waiters take it in turn.
//
// The names follow the file itself, not the spelling of its path: they come from
// the open handle's final path (GetFinalPathNameByHandleW), which Windows and
// Wine both give in one form for "C:\x.log", its "Z:\..." form under Wine, a
// short 8.3 name or a "\\?\" form. The volume serial and file index would also
// unify hard links, but under Wine reading them costs ten times as much (a
// query to the mount manager: bench/README.md), twice at every program's start.
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

namespace lumkit {

// "Global\" first, so that a service in session 0 and a console program in the
// user's session share the objects; "Local\" where a process may neither create
// nor open the global one.
constexpr const wchar_t* kNamespaces[] = {L"Global\\", L"Local\\"};

// The object kinds of one log file.
constexpr wchar_t kOrderSuffix[] = L"-order";      // shared memory: the order lock and the append counts
constexpr wchar_t kQueueLockSuffix[] = L"";        // the mutex the writers wait on while the order lock is taken
constexpr wchar_t kSpareLockSuffix[] = L"-spare";  // orders the writers that could not take the order lock

// The shared memory of a log file.
struct SharedOrder {
  // The thread id of the writer that holds the order lock (thread ids are
  // never 0); 0 while it is free.
  volatile LONG owner;
  // Appends made under the order lock ([0]) and under the spare lock ([1]).
  volatile LONG appends[2];
};

// One try, without waiting.
inline bool TryTakeOrderLock(SharedOrder* shared) {
  const LONG self = static_cast<LONG>(GetCurrentThreadId());
  return InterlockedCompareExchange(&shared->owner, self, 0) == 0;
}

// Lets go of the order lock this thread holds; one that was taken over from it
// (it was found ended) stays with its new owner.
inline void ReleaseOrderLock(SharedOrder* shared) {
  const LONG self = static_cast<LONG>(GetCurrentThreadId());
  InterlockedCompareExchange(&shared->owner, 0, self);
}

// "orvosrvc-log-" and 16 hex digits, NUL included.
constexpr size_t kBaseNameUnits = 32;
// A namespace, a base name and a suffix, NUL included.
constexpr size_t kObjectNameUnits = 64;
// The longest final path handled, NUL included; a longer one falls back to its spelling.
constexpr size_t kFinalPathUnits = 1100;

// "orvosrvc-log-<64-bit FNV-1a of the upper-case final path of file>". Where the
// final path cannot be had, the spelled full path stands in for it (null: fail).
inline bool BaseName(HANDLE file, const wchar_t* spelledPath, wchar_t* out, size_t outUnits) {
  wchar_t path[kFinalPathUnits];
  const DWORD units = GetFinalPathNameByHandleW(file, path, static_cast<DWORD>(kFinalPathUnits),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  const wchar_t* source = path;
  if (units == 0 || units >= kFinalPathUnits) {
    if (spelledPath == nullptr) return false;
    source = spelledPath;
  }
  wchar_t upper[kFinalPathUnits];
  const int upperUnits =
      LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, source, -1, upper, static_cast<int>(kFinalPathUnits));
  if (upperUnits <= 0) return false;
  unsigned long long hash = 14695981039346656037ull;
  for (int i = 0; i < upperUnits - 1; ++i) {
    hash ^= static_cast<unsigned short>(upper[i]);
    hash *= 1099511628211ull;
  }
  if (outUnits == 0) return false;
  const int n = _snwprintf(out, outUnits - 1, L"orvosrvc-log-%08lx%08lx", static_cast<unsigned long>(hash >> 32),
                           static_cast<unsigned long>(hash));
  out[outUnits - 1] = L'\0';
  return n > 0 && static_cast<size_t>(n) < outUnits - 1;
}

// <namespace><base name><suffix>. False when it does not fit.
inline bool ObjectName(const wchar_t* ns, const wchar_t* baseName, const wchar_t* suffix, wchar_t* out,
                       size_t outUnits) {
  if (outUnits == 0) return false;
  const int n = _snwprintf(out, outUnits - 1, L"%s%s%s", ns, baseName, suffix);
  out[outUnits - 1] = L'\0';
  return n > 0 && static_cast<size_t>(n) < outUnits - 1;
}

}  // namespace lumkit
