#pragma once
// Names of the kernel objects that order the appends to one trace log file.
// lumkit.dll takes them; its tests and the benchmark use the same names to hold
// the lock from outside.
//
// The name follows the file itself, not the spelling of its path: the volume
// serial number and the file index of the open handle, so "C:\x.log", its
// "Z:\..." form under Wine, a short 8.3 name, a "\\?\" form or a hard link all
// meet on one lock. (GetFinalPathNameByHandleW would also unify the spellings,
// but not hard links, and gives a long text to hash; the file index is what
// Windows documents as a file's identity, and Wine gives the inode there.)
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

namespace lumkit {

// "Global\" first, so that a service in session 0 and a console program in the
// user's session share the objects; "Local\" where a process may neither create
// nor open the global one.
constexpr const wchar_t* kNamespaces[] = {L"Global\\", L"Local\\"};

// The object kinds of one log file.
constexpr wchar_t kOrderLockSuffix[] = L"";         // the mutex every append takes
constexpr wchar_t kSpareLockSuffix[] = L"-spare";   // orders the writers that could not take it
constexpr wchar_t kCountersSuffix[] = L"-counts";   // appends made under each lock (shared memory)

// Enough for a namespace, the base name and a suffix, NUL included.
constexpr size_t kObjectNameUnits = 96;

struct FileIdentity {
  DWORD volume = 0;
  DWORD indexHigh = 0;
  DWORD indexLow = 0;
};

inline bool operator==(const FileIdentity& a, const FileIdentity& b) {
  return a.volume == b.volume && a.indexHigh == b.indexHigh && a.indexLow == b.indexLow;
}

// Needs FILE_READ_ATTRIBUTES on the handle (Windows reads the basic information too).
inline bool IdentityOf(HANDLE file, FileIdentity* identity) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) return false;
  identity->volume = info.dwVolumeSerialNumber;
  identity->indexHigh = info.nFileIndexHigh;
  identity->indexLow = info.nFileIndexLow;
  return true;
}

// <namespace>orvosrvc-log-<volume serial>-<file index><suffix>. False when it does not fit.
inline bool ObjectName(const wchar_t* ns, const FileIdentity& identity, const wchar_t* suffix,
                       wchar_t* out, size_t outUnits) {
  if (outUnits == 0) return false;
  const int n = _snwprintf(out, outUnits - 1, L"%sorvosrvc-log-%08lx-%08lx%08lx%s", ns,
                           static_cast<unsigned long>(identity.volume),
                           static_cast<unsigned long>(identity.indexHigh),
                           static_cast<unsigned long>(identity.indexLow), suffix);
  out[outUnits - 1] = L'\0';
  return n >= 0 && static_cast<size_t>(n) < outUnits - 1;
}

}  // namespace lumkit
