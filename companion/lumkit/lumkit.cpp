// The trace log. Every record is built in a local buffer and written with one
// WriteFile call on an append-only handle. Windows appends each call whole; Wine
// (8.0) does not: it opens the file without O_APPEND and writes at the size it
// read just before, so concurrent appends overwrite each other. A named mutex per
// log file therefore orders the writes of every thread and process.
#include "lumkit.h"

#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <atomic>
#include <utility>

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

// The longest wait for another writer's append; after it the record is written anyway.
constexpr DWORD kAppendWaitMs = 2000;

// Shared to write a record, exclusive to open or swap the file.
SRWLOCK g_lock = SRWLOCK_INIT;
UniqueFile g_file;
UniqueHandle g_appendMutex;  // null when it could not be had: writes go unordered
wchar_t g_path[kPathUnits];  // empty: the default file
std::atomic<unsigned long> g_levels{LUMKIT_ALL_LEVELS};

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

  // UTF-16 as UTF-8, TAB/CR/LF turned into spaces so that the record stays one line.
  void AppendUtf16(const wchar_t* text, size_t units) {
    if (units > 0 && IS_HIGH_SURROGATE(text[units - 1])) --units;  // half a pair left by a cut
    if (units == 0) return;
    const int room = static_cast<int>(kRecordBytes - m_length);
    if (room <= 0) return;
    char* start = m_bytes + m_length;
    const int written = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(units), start, room,
                                            nullptr, nullptr);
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
    const int units = MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), wide,
                                          static_cast<int>(kTextUnits));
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
};

// Single-bit levels below bit 31 follow their own bit; any other number follows bit 31.
bool IsKept(int level, unsigned long levels) {
  const unsigned long bits = static_cast<unsigned long>(level);
  const bool singleLowBit = level > 0 && (bits & (bits - 1)) == 0;
  return singleLowBit ? (levels & bits) != 0 : (levels & 0x80000000ul) != 0;
}

bool DefaultLogPath(wchar_t* out, size_t outUnits) {
  wchar_t relative[64];
  return orvo::settings::CopyText(relative, _countof(relative), kDefaultLogFolder) &&
         orvo::settings::AppendText(relative, _countof(relative), L"\\") &&
         orvo::settings::AppendText(relative, _countof(relative), kDefaultLogFile) &&
         orvo::settings::FileInInstallFolder(relative, out, outUnits);
}

// Creates every missing folder above the file path.
void CreateParentFolders(const wchar_t* filePath) {
  wchar_t folder[kPathUnits];
  if (!orvo::settings::CopyText(folder, kPathUnits, filePath)) return;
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

// The mutex that orders the appends to one file: "Local\orvosrvc-log-<hash of the
// upper-case full path>", so every process that writes the file finds the same one.
// A process of another user that cannot open it writes unordered.
UniqueHandle OpenAppendMutex(const wchar_t* path) {
  wchar_t upper[kPathUnits];
  const int units = LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, path, -1, upper,
                                 static_cast<int>(kPathUnits));
  if (units <= 0) return UniqueHandle();
  unsigned long long hash = 14695981039346656037ull;  // FNV-1a, 64 bits
  for (int i = 0; i < units - 1; ++i) {
    hash ^= static_cast<unsigned short>(upper[i]);
    hash *= 1099511628211ull;
  }
  wchar_t name[64];
  _snwprintf(name, _countof(name) - 1, L"Local\\orvosrvc-log-%08lx%08lx",
             static_cast<unsigned long>(hash >> 32), static_cast<unsigned long>(hash));
  name[_countof(name) - 1] = L'\0';
  return UniqueHandle(CreateMutexW(nullptr, FALSE, name));
}

// Append-only: with FILE_APPEND_DATA and no FILE_WRITE_DATA every write goes to
// the end of the file.
UniqueFile OpenLog(const wchar_t* path) {
  const DWORD access = FILE_APPEND_DATA;
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  UniqueFile file(CreateFileW(path, access, share, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                              nullptr));
  if (!file && GetLastError() == ERROR_PATH_NOT_FOUND) {
    CreateParentFolders(path);
    file.reset(CreateFileW(path, access, share, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr));
  }
  return file;
}

// One append, in turn with every other writer of the file. g_lock is held.
void Append(const Record& record) {
  const HANDLE mutex = g_appendMutex.get();
  const DWORD wait = mutex != nullptr ? WaitForSingleObject(mutex, kAppendWaitMs) : WAIT_FAILED;
  // Abandoned: a writer died holding it; the file is still whole record by record.
  const bool owned = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
  DWORD written = 0;
  WriteFile(g_file.get(), record.bytes(), record.length(), &written, nullptr);
  if (owned) ReleaseMutex(mutex);
}

void WriteRecord(const Record& record) {
  AcquireSRWLockShared(&g_lock);
  if (g_file) {
    Append(record);
    ReleaseSRWLockShared(&g_lock);
    return;
  }
  ReleaseSRWLockShared(&g_lock);

  // First record: open the file now. A failure drops the record; the next one tries again.
  AcquireSRWLockExclusive(&g_lock);
  if (!g_file) {
    wchar_t defaultPath[kPathUnits];
    const wchar_t* path = g_path;
    if (g_path[0] == L'\0') path = DefaultLogPath(defaultPath, kPathUnits) ? defaultPath : nullptr;
    if (path != nullptr) {
      g_file = OpenLog(path);
      if (g_file) g_appendMutex = OpenAppendMutex(path);
    }
  }
  if (g_file) Append(record);
  ReleaseSRWLockExclusive(&g_lock);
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
    default: {
      char number[16];
      _snprintf(number, sizeof(number) - 1, "%d", level);
      number[sizeof(number) - 1] = '\0';
      record.Append(number);
    }
  }
}

// Everything up to the text, each field followed by its TAB.
void AppendFields(Record& record, int level, const char* module, const char* function,
                  const char* file, int line) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  char field[64];
  _snprintf(field, sizeof(field) - 1, "%04u-%02u-%02u %02u:%02u:%02u.%03u\t%lu\t%lu\t",
            now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond,
            now.wMilliseconds, GetCurrentProcessId(), GetCurrentThreadId());
  field[sizeof(field) - 1] = '\0';
  record.Append(field);
  AppendLevel(record, level);
  record.Tab();
  record.AppendName(module);
  record.Tab();
  record.AppendName(function);
  record.Tab();
  record.AppendName(file);
  _snprintf(field, sizeof(field) - 1, ":%d\t", line);
  field[sizeof(field) - 1] = '\0';
  record.Append(field);
}

}  // namespace

LUMKIT_API void WriteLogEntry(int level, const char* module, const char* function,
                              const char* file, int line, const char* format, ...) {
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

LUMKIT_API void WriteLogEntryW(int level, const char* module, const char* function,
                               const char* file, int line, const wchar_t* format, ...) {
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

  UniqueFile file = OpenLog(full);
  if (!file) return 0;
  UniqueHandle mutex = OpenAppendMutex(full);

  AcquireSRWLockExclusive(&g_lock);
  g_file = std::move(file);
  g_appendMutex = std::move(mutex);
  if (path == nullptr) {
    g_path[0] = L'\0';
  } else {
    wmemcpy(g_path, full, wcslen(full) + 1);  // fits: both are kPathUnits
  }
  g_levels.store(levels, std::memory_order_relaxed);
  ReleaseSRWLockExclusive(&g_lock);
  return 1;
}
