#include "trace_hold.h"

#include <stdlib.h>

#include "lock_guards.h"
#include "lumkit.h"
#include "text_buffers.h"

namespace {

// Room for every record of a -status that fails (about 40) and more; a record
// past it is counted, not kept.
constexpr size_t kHeldRecords = 96;
// A function name and a text as the host writes them: names are short, texts
// come from 500-byte message buffers.
constexpr size_t kHeldFunctionBytes = 64;
constexpr size_t kHeldTextBytes = 500;

enum class Mode { kWrite, kHold, kDrop };

struct HeldRecord {
  int nLevel;
  const char* pszModule;  // the program's own constant
  const char* pszFile;    // a literal of the build
  int nLine;
  char szFunction[kHeldFunctionBytes];
  // A wide text is kept as UTF-8 and written wide again.
  bool bWide;
  char szText[kHeldTextBytes];
};

SRWLOCK g_srwHeld = SRWLOCK_INIT;
// Changed under the lock, read without it: a process that never holds (the
// service) writes each record without taking the lock.
volatile LONG g_lMode = static_cast<LONG>(Mode::kWrite);

Mode CurrentMode() { return static_cast<Mode>(InterlockedCompareExchange(&g_lMode, 0, 0)); }
void SetMode(Mode eMode) { InterlockedExchange(&g_lMode, static_cast<LONG>(eMode)); }
HeldRecord g_aHeld[kHeldRecords];
size_t g_cHeld = 0;
size_t g_cNotKept = 0;

void Write(int nLevel, const char* pszModule, const char* pszFunction, const char* pszFile, int nLine,
           const char* pszText) {
  WriteLogEntry(nLevel, pszModule, pszFunction, pszFile, nLine, "%s", pszText);
}

void WriteW(int nLevel, const char* pszModule, const char* pszFunction, const char* pszFile, int nLine,
            const wchar_t* pwszText) {
  WriteLogEntryW(nLevel, pszModule, pszFunction, pszFile, nLine, L"%s", pwszText);
}

void WriteHeld(const HeldRecord& r) {
  if (!r.bWide) {
    Write(r.nLevel, r.pszModule, r.szFunction, r.pszFile, r.nLine, r.szText);
    return;
  }
  wchar_t wszText[kHeldTextBytes] = {};
  if (MultiByteToWideChar(CP_UTF8, 0, r.szText, -1, wszText, static_cast<int>(kHeldTextBytes)) == 0) {
    wszText[kHeldTextBytes - 1] = L'\0';
  }
  WriteW(r.nLevel, r.pszModule, r.szFunction, r.pszFile, r.nLine, wszText);
}

// Keeps a record while records are held: true when it was kept or dropped,
// false when it is to be written now. pszText or pwszText is its text.
bool HoldOrDrop(int nLevel, const char* pszModule, const char* pszFunction, const char* pszFile, int nLine,
                const char* pszText, const wchar_t* pwszText);

// Writes what is held and empties it; under the lock.
void WriteHeldLocked() {
  for (size_t i = 0; i < g_cHeld; ++i) {
    WriteHeld(g_aHeld[i]);
  }
  if (g_cNotKept > 0 && g_cHeld > 0) {
    char szNote[kHeldTextBytes] = {};
    FormatInto(szNote, "%u records held back were not kept", static_cast<unsigned>(g_cNotKept));
    const HeldRecord& last = g_aHeld[g_cHeld - 1];
    Write(LOG_ERROR, last.pszModule, "TraceText", last.pszFile, last.nLine, szNote);
  }
  g_cHeld = 0;
  g_cNotKept = 0;
}

// What is held when the process ends goes out: only a verb that went as asked drops it.
void WriteHeldAtExit() { WriteHeldTraceRecords(); }

}  // namespace

void HoldTraceRecords() {
  SrwExclusiveGuard lock(g_srwHeld);
  if (CurrentMode() != Mode::kWrite) return;
  SetMode(Mode::kHold);
  (void)atexit(WriteHeldAtExit);
}

void DropHeldTraceRecords() {
  SrwExclusiveGuard lock(g_srwHeld);
  if (CurrentMode() != Mode::kHold) return;
  SetMode(Mode::kDrop);
  g_cHeld = 0;
  g_cNotKept = 0;
}

void WriteHeldTraceRecords() {
  SrwExclusiveGuard lock(g_srwHeld);
  if (CurrentMode() != Mode::kHold) return;
  SetMode(Mode::kWrite);
  WriteHeldLocked();
}

namespace {

bool HoldOrDrop(int nLevel, const char* pszModule, const char* pszFunction, const char* pszFile, int nLine,
                const char* pszText, const wchar_t* pwszText) {
  if (CurrentMode() == Mode::kWrite) return false;
  SrwExclusiveGuard lock(g_srwHeld);
  if (CurrentMode() == Mode::kDrop) return true;
  if (CurrentMode() != Mode::kHold) return false;
  if (g_cHeld == kHeldRecords) {
    ++g_cNotKept;
    return true;
  }
  HeldRecord& r = g_aHeld[g_cHeld++];
  r.nLevel = nLevel;
  r.pszModule = pszModule;
  r.pszFile = pszFile;
  r.nLine = nLine;
  CopyTextCut(r.szFunction, pszFunction);
  r.bWide = pwszText != nullptr;
  if (!r.bWide) {
    CopyTextCut(r.szText, pszText);
  } else if (WideCharToMultiByte(CP_UTF8, 0, pwszText, -1, r.szText, static_cast<int>(kHeldTextBytes), nullptr,
                                 nullptr) == 0) {
    r.szText[kHeldTextBytes - 1] = '\0';
  }
  return true;
}

}  // namespace

void TraceText(int nLevel, const char* pszModule, const char* pszFunction, const char* pszFile, int nLine,
               const char* pszText) {
  if (HoldOrDrop(nLevel, pszModule, pszFunction, pszFile, nLine, pszText, nullptr)) return;
  Write(nLevel, pszModule, pszFunction, pszFile, nLine, pszText);
}

void TraceTextW(int nLevel, const char* pszModule, const char* pszFunction, const char* pszFile, int nLine,
                const wchar_t* pwszText) {
  if (HoldOrDrop(nLevel, pszModule, pszFunction, pszFile, nLine, nullptr, pwszText)) return;
  WriteW(nLevel, pszModule, pszFunction, pszFile, nLine, pwszText);
}
