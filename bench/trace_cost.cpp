// Trace figures: records through lumkit's WriteLogEntry from 1 and 3 threads and
// with the log's lock held elsewhere, against the same lines written buffered;
// every line read back.
#include <windows.h>

#include <process.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "lock_guards.h"
#include "log_records.h"
#include "lumkit_lock.h"
#include "orvobench.h"
#include "proc_address.h"

namespace bench {

// Loads the DLL by full path and looks up its two exports. The module handle travels in the
// returned value, and both pointers are good only while that module stays loaded.
Lumkit LoadLumkit(const Installation& inst) {
  Lumkit l;
  const std::wstring path = Join(inst.dir, L"lumkit.dll");
  // With a full path, this flag makes Windows look for the DLL's own imports beside the DLL and
  // not beside the running program.
  l.module.reset(LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
  if (!l.module) Fail("LoadLibraryExW " + Utf8(path), GetLastError());
  l.write = GetProcAddressAs<PFN_WRITE_LOG_ENTRY>(l.module.get(), "WriteLogEntry");
  if (l.write == nullptr) Fail("WriteLogEntry export", GetLastError());
  l.options = GetProcAddressAs<PFN_SET_LOG_OPTIONS>(l.module.get(), "SetLogOptions");
  if (l.options == nullptr) Fail("SetLogOptions export", GetLastError());
  return l;
}

// Starts a log from nothing. Lines left from an earlier repeat carry the same thread and record
// numbers, so CheckFile would count the new ones as duplicates. A failed delete is ignored, since
// on a first run there is no file yet.
void UseLog(const Lumkit& l, const std::wstring& path) {
  DeleteFileW(path.c_str());
  if (!l.options(path.c_str(), LUMKIT_ALL_LEVELS)) Fail("SetLogOptions " + Utf8(path), GetLastError());
}

namespace {

constexpr char kTraceModule[] = "orvobench";
constexpr char kTraceFunction[] = "TraceBench";
constexpr char kTraceFile[] = "orvobench.cpp";
constexpr int kTraceLine = 42;

// What one writer thread needs. It owns nothing: the Lumkit and the event belong to the caller and
// must outlive the thread.
struct WriterJob {
  const Lumkit* lumkit;
  unsigned thread;
  unsigned records;
  HANDLE go;
};

unsigned __stdcall Writer(void* context) {
  const WriterJob* job = static_cast<const WriterJob*>(context);
  WaitForSingleObject(job->go, INFINITE);
  for (unsigned i = 0; i < job->records; ++i) {
    // The text "t<thread> <i>" is the record's identity. CheckFile parses it back, so the two
    // formats must change together.
    job->lumkit->write(LOG_TRACE, kTraceModule, kTraceFunction, kTraceFile, kTraceLine, "t%u %u", job->thread, i);
  }
  return 0;
}

// Milliseconds for threads x (records / threads) records through WriteLogEntry.
double RunLumkit(const Lumkit& l, unsigned threads, unsigned records) {
  // Manual reset, so that one SetEvent lets all the writers through. An auto-reset event would
  // free a single thread, and the waits below would never end for the others.
  UniqueHandle go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!go) Fail("CreateEventW", GetLastError());
  // Sized before any thread starts, because each thread keeps the address of its element. Growing
  // the vector in the loop could move them.
  std::vector<WriterJob> jobs(threads);
  std::vector<UniqueHandle> handles;
  for (unsigned t = 0; t < threads; ++t) {
    // The division drops a remainder, while callers compute rates from the full count, so records
    // should be a multiple of threads. TraceFigures rounds its count for this.
    jobs[t] = WriterJob{&l, t, records / threads, go.get()};
    UniqueHandle h(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, Writer, &jobs[t], 0, nullptr)));
    if (!h) Fail("_beginthreadex", GetLastError());
    handles.push_back(std::move(h));
  }
  Pause(20);  // every writer waiting at the gate
  const double t0 = NowMs();
  SetEvent(go.get());
  // Waiting for the handles one after another ends when the slowest writer ends, so the time
  // covers the whole batch. It also keeps jobs and the event alive until no thread uses them.
  for (const UniqueHandle& h : handles) WaitForSingleObject(h.get(), INFINITE);
  return NowMs() - t0;
}

// One record in lumkit's own layout.
int FormatRecord(char* line, size_t size, unsigned thread, unsigned i) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  const int n = _snprintf(
      line, size - 1, "%04u-%02u-%02u %02u:%02u:%02u.%03u\t%lu\t%lu\tTRACE\t%s\t%s\t%s:%d\tt%u %u\r\n", now.wYear,
      now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds, GetCurrentProcessId(),
      GetCurrentThreadId(), kTraceModule, kTraceFunction, kTraceFile, kTraceLine, thread, i);
  line[size - 1] = '\0';
  // _snprintf gives a negative result when the text is cut and adds no terminator when it fills
  // the space exactly, so the end is set by hand. With size 512, up to 510 characters are returned
  // as counted; from 511 on, strlen gives 511.
  return n < 0 || static_cast<size_t>(n) >= size - 1 ? static_cast<int>(strlen(line)) : n;
}

// The floor: the same lines, buffered 64 KiB at a time, one thread.
double RunFloor(const std::wstring& path, unsigned records) {
  // The clock starts before the file is opened and is read again after it is closed, so the floor
  // pays for opening, every flush and closing.
  const double t0 = NowMs();
  UniqueFile file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) Fail("CreateFileW " + Utf8(path), GetLastError());
  std::vector<char> buffer(64 * 1024);
  size_t used = 0;
  auto flush = [&] {
    DWORD written = 0;
    if (used != 0 && !WriteFile(file.get(), buffer.data(), static_cast<DWORD>(used), &written, nullptr)) {
      Fail("WriteFile " + Utf8(path), GetLastError());
    }
    used = 0;
  };
  char line[512];
  for (unsigned i = 0; i < records; ++i) {
    const int n = FormatRecord(line, sizeof(line), 0, i);
    // Flushing before the copy keeps a record whole and inside the buffer. With 65500 bytes used
    // and a 90-byte record, 65590 exceeds 65536, so the buffer is written out and the record goes
    // to offset 0. A line has at most 511 bytes, so it fits an empty buffer.
    if (used + static_cast<size_t>(n) > buffer.size()) flush();
    memcpy(buffer.data() + used, line, static_cast<size_t>(n));
    used += static_cast<size_t>(n);
  }
  flush();
  file.reset();
  return NowMs() - t0;
}

// Each line read back counts as valid, torn or duplicate; marked is a separate tally over the same
// lines. A record that was damaged shows up as torn and, because its slot stays unseen, as lost
// too.
struct Check {
  unsigned marked = 0;  // written while the lock was held elsewhere
  unsigned valid = 0;
  unsigned torn = 0;  // not 8 TAB-separated fields, or not one of ours
  unsigned duplicates = 0;
  unsigned lost = 0;
};

// Every line must be one whole record; each (thread, i) once.
Check CheckFile(const std::wstring& path, unsigned threads, unsigned perThread) {
  Check c;
  std::vector<std::vector<bool>> seen(threads, std::vector<bool>(perThread, false));
  size_t torn = 0;
  static constexpr char kBusyMark[] = "[log lock busy] ";
  for (orvotest::LogRecord& record : orvotest::ParseWholeLines(ReadWholeFile(path), &torn)) {
    // The mark is cut off before parsing, so a marked record must pass the same tests as an
    // unmarked one.
    if (record.text.compare(0, sizeof(kBusyMark) - 1, kBusyMark) == 0) {
      record.text.erase(0, sizeof(kBusyMark) - 1);
      ++c.marked;
    }
    unsigned t = 0, i = 0;
    char tail = 0;
    // The extra %c catches trailing characters: "t0 12" converts two values and passes, "t0 12x"
    // converts three and fails. The range tests must come before seen is indexed, as a damaged
    // number could point outside it.
    if (record.level != "TRACE" || record.module != kTraceModule ||
        sscanf(record.text.c_str(), "t%u %u%c", &t, &i, &tail) != 2 || t >= threads || i >= perThread) {
      ++c.torn;
      continue;
    }
    if (seen[t][i]) {
      ++c.duplicates;
    } else {
      seen[t][i] = true;
      ++c.valid;
    }
  }
  c.torn += static_cast<unsigned>(torn);
  // Only the first sighting of a record raises valid, so a duplicate can't hide a loss. For 3
  // threads of 100 records with 298 distinct ones found, lost is 2, however many were repeated.
  c.lost = threads * perThread - c.valid;
  return c;
}

// The parts of a record's cost, one at a time, for the explanation.
struct Parts {
  double formatUs = 0, orderLockUs = 0, mutexUs = 0, appendUs = 0;
};
// Times each step in its own loop of n passes and divides, so n must be at least 1. For example,
// 50 ms over 10000 passes is 5 us.
Parts MeasureParts(const std::wstring& scratch, unsigned n) {
  Parts parts;
  char line[512];
  int length = 0;
  double t0 = NowMs();
  // The last line formatted here, with its length, is what the append loop further down writes.
  for (unsigned i = 0; i < n; ++i) length = FormatRecord(line, sizeof(line), 0, i);
  parts.formatUs = (NowMs() - t0) * 1000.0 / n;

  // lumkit's order lock, taken and released where nobody else takes it.
  lumkit::SharedOrder order = {};
  t0 = NowMs();
  for (unsigned i = 0; i < n; ++i) {
    if (lumkit::TryTakeOrderLock(&order)) lumkit::ReleaseOrderLock(&order);
  }
  parts.orderLockUs = (NowMs() - t0) * 1000.0 / n;

  // The named mutex that each record once waited for and released.
  wchar_t name[64];
  // The process id in the name keeps two benchmarks running at once from contending for one mutex.
  _snwprintf(name, _countof(name) - 1, L"Local\\orvobench-parts-%lu", GetCurrentProcessId());
  name[_countof(name) - 1] = L'\0';
  UniqueHandle mutex(CreateMutexW(nullptr, FALSE, name));
  if (!mutex) Fail("CreateMutexW", GetLastError());
  t0 = NowMs();
  for (unsigned i = 0; i < n; ++i) {
    WaitForSingleObject(mutex.get(), INFINITE);
    MutexOwnership owned(mutex.get());
  }
  parts.mutexUs = (NowMs() - t0) * 1000.0 / n;

  DeleteFileW(scratch.c_str());
  // Append access without general write access makes every write land at the end of the file. Each
  // record gets its own WriteFile here, unlike the buffered floor.
  UniqueFile file(CreateFileW(scratch.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) Fail("CreateFileW " + Utf8(scratch), GetLastError());
  t0 = NowMs();
  for (unsigned i = 0; i < n; ++i) {
    DWORD written = 0;
    if (!WriteFile(file.get(), line, static_cast<DWORD>(length), &written, nullptr)) {
      Fail("WriteFile " + Utf8(scratch), GetLastError());
    }
  }
  parts.appendUs = (NowMs() - t0) * 1000.0 / n;
  // The handle was opened without delete sharing, so it must be closed before DeleteFileW can
  // succeed.
  file.reset();
  DeleteFileW(scratch.c_str());
  return parts;
}

// Another thread holds the log file's order lock, taken as lumkit takes it, until released:
// a writer that does not let go.
class LockHolder {
 public:
  // Returns only once the other thread has the lock, so the caller can start timing at once. The
  // log file must exist already, because Hold opens it with OPEN_EXISTING.
  explicit LockHolder(const std::wstring& logPath) : m_path(logPath) {
    m_held.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    m_release.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!m_held || !m_release) Fail("CreateEventW", GetLastError());
    m_thread.reset(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, Hold, this, 0, nullptr)));
    if (!m_thread) Fail("_beginthreadex", GetLastError());
    // Waiting on the thread as well means that a Hold which gives up early is noticed immediately,
    // not after the 30 seconds.
    const HANDLE waits[] = {m_held.get(), m_thread.get()};
    if (WaitForMultipleObjects(2, waits, FALSE, 30000) != WAIT_OBJECT_0) Fail("the lock holder did not take the lock");
  }
  // Lets the thread release the lock, then waits for it, because it still reads this object's
  // members.
  ~LockHolder() {
    SetEvent(m_release.get());
    WaitForSingleObject(m_thread.get(), 30000);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

 private:
  static unsigned __stdcall Hold(void* context) {
    LockHolder* self = static_cast<LockHolder*>(context);
    UniqueFile file(CreateFileW(self->m_path.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    wchar_t base[lumkit::kBaseNameUnits];
    if (!file || !lumkit::BaseName(file.get(), self->m_path.c_str(), base, _countof(base))) return 1;
    UniqueHandle section;
    // The first namespace that yields a section wins. CreateFileMappingW opens the section if the
    // name exists and otherwise creates it filled with zeros, the same state MeasureParts starts
    // from.
    for (const wchar_t* ns : lumkit::kNamespaces) {
      wchar_t name[lumkit::kObjectNameUnits];
      if (lumkit::ObjectName(ns, base, lumkit::kOrderSuffix, name, _countof(name))) {
        section.reset(
            CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(lumkit::SharedOrder), name));
      }
      if (section) break;
    }
    if (!section) return 2;
    const UniqueMapView view(
        MapViewOfFile(section.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(lumkit::SharedOrder)));
    auto* shared = static_cast<lumkit::SharedOrder*>(view.get());
    if (shared == nullptr) return 2;
    const DWORD start = GetTickCount();
    while (!lumkit::TryTakeOrderLock(shared)) {
      // Unsigned subtraction keeps the elapsed time right even when the tick count wraps to zero.
      if (GetTickCount() - start >= 30000) return 2;
      Sleep(1);
    }
    SetEvent(self->m_held.get());
    WaitForSingleObject(self->m_release.get(), INFINITE);
    lumkit::ReleaseOrderLock(shared);
    return 0;
  }

  std::wstring m_path;
  UniqueHandle m_held, m_release, m_thread;
};

// With the order lock held elsewhere: the first record's one bounded wait (ms), and
// the rate of the records after it (rec/s).
std::pair<double, double> RunHeld(const Lumkit& l, const std::wstring& path, unsigned records) {
  UseLog(l, path);
  l.write(LOG_TRACE, kTraceModule, kTraceFunction, kTraceFile, kTraceLine, "t%u %u", 1u, 0u);  // the file exists
  LockHolder holder(path);
  const double t0 = NowMs();
  // Tagged as thread 1, like the record before it, because RunLumkit's single writer is thread 0
  // and also starts counting at 0. The holder lives until the return, so that whole run meets a
  // held lock.
  l.write(LOG_TRACE, kTraceModule, kTraceFunction, kTraceFile, kTraceLine, "t%u %u", 1u, 1u);
  const double firstMs = NowMs() - t0;
  const double rate = records / (RunLumkit(l, 1, records) / 1000.0);
  return {firstMs, rate};
}

}  // namespace

void TraceFigures(const Options& o, const Lumkit& lumkit, const std::wstring& dir, Report& report) {
  Progress("trace cost: WriteLogEntry from 1 and 3 threads and with the lock held elsewhere, against buffered writes");
  MakeDirs(dir);
  // Rounded down to a multiple of 3 so that three threads write exactly n records: 10000 becomes
  // 9999, or 3333 each, which is what CheckFile is told to expect.
  const unsigned n = o.traceRecords - o.traceRecords % 3;
  std::vector<double> floorRate, oneRate, threeRate, heldRate, heldFirstMs, formatUs, orderLockUs, mutexUs, appendUs;
  // Despite the names, these add up the counts of all repeats.
  Check worst3;
  Check worstHeld;
  unsigned runs3 = 0;
  Check worst1;
  // Lumkit is pointed at this file after each measured run, before the finished log is read back
  // and later deleted.
  const std::wstring parking = Join(dir, L"parking.log");
  for (int rep = 0; rep < o.traceReps; ++rep) {
    ThrowIfCancelled();
    const std::wstring floorPath = Join(dir, L"floor.log");
    const std::wstring onePath = Join(dir, L"lumkit-1.log");
    const std::wstring threePath = Join(dir, L"lumkit-3.log");
    const std::wstring heldPath = Join(dir, L"lumkit-held.log");
    // The order turns each repeat, so drift falls on every kind alike.
    for (int k = 0; k < 4; ++k) {
      // Repeat 0 runs kinds 0, 1, 2, 3 and repeat 1 runs 1, 2, 3, 0. Each kind still runs once a
      // repeat, so equal indexes in the rate vectors belong to the same repeat.
      switch ((rep + k) % 4) {
        case 0:
          floorRate.push_back(n / (RunFloor(floorPath, n) / 1000.0));
          break;
        case 1: {
          UseLog(lumkit, onePath);
          oneRate.push_back(n / (RunLumkit(lumkit, 1, n) / 1000.0));
          UseLog(lumkit, parking);
          const Check c = CheckFile(onePath, 1, n);
          worst1.torn += c.torn;
          worst1.lost += c.lost;
          worst1.duplicates += c.duplicates;
          break;
        }
        case 3: {
          const std::pair<double, double> held = RunHeld(lumkit, heldPath, n);
          heldFirstMs.push_back(held.first);
          heldRate.push_back(held.second);
          UseLog(lumkit, parking);
          // Thread 0's records after the first wait; thread 1's two before them.
          const Check c = CheckFile(heldPath, 2, n);
          worstHeld.torn += c.torn;
          // CheckFile expects 2n records but n + 2 were written. With n = 9999 it expects 19998,
          // finds 10001 when nothing is missing and reports 9997 lost, which is n - 2 and leaves
          // 0.
          worstHeld.lost += c.lost - (n - 2);  // thread 1 wrote only its two
          worstHeld.duplicates += c.duplicates;
          worstHeld.marked += c.marked;
          break;
        }
        default: {
          UseLog(lumkit, threePath);
          threeRate.push_back(n / (RunLumkit(lumkit, 3, n) / 1000.0));
          UseLog(lumkit, parking);
          const Check c = CheckFile(threePath, 3, n / 3);
          worst3.torn += c.torn;
          worst3.lost += c.lost;
          worst3.duplicates += c.duplicates;
          ++runs3;
          break;
        }
      }
    }
    const Parts parts = MeasureParts(Join(dir, L"parts.log"), n / 3);
    formatUs.push_back(parts.formatUs);
    orderLockUs.push_back(parts.orderLockUs);
    mutexUs.push_back(parts.mutexUs);
    appendUs.push_back(parts.appendUs);
    DeleteFileW(floorPath.c_str());
    DeleteFileW(onePath.c_str());
    DeleteFileW(threePath.c_str());
    DeleteFileW(heldPath.c_str());
  }
  // The floor ran once a repeat; pair each lumkit run with its repeat's floor.
  report.Section("5. Trace cost: " + std::to_string(n) + " records a run, " + std::to_string(o.traceReps) +
                 " runs of each, in turn");
  report.Add("trace.floor buffered 1 thread", "rec/s", floorRate, GoalKind::kNone, 0, "64 KiB WriteFile buffer");
  report.Add("trace.lumkit 1 thread", "rec/s", oneRate);
  report.Add("trace.lumkit 3 threads", "rec/s", threeRate, GoalKind::kNone, 0, "all threads together");
  report.Add("trace.ratio lumkit-1/floor", "x", Ratios(oneRate, floorRate), GoalKind::kAtLeast, 0.5);
  report.Add("trace.ratio lumkit-3/lumkit-1", "x", Ratios(threeRate, oneRate));
  report.Add("trace.lumkit 1 thread, lock held elsewhere", "rec/s", heldRate, GoalKind::kNone, 0,
             "after the first wait");
  report.Add("trace.ratio held/lumkit-1", "x", Ratios(heldRate, oneRate));
  report.Add("trace.held first record", "ms", heldFirstMs, GoalKind::kNone, 0, "the one bounded wait");
  report.Add("trace.held lost+torn lines", "lines",
             {static_cast<double>(worstHeld.lost + worstHeld.duplicates + worstHeld.torn)}, GoalKind::kEqual, 0,
             std::to_string(worstHeld.marked) + " lines marked busy");
  report.Add("trace.3 threads lost lines", "lines", {static_cast<double>(worst3.lost + worst3.duplicates)},
             GoalKind::kEqual, 0, "over " + std::to_string(runs3) + " runs, every line read back");
  report.Add("trace.3 threads torn lines", "lines", {static_cast<double>(worst3.torn)}, GoalKind::kEqual, 0,
             "not 8 TAB-separated fields");
  report.Add("trace.1 thread lost+torn lines", "lines",
             {static_cast<double>(worst1.lost + worst1.duplicates + worst1.torn)}, GoalKind::kEqual, 0);
  report.Add("trace.part format (GetLocalTime+snprintf)", "us", formatUs, GoalKind::kNone, 0, "per record");
  report.Add("trace.part order lock take+release", "us", orderLockUs, GoalKind::kNone, 0,
             "per record, uncontended: two interlocked exchanges");
  report.Add("trace.part mutex wait+release", "us", mutexUs, GoalKind::kNone, 0,
             "a named mutex, uncontended, for comparison");
  report.Add("trace.part WriteFile append", "us", appendUs, GoalKind::kNone, 0, "per record, FILE_APPEND_DATA");
  std::vector<double> perRecord;
  // Turns a rate into microseconds per record: 100000 rec/s is 10 us, within the goal of 15, while
  // 50000 rec/s is 20 us and misses it.
  for (const double r : oneRate) perRecord.push_back(1e6 / r);
  report.Add("trace.lumkit per record", "us", perRecord, GoalKind::kAtMost, 15, "1 thread");
  std::vector<double> heldPerRecord;
  for (const double r : heldRate) heldPerRecord.push_back(1e6 / r);
  report.Add("trace.held per record", "us", heldPerRecord, GoalKind::kNone, 0, "1 thread, lock held elsewhere");
}

}  // namespace bench
