// The trace log. Every record is built in a local buffer and written with one
// WriteFile call on an append-only handle. Windows appends each call whole; Wine
// (8.0) does not: it opens the file without O_APPEND and writes at the size it
// read just before, so concurrent appends overwrite each other. An order lock per
// log file (named after the file itself, see lumkit_lock.h) therefore orders the
// writes of every thread and process. It is a word in shared memory, so that a
// record that meets no other writer costs its WriteFile and no call to the
// kernel besides; writers that meet queue on a named mutex.
//
// A writer that holds the order lock and does not let go (frozen mid-write) must
// not stall everyone else: a writer waits for it once, boundedly, then only
// tries it, and meanwhile writes marked records in turn with the others in the
// same case. Only a holder that makes no progress is taken for frozen: a lock
// that changes hands, or whose holder's thread uses the processor, is waited
// for, since a writer preempted on a loaded machine is merely slow, and an
// unordered write beside it can overwrite its record under Wine. Yet no wait
// is longer than kLongestOrderWaitMs, however the lock is seen to move (a
// holder can raise the take count without letting go), and while the holder
// found stuck still holds it, its moving count starts no new wait. A holder
// that has ended loses the lock to the next writer that finds it so. A log file
// deleted or moved away is noticed within a second and created again.
#include "lumkit.h"

#include <windows.h>

#include <sddl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <atomic>
#include <memory>
#include <new>
#include <utility>

#include "lock_guards.h"
#include "lumkit_lock.h"
#include "settings.h"
#include "unique_handles.h"

namespace {

using orvo::settings::kPathUnits;

// The formatted text, NUL included; a longer one is cut.
constexpr size_t kTextUnits = 4096;
// Module, function and file names are cut to this many bytes.
constexpr size_t kNameBytes = 256;
// A whole record: the fields, the text in UTF-8 (at most 3 bytes a UTF-16 unit) and the line end.
constexpr size_t kRecordBytes = 128 + 3 * 3 * kNameBytes + 3 * kTextUnits;
constexpr char kLineEnd[] = "\r\n";

constexpr wchar_t kDefaultLogFolder[] = L"logs";
constexpr wchar_t kDefaultLogFile[] = L"orvosrvc.log";

// The one bounded wait for the order lock. A writer holds it for one WriteFile
// (well under a millisecond of processor time), so a lock that stays with one
// holder this long while that holder's thread uses no processor time belongs to
// a writer that does not let go (frozen, or stuck). The bound starts again
// whenever the lock changes hands or its holder is seen running. A writer pays
// it once and then only tries the lock without waiting, so a service start
// (some 60 records in two processes) that meets a stuck lock is 1 s later. Half
// a second: on a loaded machine a healthy holder can get no processor time for
// a tenth of a second, and taking it for stuck then loses records.
constexpr DWORD kFirstLockWaitMs = 500;
// A waiter in the queue looks at the holder after this first wait, and then
// every kQueueLookMs.
constexpr DWORD kQueueFirstWaitMs = 5;
constexpr DWORD kQueueLookMs = 25;
// A holder that keeps the processor busy this long in one hold is not writing a
// record (a runaway tool that holds the lock): it is taken for stuck too.
constexpr DWORD kBusyHolderWaitMs = 2000;
// The longest a writer waits for the order lock, however it is seen to move
// (a holder that raises the take count without letting go looks like a queue
// of writers): then it is taken for stuck.
constexpr DWORD kLongestOrderWaitMs = 2000;
// The longest wait for the spare lock while other writers are seen taking it.
constexpr DWORD kSpareQueueWaitMs = 2000;
// A waiter for the order lock spins this many times (some tens of microseconds,
// a few records' writes), then yields its time slice this many times, then
// sleeps a tick at a time.
constexpr unsigned kSpinRounds = 2000;
constexpr unsigned kYieldRounds = 50;
// How often the open file is checked against its path (deleted, moved, replaced).
constexpr DWORD kPathCheckMs = 1000;
// In the text of a record written without the order lock.
constexpr char kNoLockMark[] = "[log lock busy] ";

// A file's identity: its volume and its index there.
struct FileIdentity {
  DWORD volume = 0;
  DWORD indexHigh = 0;
  DWORD indexLow = 0;
};

bool operator==(const FileIdentity& a, const FileIdentity& b) {
  return a.volume == b.volume && a.indexHigh == b.indexHigh && a.indexLow == b.indexLow;
}

// Needs FILE_READ_ATTRIBUTES on the handle (Windows reads the basic information too).
bool IdentityOf(HANDLE file, FileIdentity* identity) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) return false;
  identity->volume = info.dwVolumeSerialNumber;
  identity->indexHigh = info.nFileIndexHigh;
  identity->indexLow = info.nFileIndexLow;
  return true;
}

// Whether this process found a lock of a file held by a writer that does not let go.
struct StuckState {
  std::atomic<bool> stuck{false};
  // The lock's shared append count when it was found stuck: a count that moved
  // since means that others take it again.
  std::atomic<LONG> stuckAt{0};
  // The holder it was found stuck with (0: none seen): while that one holds it,
  // a moving count is not taken for others' takes.
  std::atomic<LONG> stuckOwner{0};
};

// The open log and what orders its appends. Replaced whole, under g_lock held exclusive.
struct LogFile {
  UniqueFile file;
  wchar_t path[kPathUnits];                  // the full path it was opened by
  wchar_t baseName[lumkit::kBaseNameUnits];  // of its named objects
  // Read at the first check against the path, so that a short-lived program
  // never pays for it.
  bool identityRead = false;
  bool identified = false;
  FileIdentity identity;
  // The order lock and the append counts; null when they could not be had.
  UniqueHandle orderSection;
  UniqueMapView orderView;
  lumkit::SharedOrder* shared = nullptr;
  UniqueHandle queue;  // the waiters' mutex; null: they wait by polling
  StuckState order;
  // The last holder of the order lock asked about, opened once, so that a writer
  // that finds the lock held again and again asks the thread with one wait.
  SRWLOCK holderLock = SRWLOCK_INIT;
  LONG holderId = 0;          // under holderLock
  UniqueHandle holderThread;  // under holderLock; null: not to be looked at
  bool holderGone = false;    // under holderLock: no such thread
  bool holderTimed = false;   // under holderLock: holderThread may be asked for its processor time
  UniqueHandle spare;         // the mutex that orders the writers that could not take the order lock
  StuckState spareState;
};

// From the process heap, not operator new: this library is built without
// exceptions, and the runtime's nothrow new catches one inside itself.
struct LogFileDelete {
  void operator()(LogFile* log) const {
    log->~LogFile();
    HeapFree(GetProcessHeap(), 0, log);
  }
};
using LogFilePtr = std::unique_ptr<LogFile, LogFileDelete>;

LogFilePtr NewLogFile() {
  void* memory = HeapAlloc(GetProcessHeap(), 0, sizeof(LogFile));
  if (memory == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return LogFilePtr(new (memory) LogFile);
}

// Shared to write a record, exclusive to open, check or swap the file.
SRWLOCK g_lock = SRWLOCK_INIT;
LogFilePtr g_log;
// Keeps this process's threads apart when no lock at all could be had.
SRWLOCK g_unorderedLock = SRWLOCK_INIT;
wchar_t g_path[kPathUnits];  // empty: the default file
std::atomic<unsigned long> g_levels{LUMKIT_ALL_LEVELS};
std::atomic<DWORD> g_lastPathCheck{0};  // GetTickCount() of the last check
// The open file went away: the next file opened starts with a record that says so.
bool g_previousWentAway = false;

// Keeps the caller's last-error value across a call: callers format
// GetLastError() right after tracing.
class LastErrorKeeper {
 public:
  LastErrorKeeper() : m_error(GetLastError()) {}
  ~LastErrorKeeper() { SetLastError(m_error); }
  LastErrorKeeper(const LastErrorKeeper&) = delete;
  LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;

 private:
  DWORD m_error;
};

// A bounded byte buffer: an append that does not fit is cut.
class Record {
 public:
  void Append(const char* text, size_t length) {
    const size_t room = kRecordBytes - m_length;
    if (length > room) length = room;
    memcpy(m_bytes + m_length, text, length);
    m_length += length;
  }
  void Append(const char* text) { Append(text, strlen(text)); }
  void Tab() { Append("\t", 1); }

  // A decimal number, zero-padded to at least minDigits (as "%0*lu" writes it).
  // By hand: the C runtime's formatting costs microseconds a record under Wine.
  void AppendDecimal(unsigned long value, int minDigits = 1) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0 && n < static_cast<int>(sizeof(digits)));
    while (n < minDigits && n < static_cast<int>(sizeof(digits))) digits[n++] = '0';
    char text[sizeof(digits)];
    for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
    Append(text, static_cast<size_t>(n));
  }
  // As "%d" writes it.
  void AppendSigned(int value) {
    if (value < 0) {
      Append("-", 1);
      // Through unsigned, so that INT_MIN does not overflow.
      AppendDecimal(0ul - static_cast<unsigned long>(static_cast<long>(value)));
      return;
    }
    AppendDecimal(static_cast<unsigned long>(value));
  }

  // UTF-16 as UTF-8, TAB/CR/LF turned into spaces so that the record stays one line.
  void AppendUtf16(const wchar_t* text, size_t units) {
    if (units > 0 && IS_HIGH_SURROGATE(text[units - 1])) --units;  // half a pair left by a cut
    if (units == 0) return;
    const int room = static_cast<int>(kRecordBytes - m_length);
    if (room <= 0) return;
    char* start = m_bytes + m_length;
    const int written = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(units), start, room, nullptr, nullptr);
    if (written <= 0) return;
    Flatten(start, static_cast<size_t>(written));
    m_length += static_cast<size_t>(written);
  }

  // ANSI text (the process code page) as UTF-8; ASCII, the common case, is copied as it is.
  void AppendAnsi(const char* text, size_t length) {
    bool ascii = true;
    for (size_t i = 0; i < length && ascii; ++i) ascii = static_cast<unsigned char>(text[i]) < 0x80;
    if (ascii) {
      const size_t start = m_length;
      Append(text, length);
      Flatten(m_bytes + start, m_length - start);
      return;
    }
    wchar_t wide[kTextUnits];
    const int units =
        MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), wide, static_cast<int>(kTextUnits));
    if (units > 0) AppendUtf16(wide, static_cast<size_t>(units));
  }

  // A name field: "(null)" for a null pointer, cut to kNameBytes.
  void AppendName(const char* name) {
    if (name == nullptr) name = "(null)";
    AppendAnsi(name, strnlen(name, kNameBytes));
  }

  // Leaves room for the line end whatever came before.
  void End() {
    const size_t endLength = sizeof(kLineEnd) - 1;
    if (m_length > kRecordBytes - endLength) m_length = kRecordBytes - endLength;
    Append(kLineEnd, endLength);
  }

  // Where the text begins: everything appended so far is the fields.
  void StartText() { m_textStart = m_length; }

  // Puts a mark in front of the text of an ended record. The text's end is cut
  // to make room when needed, at a character boundary; the line end stays.
  void MarkText(const char* mark, size_t markLength) {
    const size_t endLength = sizeof(kLineEnd) - 1;
    if (m_length < m_textStart + endLength || m_textStart + markLength + endLength > kRecordBytes) return;
    size_t textEnd = m_length - endLength;
    if (textEnd + markLength + endLength > kRecordBytes) {
      textEnd = kRecordBytes - markLength - endLength;
      // UTF-8 continuation bytes are 10xxxxxx: never cut before one.
      while (textEnd > m_textStart && (static_cast<unsigned char>(m_bytes[textEnd]) & 0xC0) == 0x80) {
        --textEnd;
      }
    }
    memmove(m_bytes + m_textStart + markLength, m_bytes + m_textStart, textEnd - m_textStart);
    memcpy(m_bytes + m_textStart, mark, markLength);
    m_length = textEnd + markLength;
    Append(kLineEnd, endLength);
  }

  const char* bytes() const { return m_bytes; }
  DWORD length() const { return static_cast<DWORD>(m_length); }

 private:
  static void Flatten(char* bytes, size_t length) {
    // UTF-8 never uses bytes below 0x80 inside a sequence, so this is safe after conversion.
    for (size_t i = 0; i < length; ++i) {
      if (bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n') bytes[i] = ' ';
    }
  }

  char m_bytes[kRecordBytes];
  size_t m_length = 0;
  size_t m_textStart = 0;
};

// Single-bit levels below bit 31 follow their own bit; any other number follows bit 31.
bool IsKept(int level, unsigned long levels) {
  const unsigned long bits = static_cast<unsigned long>(level);
  const bool singleLowBit = level > 0 && (bits & (bits - 1)) == 0;
  return singleLowBit ? (levels & bits) != 0 : (levels & 0x80000000ul) != 0;
}

bool DefaultLogPath(wchar_t* out, size_t outUnits) {
  wchar_t relative[64];
  return orvo::settings::CopyTextWhole(relative, _countof(relative), kDefaultLogFolder) &&
         orvo::settings::AppendText(relative, _countof(relative), L"\\") &&
         orvo::settings::AppendText(relative, _countof(relative), kDefaultLogFile) &&
         orvo::settings::FileInInstallFolder(relative, out, outUnits);
}

// Creates every missing folder above the file path.
void CreateParentFolders(const wchar_t* filePath) {
  wchar_t folder[kPathUnits];
  if (!orvo::settings::CopyTextWhole(folder, kPathUnits, filePath)) return;
  wchar_t* last = wcsrchr(folder, L'\\');
  if (last == nullptr) return;
  *last = L'\0';
  // Skip the root ("C:" or "\\server\share") and create each level below it.
  wchar_t* p = folder;
  if (p[0] == L'\\' && p[1] == L'\\') {
    p = wcschr(p + 2, L'\\');
    if (p != nullptr) p = wcschr(p + 1, L'\\');
  } else {
    p = wcschr(p, L'\\');
  }
  while (p != nullptr) {
    wchar_t* next = wcschr(p + 1, L'\\');
    if (next != nullptr) *next = L'\0';
    CreateDirectoryW(folder, nullptr);  // an existing folder is fine
    if (next != nullptr) *next = L'\\';
    p = next;
  }
}

// Lets every user who can write the log take its locks: a log written by a
// service (LocalSystem) and by an administrator's console program is one file
// with one order. Nothing else is granted: Everyone, all access to the mutex or
// section, and no one else named.
class EveryoneAccess {
 public:
  EveryoneAccess() {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;GA;;;WD)", SDDL_REVISION_1, &descriptor,
                                                             nullptr)) {
      m_descriptor = descriptor;
      m_attributes.nLength = sizeof(m_attributes);
      m_attributes.lpSecurityDescriptor = descriptor;
      m_attributes.bInheritHandle = FALSE;
    }
  }
  ~EveryoneAccess() { UniqueLocal{m_descriptor}.reset(); }
  EveryoneAccess(const EveryoneAccess&) = delete;
  EveryoneAccess& operator=(const EveryoneAccess&) = delete;

  // Null (the default descriptor) when it could not be built.
  SECURITY_ATTRIBUTES* get() { return m_descriptor != nullptr ? &m_attributes : nullptr; }

 private:
  PSECURITY_DESCRIPTOR m_descriptor = nullptr;
  SECURITY_ATTRIBUTES m_attributes = {};
};

// One of the log's named objects, in the first namespace where this process may
// create or open it.
template <typename Create>
UniqueHandle CreateShared(const LogFile& log, const wchar_t* suffix, EveryoneAccess& access, Create create) {
  if (log.baseName[0] == L'\0') return UniqueHandle();
  for (const wchar_t* ns : lumkit::kNamespaces) {
    wchar_t name[lumkit::kObjectNameUnits];
    if (!lumkit::ObjectName(ns, log.baseName, suffix, name, _countof(name))) continue;
    UniqueHandle object(create(access.get(), name));
    if (object) return object;
  }
  return UniqueHandle();
}

// Append-only: with FILE_APPEND_DATA and no FILE_WRITE_DATA every write goes to
// the end of the file. FILE_READ_ATTRIBUTES reads the file's identity.
UniqueFile OpenLog(const wchar_t* path) {
  const DWORD access = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES;
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  UniqueFile file(CreateFileW(path, access, share, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file && GetLastError() == ERROR_PATH_NOT_FOUND) {
    CreateParentFolders(path);
    file.reset(CreateFileW(path, access, share, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  }
  return file;
}

// The file at a full path and its locks; null when the file cannot be opened.
// A lock that cannot be had leaves its appends unordered.
LogFilePtr OpenLogFile(const wchar_t* path) {
  LogFilePtr log = NewLogFile();
  if (!log || !orvo::settings::CopyTextWhole(log->path, kPathUnits, path)) return nullptr;
  log->file = OpenLog(path);
  if (!log->file) return nullptr;
  if (!lumkit::BaseName(log->file.get(), path, log->baseName, _countof(log->baseName))) {
    log->baseName[0] = L'\0';  // no names: unordered appends
  }

  EveryoneAccess access;
  auto mutex = [](SECURITY_ATTRIBUTES* sa, const wchar_t* name) { return CreateMutexW(sa, FALSE, name); };
  log->orderSection =
      CreateShared(*log, lumkit::kOrderSuffix, access, [](SECURITY_ATTRIBUTES* sa, const wchar_t* name) {
        return CreateFileMappingW(INVALID_HANDLE_VALUE, sa, PAGE_READWRITE, 0, sizeof(lumkit::SharedOrder), name);
      });
  if (log->orderSection) {
    log->orderView.reset(
        MapViewOfFile(log->orderSection.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(lumkit::SharedOrder)));
    log->shared = static_cast<lumkit::SharedOrder*>(log->orderView.get());
  }
  log->queue = CreateShared(*log, lumkit::kQueueLockSuffix, access, mutex);
  log->spare = CreateShared(*log, lumkit::kSpareLockSuffix, access, mutex);
  return log;
}

// Options set again for the same file keep what this process knows of its locks,
// so that a lock found stuck costs its wait once, not once more per setting.
void KeepLockState(LogFile& to, const LogFile& from) {
  if (to.baseName[0] == L'\0' || wcscmp(to.baseName, from.baseName) != 0) return;
  for (int i = 0; i < 2; ++i) {
    const StuckState& old = i == 0 ? from.order : from.spareState;
    StuckState& now = i == 0 ? to.order : to.spareState;
    now.stuckAt.store(old.stuckAt.load(std::memory_order_relaxed), std::memory_order_relaxed);
    now.stuck.store(old.stuck.load(std::memory_order_relaxed), std::memory_order_relaxed);
    now.stuckOwner.store(old.stuckOwner.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
}

LONG CountOf(const LogFile& log, int lock) { return log.shared != nullptr ? log.shared->appends[lock] : 0; }

void Counted(LogFile& log, StuckState& state, int lock) {
  if (log.shared != nullptr) InterlockedIncrement(&log.shared->appends[lock]);
  state.stuck.store(false, std::memory_order_relaxed);
}

// Opens the thread `holder` once for the holder questions below; a thread this
// process may only wait for is opened for that alone.
void OpenHolder(LogFile& log, LONG holder) {
  {
    SrwSharedGuard shared(log.holderLock);
    if (log.holderId == holder) return;
  }
  bool timed = true;
  UniqueHandle thread(OpenThread(SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(holder)));
  DWORD error = thread ? ERROR_SUCCESS : GetLastError();
  if (!thread && error == ERROR_ACCESS_DENIED) {
    timed = false;
    thread.reset(OpenThread(SYNCHRONIZE, FALSE, static_cast<DWORD>(holder)));
    error = thread ? ERROR_SUCCESS : GetLastError();
  }
  SrwExclusiveGuard exclusive(log.holderLock);
  log.holderId = holder;
  log.holderThread = std::move(thread);
  log.holderGone = error == ERROR_INVALID_PARAMETER;  // no such thread
  log.holderTimed = timed && log.holderThread;
}

// Whether the thread `holder` has ended. A thread this process may not look at
// counts as alive.
bool HolderEnded(LogFile& log, LONG holder) {
  OpenHolder(log, holder);
  SrwSharedGuard shared(log.holderLock);
  if (log.holderId != holder) return false;  // another thread of this process asked of a newer holder
  if (log.holderGone) return true;
  return log.holderThread && WaitForSingleObject(log.holderThread.get(), 0) == WAIT_OBJECT_0;
}

// The processor time the thread `holder` has used (kernel and user, 100 ns
// units); false when it cannot be had (a thread this process may not ask).
bool HolderProcessorTime(LogFile& log, LONG holder, ULONGLONG* time) {
  OpenHolder(log, holder);
  SrwSharedGuard shared(log.holderLock);
  if (log.holderId != holder || !log.holderTimed) return false;
  FILETIME creation, exit, kernel, user;
  if (!GetThreadTimes(log.holderThread.get(), &creation, &exit, &kernel, &user)) return false;
  *time = ((static_cast<ULONGLONG>(kernel.dwHighDateTime) << 32) | kernel.dwLowDateTime) +
          ((static_cast<ULONGLONG>(user.dwHighDateTime) << 32) | user.dwLowDateTime);
  return true;
}

// What a waiter for the order lock last saw of it, to tell a holder that makes
// progress from one that does not: the lock changing hands (another owner, or
// another take counted) or the holder's thread using the processor.
// The first look is put off until a waiter has spun or queued a while, so that
// writers that merely meet never ask the holder's thread.
class HolderWatch {
 public:
  explicit HolderWatch(LogFile& log) : m_log(log) {}

  // True once the lock has stayed kFirstLockWaitMs with one holder that used no
  // processor time meanwhile, or kBusyHolderWaitMs with one busy holder, and as
  // soon as the holder is seen ended. Asks the holder's thread at most once a
  // bound.
  bool Stalled(DWORD now) {
    if (m_ended) return true;
    if (!m_looked) {
      m_firstLook = now;
      Look(now);
      return m_ended;
    }
    // One bounded wait, whatever moves meanwhile.
    if (now - m_firstLook >= kLongestOrderWaitMs) return true;
    if (now - m_since < kFirstLockWaitMs) return false;
    const LONG owner = m_log.shared->owner;
    const LONG takes = m_log.shared->appends[0];
    if (owner != m_owner || takes != m_takes) {
      Look(now);
      return m_ended;
    }
    // A lock free all along with no take counted: the waiter ahead in the queue stalls.
    if (owner == 0) return true;
    ULONGLONG time = 0;
    const bool timed = HolderProcessorTime(m_log, owner, &time);
    if (timed && m_timed && time != m_time && now - m_holdSeen < kBusyHolderWaitMs) {
      m_time = time;
      m_since = now;
      return false;
    }
    return true;
  }

 private:
  // A new hold: the bound starts again.
  void Look(DWORD now) {
    m_looked = true;
    m_owner = m_log.shared->owner;
    m_takes = m_log.shared->appends[0];
    m_timed = m_owner != 0 && HolderProcessorTime(m_log, m_owner, &m_time);
    // Killed mid-write: no bound to wait out.
    m_ended = m_owner != 0 && HolderEnded(m_log, m_owner);
    m_since = now;
    m_holdSeen = now;
  }

  LogFile& m_log;
  bool m_looked = false;
  bool m_ended = false;
  LONG m_owner = 0;
  LONG m_takes = 0;
  bool m_timed = false;
  ULONGLONG m_time = 0;
  DWORD m_since = 0;      // GetTickCount() when the holder was last seen making progress
  DWORD m_holdSeen = 0;   // GetTickCount() when this hold was first seen
  DWORD m_firstLook = 0;  // GetTickCount() when this writer first looked
};

// True when the holder of the order lock is a thread that has ended (killed
// mid-write, or its process was): the lock is then this thread's.
bool TakeFromEndedHolder(LogFile& log) {
  lumkit::SharedOrder* shared = log.shared;
  const LONG holder = shared->owner;
  if (holder == 0 || !HolderEnded(log, holder)) return false;
  const LONG self = static_cast<LONG>(GetCurrentThreadId());
  return InterlockedCompareExchange(&shared->owner, self, holder) == holder;
}

// Tries the order lock until its holder is seen stalled: spinning first, as a
// holder keeps it for one WriteFile, then yielding, then sleeping.
bool SpinForOrderLock(lumkit::SharedOrder* shared, HolderWatch& watch) {
  for (unsigned round = 0;; ++round) {
    if (shared->owner == 0 && lumkit::TryTakeOrderLock(shared)) return true;
    if (round < kSpinRounds) {
      YieldProcessor();
    } else if (round < kSpinRounds + kYieldRounds) {
      SwitchToThread();
    } else {
      if (watch.Stalled(GetTickCount())) return false;
      Sleep(1);
    }
  }
}

// Waits for the waiters' mutex while the holder of the order lock is not seen
// stalled (the waiters ahead take their turns). The first wait is short, so
// that the first look at the holder is not a whole bound late.
DWORD WaitInQueue(HANDLE queue, HolderWatch& watch) {
  DWORD timeout = kQueueFirstWaitMs;
  for (;;) {
    const DWORD wait = WaitForSingleObject(queue, timeout);
    if (wait != WAIT_TIMEOUT || watch.Stalled(GetTickCount())) return wait;
    timeout = kQueueLookMs;
  }
}

// Takes the order lock: at once when it is free; else in turn with the other
// waiters (the queue mutex), for a bounded time, or, once it was found held by a
// writer that does not let go, only a try without waiting, until others are
// seen to take it again or the try succeeds.
bool TakeOrderLock(LogFile& log) {
  lumkit::SharedOrder* shared = log.shared;
  if (shared == nullptr) return false;
  if (lumkit::TryTakeOrderLock(shared)) {
    Counted(log, log.order, 0);
    return true;
  }
  const LONG stuckOwner = log.order.stuckOwner.load(std::memory_order_relaxed);
  if (log.order.stuck.load(std::memory_order_relaxed) &&
      (CountOf(log, 0) == log.order.stuckAt.load(std::memory_order_relaxed) ||
       (stuckOwner != 0 && shared->owner == stuckOwner))) {
    if (!TakeFromEndedHolder(log)) return false;
    Counted(log, log.order, 0);
    return true;
  }
  HolderWatch watch(log);
  bool taken = false;
  {
    // The queue keeps the waiters in turn, and its wait is part of the bound.
    DWORD queued = WAIT_FAILED;
    if (log.queue) queued = WaitInQueue(log.queue.get(), watch);
    MutexOwnership inQueue(queued == WAIT_OBJECT_0 || queued == WAIT_ABANDONED ? log.queue.get() : nullptr);
    taken = SpinForOrderLock(shared, watch) || TakeFromEndedHolder(log);
  }
  if (taken) {
    Counted(log, log.order, 0);
    return true;
  }
  log.order.stuckAt.store(CountOf(log, 0), std::memory_order_relaxed);
  log.order.stuckOwner.store(shared->owner, std::memory_order_relaxed);
  log.order.stuck.store(true, std::memory_order_relaxed);
  return false;
}

// Takes the spare lock, a mutex: a bounded wait, or only a try while it is
// found held by a writer that does not let go, as for the order lock. The bound
// starts again while the others are seen taking it, up to kSpareQueueWaitMs.
bool TakeSpareLock(LogFile& log) {
  if (!log.spare) return false;
  DWORD timeout = kFirstLockWaitMs;
  if (log.spareState.stuck.load(std::memory_order_relaxed) &&
      CountOf(log, 1) == log.spareState.stuckAt.load(std::memory_order_relaxed)) {
    timeout = 0;
  }
  const DWORD start = GetTickCount();
  LONG seen = CountOf(log, 1);
  DWORD wait = WaitForSingleObject(log.spare.get(), timeout);
  while (wait == WAIT_TIMEOUT && timeout != 0 && CountOf(log, 1) != seen &&
         GetTickCount() - start < kSpareQueueWaitMs) {
    seen = CountOf(log, 1);
    wait = WaitForSingleObject(log.spare.get(), timeout);
  }
  // Abandoned: a writer died holding it; the file is still whole record by record.
  if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) {
    Counted(log, log.spareState, 1);
    return true;
  }
  if (wait == WAIT_TIMEOUT && timeout != 0) {
    log.spareState.stuckAt.store(CountOf(log, 1), std::memory_order_relaxed);
    log.spareState.stuck.store(true, std::memory_order_relaxed);
  }
  return false;
}

void WriteWhole(const LogFile& log, const Record& record) {
  DWORD written = 0;
  WriteFile(log.file.get(), record.bytes(), record.length(), &written, nullptr);
}

// One append, in turn with every other writer of the file. g_lock is held.
// While the order lock is held by a writer that does not let go, the record is
// marked and written in turn with the other writers in the same case.
void Append(LogFile& log, Record& record) {
  if (TakeOrderLock(log)) {
    WriteWhole(log, record);
    lumkit::ReleaseOrderLock(log.shared);
    return;
  }
  record.MarkText(kNoLockMark, sizeof(kNoLockMark) - 1);
  if (TakeSpareLock(log)) {
    MutexOwnership owned(log.spare.get());
    WriteWhole(log, record);
    return;
  }
  SrwExclusiveGuard unordered(g_unorderedLock);
  WriteWhole(log, record);
}

bool DeletePending(const LogFile& log) {
  FILE_STANDARD_INFO standard;
  return GetFileInformationByHandleEx(log.file.get(), FileStandardInfo, &standard, sizeof(standard)) &&
         standard.DeletePending;
}

// False when the file at the path is no longer the open one: deleted (a pending
// delete, or the name gone, as on Windows 10 and for a Unix unlink under Wine),
// moved away, or replaced by another file. A file's identity costs two calls
// that Wine answers slowly (the volume's serial number: bench/README.md), so
// it is read only here, once a second.
bool StillAtPath(LogFile& log) {
  if (DeletePending(log)) return false;
  const UniqueFile probe(CreateFileW(log.path, FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!probe) {
    const DWORD error = GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
  }
  if (!log.identityRead) {
    log.identityRead = true;
    log.identified = IdentityOf(log.file.get(), &log.identity);
  }
  FileIdentity identity;
  if (!log.identified || !IdentityOf(probe.get(), &identity)) return true;
  return identity == log.identity;
}

void AppendFields(Record& record, int level, const char* module, const char* function, const char* file, int line);

// Opens the configured file, first after a failure or after the last one went
// away. g_lock is held exclusive.
void OpenConfigured() {
  wchar_t defaultPath[kPathUnits];
  const wchar_t* path = g_path;
  if (g_path[0] == L'\0') path = DefaultLogPath(defaultPath, kPathUnits) ? defaultPath : nullptr;
  if (path == nullptr) return;
  g_log = OpenLogFile(path);
  if (!g_log) return;
  g_lastPathCheck.store(GetTickCount(), std::memory_order_relaxed);
  if (g_previousWentAway) {
    g_previousWentAway = false;
    Record note;
    AppendFields(note, LOG_ERROR, "lumkit.dll", "WriteLogEntry", "lumkit.cpp", __LINE__);
    note.Append("The previous log file went away (deleted or moved); records continue in this file");
    note.End();
    Append(*g_log, note);
  }
}

bool PathCheckDue() { return GetTickCount() - g_lastPathCheck.load(std::memory_order_relaxed) >= kPathCheckMs; }

void WriteRecord(Record& record) {
  {
    SrwSharedGuard shared(g_lock);
    if (g_log && !PathCheckDue()) {
      Append(*g_log, record);
      return;
    }
  }

  // The first record opens the file (a failure drops the record; the next one
  // tries again), and at most once a second the file is checked against its path.
  SrwExclusiveGuard exclusive(g_lock);
  if (!g_log) {
    OpenConfigured();
  } else if (PathCheckDue()) {
    g_lastPathCheck.store(GetTickCount(), std::memory_order_relaxed);
    if (!StillAtPath(*g_log)) {
      // Closed first: a file pending delete keeps its name until its last handle closes.
      g_log.reset();
      g_previousWentAway = true;
      OpenConfigured();
    }
  }
  if (g_log) Append(*g_log, record);
}

void AppendLevel(Record& record, int level) {
  switch (level) {
    case LOG_ERROR:
      record.Append("ERROR");
      break;
    case LOG_TRACE:
      record.Append("TRACE");
      break;
    case LOG_DETAIL:
      record.Append("DETAIL");
      break;
    default:
      record.AppendSigned(level);
  }
}

// Everything up to the text, each field followed by its TAB.
void AppendFields(Record& record, int level, const char* module, const char* function, const char* file, int line) {
  // "YYYY-MM-DD HH:MM:SS.mmm\tpid\ttid\t"
  SYSTEMTIME now;
  GetLocalTime(&now);
  record.AppendDecimal(now.wYear, 4);
  record.Append("-", 1);
  record.AppendDecimal(now.wMonth, 2);
  record.Append("-", 1);
  record.AppendDecimal(now.wDay, 2);
  record.Append(" ", 1);
  record.AppendDecimal(now.wHour, 2);
  record.Append(":", 1);
  record.AppendDecimal(now.wMinute, 2);
  record.Append(":", 1);
  record.AppendDecimal(now.wSecond, 2);
  record.Append(".", 1);
  record.AppendDecimal(now.wMilliseconds, 3);
  record.Tab();
  record.AppendDecimal(GetCurrentProcessId());
  record.Tab();
  record.AppendDecimal(GetCurrentThreadId());
  record.Tab();
  AppendLevel(record, level);
  record.Tab();
  record.AppendName(module);
  record.Tab();
  record.AppendName(function);
  record.Tab();
  record.AppendName(file);
  record.Append(":", 1);
  record.AppendSigned(line);
  record.Tab();
  record.StartText();
}

}  // namespace

LUMKIT_API void WriteLogEntry(int level, const char* module, const char* function, const char* file, int line,
                              const char* format, ...) {
  LastErrorKeeper keepLastError;
  if (!IsKept(level, g_levels.load(std::memory_order_relaxed))) return;

  char text[kTextUnits];
  size_t length = 0;
  if (format == nullptr) {
    memcpy(text, "(null)", 7);
    length = 6;
  } else {
    va_list args;
    va_start(args, format);
    // The Microsoft runtime's formatting on purpose: callers write "%lu" and "%ls" as on Windows.
    // It gives -1 and no NUL when the text is cut.
    const int result = _vsnprintf(text, kTextUnits - 1, format, args);
    va_end(args);
    text[kTextUnits - 1] = '\0';
    length = result < 0 ? strnlen(text, kTextUnits - 1) : static_cast<size_t>(result);
    if (length > kTextUnits - 1) length = kTextUnits - 1;
  }

  Record record;
  AppendFields(record, level, module, function, file, line);
  record.AppendAnsi(text, length);
  record.End();
  WriteRecord(record);
}

LUMKIT_API void WriteLogEntryW(int level, const char* module, const char* function, const char* file, int line,
                               const wchar_t* format, ...) {
  LastErrorKeeper keepLastError;
  if (!IsKept(level, g_levels.load(std::memory_order_relaxed))) return;

  wchar_t text[kTextUnits];
  size_t length = 0;
  if (format == nullptr) {
    wmemcpy(text, L"(null)", 7);
    length = 6;
  } else {
    va_list args;
    va_start(args, format);
    // In the Microsoft runtime's wide functions %s takes a wide string.
    const int result = _vsnwprintf(text, kTextUnits - 1, format, args);
    va_end(args);
    text[kTextUnits - 1] = L'\0';
    length = result < 0 ? wcsnlen(text, kTextUnits - 1) : static_cast<size_t>(result);
    if (length > kTextUnits - 1) length = kTextUnits - 1;
  }

  Record record;
  AppendFields(record, level, module, function, file, line);
  record.AppendUtf16(text, length);
  record.End();
  WriteRecord(record);
}

namespace {

// The file just set up (null: the default one) and its levels; g_lock is held exclusive.
void SetPathAndLevels(const wchar_t* full, unsigned long levels) {
  g_previousWentAway = false;
  g_lastPathCheck.store(GetTickCount(), std::memory_order_relaxed);
  if (full == nullptr) {
    g_path[0] = L'\0';
  } else {
    wmemcpy(g_path, full, wcslen(full) + 1);  // fits: both are kPathUnits
  }
  g_levels.store(levels, std::memory_order_relaxed);
}

}  // namespace

LUMKIT_API ORVO_BOOL8 SetLogOptions(const wchar_t* path, unsigned long levels) {
  wchar_t full[kPathUnits];
  if (path == nullptr) {
    if (!DefaultLogPath(full, kPathUnits)) return 0;
  } else {
    if (path[0] == L'\0') {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    // A full path now, so that a later change of the current folder does not move the log.
    const DWORD length = GetFullPathNameW(path, static_cast<DWORD>(kPathUnits), full, nullptr);
    if (length == 0) return 0;
    if (length >= kPathUnits) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return 0;
    }
  }

  {
    // Options for the file already open (a program's first records go to the
    // default file, which its settings then name again) keep it: opening it
    // again would cost its named locks once more. It was opened moments ago;
    // the checks against its path once a second still look after it.
    SrwExclusiveGuard exclusive(g_lock);
    if (g_log && _wcsicmp(g_log->path, full) == 0 && !DeletePending(*g_log)) {
      SetPathAndLevels(path == nullptr ? nullptr : full, levels);
      return 1;
    }
  }

  LogFilePtr log = OpenLogFile(full);
  if (!log) return 0;

  SrwExclusiveGuard exclusive(g_lock);
  if (g_log) KeepLockState(*log, *g_log);
  g_log = std::move(log);
  SetPathAndLevels(path == nullptr ? nullptr : full, levels);
  return 1;
}
