// lumkit.dll: record layout, level filter, cutting, and whole lines from many
// threads and processes at once.
#include <windows.h>

#include <sddl.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "companion_install.h"
#include "log_lock_holder.h"
#include "lumkit.h"
#include "lumkit_lock.h"
#include "wine_side.h"

namespace companion_test {
namespace {

struct Lumkit {
  explicit Lumkit(const std::wstring& folder)
      : library(folder + L"\\lumkit.dll"),
        write(GET_PROC_ADDRESS_BY_DECLARATION(library.get(), WriteLogEntry)),
        writeW(GET_PROC_ADDRESS_BY_DECLARATION(library.get(), WriteLogEntryW)),
        setOptions(GET_PROC_ADDRESS_BY_DECLARATION(library.get(), SetLogOptions)) {
    EXPECT_NE(write, nullptr);
    EXPECT_NE(writeW, nullptr);
    EXPECT_NE(setOptions, nullptr);
  }
  Library library;
  decltype(&WriteLogEntry) write;
  decltype(&WriteLogEntryW) writeW;
  decltype(&SetLogOptions) setOptions;
};

class LumkitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = MakeInstall(CurrentTestName(), {L"lumkit.dll"});
    m_lumkit = std::make_unique<Lumkit>(m_folder);
    ASSERT_TRUE(m_lumkit->library.loaded());
  }
  std::wstring m_folder;
  std::unique_ptr<Lumkit> m_lumkit;
};

// One record of each kind: every field where it belongs, and the caller's last error kept.
TEST_F(LumkitTest, RecordFields) {
  const std::wstring log = m_folder + L"\\records.log";
  ASSERT_EQ(m_lumkit->setOptions(log.c_str(), LUMKIT_ALL_LEVELS), 1);

  struct Case {
    int level;
    const char* module;
    const char* function;
    const char* file;
    int line;
    const char* text;  // written as "%s"
    const char* levelField;
    const char* moduleField;
    const char* functionField;
    const char* locationField;
    const char* textField;
  };
  const Case cases[] = {
      // The named levels, and numbers for the rest.
      {LOG_ERROR, "m.dll", "Fn", "a.cpp", 12, "error text", "ERROR", "m.dll", "Fn", "a.cpp:12", "error text"},
      {LOG_TRACE, "m.dll", "Fn", "a.cpp", 13, "trace text", "TRACE", "m.dll", "Fn", "a.cpp:13", "trace text"},
      {LOG_DETAIL, "m.dll", "Fn", "a.cpp", 14, "detail", "DETAIL", "m.dll", "Fn", "a.cpp:14", "detail"},
      {16, "m.dll", "Fn", "a.cpp", 15, "sixteen", "16", "m.dll", "Fn", "a.cpp:15", "sixteen"},
      {-3, "m.dll", "Fn", "a.cpp", 16, "minus", "-3", "m.dll", "Fn", "a.cpp:16", "minus"},
      {INT_MIN, "m.dll", "Fn", "a.cpp", 7, "lowest", "-2147483648", "m.dll", "Fn", "a.cpp:7", "lowest"},
      {INT_MAX, "m.dll", "Fn", "a.cpp", INT_MAX, "highest", "2147483647", "m.dll", "Fn", "a.cpp:2147483647", "highest"},
      // Null names do not crash.
      {LOG_TRACE, nullptr, nullptr, nullptr, 0, "nulls", "TRACE", "(null)", "(null)", "(null):0", "nulls"},
      // TAB, CR and LF inside a field keep the record on one line.
      {LOG_TRACE, "m\tx", "F\nn", "a\r.cpp", 1, "a\tb\nc\rd", "TRACE", "m x", "F n", "a .cpp:1", "a b c d"},
      // A format character in the text is data, not format.
      {LOG_TRACE, "m.dll", "Fn", "a.cpp", 2, "100% %s %n", "TRACE", "m.dll", "Fn", "a.cpp:2", "100% %s %n"},
  };
  for (const Case& c : cases) {
    SetLastError(4321);
    m_lumkit->write(c.level, c.module, c.function, c.file, c.line, "%s", c.text);
    EXPECT_EQ(GetLastError(), 4321u) << c.text;
  }
  // Microsoft conventions: %lu, and a wide format whose %s takes a wide string.
  SetLastError(77);
  m_lumkit->write(LOG_TRACE, "m.dll", "Fn", "a.cpp", 3, "%lu|%ls|%d", 4000000000ul, L"wide", -1);
  m_lumkit->writeW(LOG_TRACE, "m.dll", "Fn", "a.cpp", 4, L"%s=%lu", L"Gr\u00fc\u00dfe \u2713 \u65e5\u672c \U0001F600",
                   7ul);
  m_lumkit->write(LOG_TRACE, "m.dll", "Fn", "a.cpp", 5, nullptr);
  EXPECT_EQ(GetLastError(), 77u);

  const std::vector<LogRecord> records = ReadWholeRecords(log);
  ASSERT_EQ(records.size(), std::size(cases) + 3);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const LogRecord& r = records[i];
    // "YYYY-MM-DD HH:MM:SS.mmm", every field zero-padded.
    ASSERT_EQ(r.time.size(), 23u) << r.time;
    for (size_t at = 0; at < r.time.size(); ++at) {
      const char expected = std::string("0000-00-00 00:00:00.000")[at];
      if (expected == '0') {
        EXPECT_TRUE(r.time[at] >= '0' && r.time[at] <= '9') << r.time;
      } else {
        EXPECT_EQ(r.time[at], expected) << r.time;
      }
    }
    EXPECT_EQ(r.pid, GetCurrentProcessId());
    EXPECT_EQ(r.tid, GetCurrentThreadId());
    EXPECT_EQ(r.level, c.levelField);
    EXPECT_EQ(r.module, c.moduleField);
    EXPECT_EQ(r.function, c.functionField);
    EXPECT_EQ(r.Location(), c.locationField);
    EXPECT_EQ(r.text, c.textField);
  }
  EXPECT_EQ(records[std::size(cases)].text, "4000000000|wide|-1");
  EXPECT_EQ(records[std::size(cases) + 1].text,
            "Gr\xC3\xBC\xC3\x9F"
            "e \xE2\x9C\x93 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80=7");
  EXPECT_EQ(records[std::size(cases) + 2].text, "(null)");
}

// A text longer than the line buffer is cut; the line stays whole and UTF-8 stays valid.
TEST_F(LumkitTest, LongTextIsCut) {
  const std::wstring log = m_folder + L"\\long.log";
  ASSERT_EQ(m_lumkit->setOptions(log.c_str(), LUMKIT_ALL_LEVELS), 1);
  const std::string ascii(20000, 'x');
  const std::wstring threeBytes(9000, L'\u65e5');
  std::wstring pairs;
  for (int i = 0; i < 5000; ++i) pairs += L"\U0001F600";
  m_lumkit->write(LOG_TRACE, "m.dll", "Fn", "a.cpp", 1, "%s", ascii.c_str());
  m_lumkit->writeW(LOG_TRACE, "m.dll", "Fn", "a.cpp", 2, L"%s", threeBytes.c_str());
  m_lumkit->writeW(LOG_TRACE, "m.dll", "Fn", "a.cpp", 3, L"%s", pairs.c_str());
  m_lumkit->write(LOG_TRACE, "m.dll", "Fn", "a.cpp", 4, "%s", "after");

  const std::vector<LogRecord> records = ReadWholeRecords(log);
  ASSERT_EQ(records.size(), 4u);
  struct Expect {
    std::string unit;  // the UTF-8 of one character
  };
  const Expect expects[] = {{"x"}, {"\xE6\x97\xA5"}, {"\xF0\x9F\x98\x80"}};
  for (size_t i = 0; i < std::size(expects); ++i) {
    const std::string& text = records[i].text;
    const std::string& unit = expects[i].unit;
    EXPECT_GE(text.size(), 1000 * unit.size()) << "record " << i;
    EXPECT_LT(text.size(), (i == 0 ? 20000 : i == 1 ? 9000 : 5000) * unit.size()) << "record " << i;
    ASSERT_EQ(text.size() % unit.size(), 0u) << "record " << i << " ends inside a character";
    for (size_t at = 0; at < text.size(); at += unit.size()) {
      ASSERT_EQ(text.compare(at, unit.size(), unit), 0) << "record " << i << " at " << at;
    }
  }
  EXPECT_EQ(records[3].text, "after");
}

// Which levels a mask keeps: single bits 0..30 follow their bit, any other number bit 31.
TEST_F(LumkitTest, LevelFilter) {
  struct Case {
    unsigned long levels;
    int level;
    bool kept;
  };
  const Case cases[] = {
      {LUMKIT_ALL_LEVELS, LOG_ERROR, true},
      {LUMKIT_ALL_LEVELS, LOG_DETAIL, true},
      {LOG_ERROR, LOG_ERROR, true},
      {LOG_ERROR, LOG_TRACE, false},
      {LOG_ERROR | LOG_DETAIL, LOG_DETAIL, true},
      {LOG_ERROR | LOG_DETAIL, LOG_TRACE, false},
      {0, LOG_ERROR, false},
      {0x10, 0x10, true},
      {0x40000000, 0x40000000, true},
      {0x80000000, 0x10, false},  // a single bit follows its own bit, not bit 31
      {0x80000000, 3, true},      // several bits: bit 31
      {0x7FFFFFFF, 3, false},
      {0x80000000, 0, true},
      {0x7FFFFFFF, 0, false},
      {0x80000000, -5, true},
      {0x80000000, static_cast<int>(0x80000000u), true},
      {0x7FFFFFFF, static_cast<int>(0x80000000u), false},
  };
  int row = 0;
  for (const Case& c : cases) {
    const std::wstring log = m_folder + L"\\level" + std::to_wstring(row) + L".log";
    ASSERT_EQ(m_lumkit->setOptions(log.c_str(), c.levels), 1);
    m_lumkit->write(c.level, "m.dll", "Fn", "a.cpp", row, "row %d", row);
    EXPECT_EQ(ReadWholeRecords(log).size(), c.kept ? 1u : 0u)
        << "levels 0x" << std::hex << c.levels << " level " << std::dec << c.level;
    ++row;
  }
}

// A path that cannot be used leaves the file and the levels as they were.
TEST_F(LumkitTest, UnusablePathKeepsOptions) {
  const std::wstring log = m_folder + L"\\kept.log";
  ASSERT_EQ(m_lumkit->setOptions(log.c_str(), LOG_ERROR), 1);
  const std::wstring underAFile = m_folder + L"\\lumkit.dll\\x.log";
  EXPECT_EQ(m_lumkit->setOptions(L"", LUMKIT_ALL_LEVELS), 0);
  EXPECT_EQ(m_lumkit->setOptions(underAFile.c_str(), LUMKIT_ALL_LEVELS), 0);
  m_lumkit->write(LOG_ERROR, "m.dll", "Fn", "a.cpp", 1, "%s", "kept");
  m_lumkit->write(LOG_TRACE, "m.dll", "Fn", "a.cpp", 2, "%s", "filtered");
  const std::vector<LogRecord> records = ReadWholeRecords(log);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text, "kept");
  // null: back to the default file beside the DLL, created with its folder.
  ASSERT_EQ(m_lumkit->setOptions(nullptr, LUMKIT_ALL_LEVELS), 1);
  m_lumkit->write(LOG_TRACE, "m.dll", "Fn", "a.cpp", 3, "%s", "default");
  const std::vector<LogRecord> defaults = ReadWholeRecords(m_folder + L"\\logs\\orvosrvc.log");
  ASSERT_EQ(defaults.size(), 1u);
  EXPECT_EQ(defaults[0].text, "default");
}

// Options that name the file already open (a program's first record went to the
// default file, which its settings then name again) keep writing to it, in
// order, with the new levels.
TEST_F(LumkitTest, OptionsForTheOpenFileKeepItWithTheirLevels) {
  m_lumkit->write(LOG_TRACE, "m.dll", "Fn", "a.cpp", 1, "%s", "before the options");
  const std::wstring log = m_folder + L"\\logs\\orvosrvc.log";
  ASSERT_EQ(m_lumkit->setOptions(log.c_str(), LOG_ERROR), 1);
  m_lumkit->write(LOG_TRACE, "m.dll", "Fn", "a.cpp", 2, "%s", "filtered");
  m_lumkit->write(LOG_ERROR, "m.dll", "Fn", "a.cpp", 3, "%s", "kept");
  // Another spelling of the same file, and all levels again.
  const std::wstring upper = m_folder + L"\\LOGS\\ORVOSRVC.LOG";
  ASSERT_EQ(m_lumkit->setOptions(upper.c_str(), LUMKIT_ALL_LEVELS), 1);
  m_lumkit->write(LOG_TRACE, "m.dll", "Fn", "a.cpp", 4, "%s", "traced again");
  const std::vector<LogRecord> records = ReadWholeRecords(log);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].text, "before the options");
  EXPECT_EQ(records[1].text, "kept");
  EXPECT_EQ(records[2].text, "traced again");
}

// Four threads here and two other processes append to the default file at once:
// every record arrives whole, in its writer's order, none lost.
TEST(LumkitConcurrency, ThreadsAndProcessesWriteWholeLines) {
  constexpr int kThreads = 4;
  constexpr int kProcesses = 2;  // the waits below name both
  constexpr int kRecords = 2000;
  const std::wstring folder = MakeInstall(CurrentTestName(), {L"lumkit.dll", L"pradel.dll"});
  const std::wstring helper = InstallHelper(folder);
  const std::wstring log = folder + L"\\logs\\orvosrvc.log";
  ASSERT_FALSE(PathExists(folder + L"\\logs"));

  const std::wstring suffix = std::to_wstring(GetCurrentProcessId());
  const std::wstring readyName = L"orvo-lumkit-ready-" + suffix;
  const std::wstring goName = L"orvo-lumkit-go-" + suffix;
  UniqueHandle ready(CreateSemaphoreW(nullptr, 0, kProcesses, readyName.c_str()));
  UniqueHandle go(CreateEventW(nullptr, TRUE, FALSE, goName.c_str()));
  ASSERT_TRUE(ready && go);

  std::vector<UniqueHandle> processes;
  std::vector<DWORD> processIds;
  for (int p = 0; p < kProcesses; ++p) {
    processes.push_back(StartProcess(helper, L"companion_helper.exe log " + std::to_wstring(kRecords) + L" P" +
                                                 std::to_wstring(p) + L" " + readyName + L" " + goName));
    ASSERT_TRUE(processes.back().valid());
    processIds.push_back(GetProcessId(processes.back().get()));
  }
  for (int p = 0; p < kProcesses; ++p) {
    // A writer that ends before it is ready has failed: stop waiting for it.
    const HANDLE waits[] = {ready.get(), processes[0].get(), processes[1].get()};
    const DWORD wait = WaitForMultipleObjects(3, waits, FALSE, 60000);
    ASSERT_EQ(wait, WAIT_OBJECT_0) << "a writer did not start; exit code "
                                   << (wait == WAIT_OBJECT_0 + 1 || wait == WAIT_OBJECT_0 + 2
                                           ? WaitExitCode(processes[wait - WAIT_OBJECT_0 - 1])
                                           : 0);
  }

  // This process writes through its own copy, with no option set: the default file too.
  Lumkit lumkit(folder);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      WaitForSingleObject(go.get(), 60000);
      const std::string tag = "T" + std::to_string(t);
      for (int i = 0; i < kRecords; ++i) {
        lumkit.write(LOG_TRACE, "lumkit_test.exe", "Writer", "lumkit_test.cpp", t, "%s %d %s", tag.c_str(), i,
                     "................................................................");
      }
    });
  }
  SetEvent(go.get());
  for (std::thread& thread : threads) thread.join();
  for (const UniqueHandle& process : processes) {
    EXPECT_EQ(WaitExitCode(process), 0u) << "3: the last error changed";
  }

  std::map<std::string, int> next;  // writer tag -> next number expected
  std::map<std::string, DWORD> pidOf;
  const std::vector<LogRecord> records = ReadWholeRecords(log);
  EXPECT_EQ(records.size(), static_cast<size_t>((kThreads + kProcesses) * kRecords));
  for (const LogRecord& record : records) {
    const size_t space = record.text.find(' ');
    ASSERT_NE(space, std::string::npos) << record.text;
    const std::string tag = record.text.substr(0, space);
    const int number = std::stoi(record.text.substr(space + 1));
    ASSERT_EQ(number, next[tag]) << "writer " << tag << " out of order or lost";
    ++next[tag];
    if (pidOf[tag] == 0) pidOf[tag] = record.pid;
    EXPECT_EQ(record.pid, pidOf[tag]);
  }
  ASSERT_EQ(next.size(), static_cast<size_t>(kThreads + kProcesses));
  for (const auto& [tag, count] : next) EXPECT_EQ(count, kRecords) << tag;
  for (int p = 0; p < kProcesses; ++p) {
    EXPECT_EQ(pidOf["P" + std::to_string(p)], processIds[p]);
  }
  EXPECT_EQ(pidOf["T0"], GetCurrentProcessId());
}

// ---- The order lock and the file behind the path ---------------------------------

// In front of the text of a record written while the lock was held elsewhere.
constexpr char kBusyMark[] = "[log lock busy] ";
constexpr char kWentAwayText[] = "The previous log file went away (deleted or moved); records continue in this file";

double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

using orvotest::RunningUnderWine;
using orvotest::UnixPath;

// What a log holds of writers that write "<tag> <n> ...": whole records per tag,
// in order, and how many lines are not whole records.
struct Tally {
  size_t torn = 0;
  size_t outOfOrder = 0;
  size_t marked = 0;                // records whose text starts with the busy mark
  std::map<std::string, int> next;  // tag -> records seen
  std::vector<LogRecord> records;   // the whole ones, in file order
};

Tally TallyLog(const std::wstring& path) {
  Tally tally;
  tally.records = orvotest::ParseWholeLines(ReadFileBytes(path), &tally.torn);
  for (const LogRecord& record : tally.records) {
    std::string text = record.text;
    if (text.compare(0, strlen(kBusyMark), kBusyMark) == 0) {
      ++tally.marked;
      text.erase(0, strlen(kBusyMark));
    }
    const size_t space = text.find(' ');
    if (space != std::string::npos && space > 0 && text[space + 1] >= '0' && text[space + 1] <= '9') {
      const std::string tag = text.substr(0, space);
      const int number = atoi(text.c_str() + space + 1);
      if (number != tally.next[tag]) ++tally.outOfOrder;
      tally.next[tag] = number + 1;
    }
  }
  return tally;
}

// Writer processes (companion_helper.exe log) and threads of this process that
// all start at one signal and write "<tag> <n> ..." records.
class Writers {
 public:
  explicit Writers(const std::wstring& helper) : m_helper(helper) {
    const std::wstring suffix = std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++s_round);
    m_readyName = L"orvo-lumkit-ready-" + suffix;
    m_goName = L"orvo-lumkit-go-" + suffix;
    m_ready.reset(CreateSemaphoreW(nullptr, 0, 64, m_readyName.c_str()));
    m_go.reset(CreateEventW(nullptr, TRUE, FALSE, m_goName.c_str()));
    EXPECT_TRUE(m_ready && m_go);
  }
  ~Writers() {
    SetEvent(m_go.get());
    for (std::thread& thread : m_threads) thread.join();
    for (const UniqueHandle& process : m_processes) WaitExitCode(process);
  }

  // A process writing count records to path through its own lumkit.dll; true once it is ready.
  bool AddProcess(const std::wstring& tag, int count, const std::wstring& path) {
    m_processes.push_back(StartProcess(m_helper, L"companion_helper.exe log " + std::to_wstring(count) + L" " + tag +
                                                     L" " + m_readyName + L" " + m_goName + L" \"" + path + L"\""));
    if (!m_processes.back()) return false;
    const HANDLE waits[] = {m_ready.get(), m_processes.back().get()};
    return WaitForMultipleObjects(2, waits, FALSE, 60000) == WAIT_OBJECT_0;
  }

  // A thread of this process writing count records through lumkit.
  void AddThread(const Lumkit& lumkit, const std::string& tag, int count) {
    m_threads.emplace_back([this, &lumkit, tag, count] {
      WaitForSingleObject(m_go.get(), 60000);
      for (int i = 0; i < count; ++i) {
        lumkit.write(LOG_TRACE, "lumkit_test.exe", "Writer", "lumkit_test.cpp", 1, "%s %d %s", tag.c_str(), i,
                     "................................................................");
      }
    });
  }

  // Starts every writer and waits for all; gives the exit codes of the processes.
  std::vector<DWORD> Run() {
    SetEvent(m_go.get());
    for (std::thread& thread : m_threads) thread.join();
    m_threads.clear();
    std::vector<DWORD> codes;
    for (const UniqueHandle& process : m_processes) codes.push_back(WaitExitCode(process, 120000));
    m_processes.clear();
    return codes;
  }

 private:
  static inline int s_round = 0;
  std::wstring m_helper;
  std::wstring m_readyName, m_goName;
  UniqueHandle m_ready, m_go;
  std::vector<UniqueHandle> m_processes;
  std::vector<std::thread> m_threads;
};

// A writer that holds the lock and does not let go costs one bounded wait; later
// records are tried without waiting, marked, and still whole and in turn with
// the other writers in the same case; once it lets go, records are as before.
TEST(LumkitLock, StuckLockCostsOneBoundedWait) {
  const std::wstring folder = MakeInstall(CurrentTestName(), {L"lumkit.dll", L"pradel.dll"});
  const std::wstring helper = InstallHelper(folder);
  const std::wstring log = folder + L"\\stuck.log";
  Lumkit lumkit(folder);
  ASSERT_EQ(lumkit.setOptions(log.c_str(), LUMKIT_ALL_LEVELS), 1);
  lumkit.write(LOG_TRACE, "m.dll", "Fn", "a.cpp", 1, "%s", "before");

  orvotest::LogLockHolder holder(helper, log);
  ASSERT_TRUE(holder.Held()) << holder.Error();

  auto start = std::chrono::steady_clock::now();
  lumkit.write(LOG_TRACE, "m.dll", "Fn", "a.cpp", 2, "%s", "first while held");
  const double firstMs = MsSince(start);
  EXPECT_GE(firstMs, 50.0) << "the first record did not wait for the lock";
  // Two bounded waits (the lock and its spare) of half a second each, and a loaded machine.
  ASSERT_LT(firstMs, 5000.0) << "the first record waited too long";
  // Each later record on its own: one that waited again took the bounded wait
  // (half a second), where a loaded machine slows a few records, not most.
  constexpr int kLater = 20;
  std::vector<double> laterMs;
  for (int i = 0; i < kLater; ++i) {
    start = std::chrono::steady_clock::now();
    lumkit.write(LOG_TRACE, "m.dll", "Fn", "a.cpp", 3, "held %d", i);
    laterMs.push_back(MsSince(start));
  }
  std::sort(laterMs.begin(), laterMs.end());
  ASSERT_LT(laterMs[kLater / 2], 250.0) << "later records waited again (median " << laterMs[kLater / 2] << " ms)";
  // Setting the same file again (as each program does at its start) keeps what is known of its lock.
  // Each on its own, as above: one that waited again took the bounded wait.
  constexpr int kResets = 5;
  std::vector<double> resetMs;
  for (int i = 0; i < kResets; ++i) {
    start = std::chrono::steady_clock::now();
    ASSERT_EQ(lumkit.setOptions(log.c_str(), LUMKIT_ALL_LEVELS), 1);
    lumkit.write(LOG_TRACE, "m.dll", "Fn", "a.cpp", 3, "reset %d", i);
    resetMs.push_back(MsSince(start));
  }
  std::sort(resetMs.begin(), resetMs.end());
  EXPECT_LT(resetMs[kResets / 2], 250.0) << "each setting of the file waited again (median " << resetMs[kResets / 2]
                                         << " ms)";

  // Writers of two processes and two threads meet while the lock is held.
  constexpr int kRecords = 400;
  {
    Writers writers(helper);
    ASSERT_TRUE(writers.AddProcess(L"P0", kRecords, log));
    writers.AddThread(lumkit, "T0", kRecords);
    writers.AddThread(lumkit, "T1", kRecords);
    for (const DWORD code : writers.Run()) EXPECT_EQ(code, 0u);
  }

  ASSERT_TRUE(holder.Release());
  start = std::chrono::steady_clock::now();
  lumkit.write(LOG_TRACE, "m.dll", "Fn", "a.cpp", 4, "%s", "after");
  lumkit.write(LOG_TRACE, "m.dll", "Fn", "a.cpp", 5, "%s", "after again");
  EXPECT_LT(MsSince(start), 1000.0);

  Tally tally = TallyLog(log);
  EXPECT_EQ(tally.torn, 0u);
  EXPECT_EQ(tally.outOfOrder, 0u);
  EXPECT_EQ(tally.next["P0"], kRecords);
  EXPECT_EQ(tally.next["T0"], kRecords);
  EXPECT_EQ(tally.next["T1"], kRecords);
  ASSERT_EQ(tally.records.size(), static_cast<size_t>(1 + 1 + kLater + kResets + 3 * kRecords + 2));
  EXPECT_EQ(tally.marked, static_cast<size_t>(1 + kLater + kResets + 3 * kRecords));
  EXPECT_EQ(tally.records.front().text, "before");
  EXPECT_EQ(tally.records[1].text, std::string(kBusyMark) + "first while held");
  EXPECT_EQ(tally.records[2].text, std::string(kBusyMark) + "held 0");
  EXPECT_EQ(tally.records[tally.records.size() - 2].text, "after");
  EXPECT_EQ(tally.records.back().text, "after again");
}

// A holder that never lets go but raises the take count all the time looks
// like a queue of writers at work: it still costs each writer one bounded
// wait, and later records only try the lock while that holder keeps it.
TEST(LumkitLock, HolderThatMovesItsCountCostsOneBoundedWait) {
  const std::wstring folder = MakeInstall(CurrentTestName(), {L"lumkit.dll", L"pradel.dll"});
  const std::wstring helper = InstallHelper(folder);
  const std::wstring log = folder + L"\\creep.log";
  Lumkit lumkit(folder);
  ASSERT_EQ(lumkit.setOptions(log.c_str(), LUMKIT_ALL_LEVELS), 1);
  lumkit.write(LOG_TRACE, "m.dll", "Fn", "a.cpp", 1, "%s", "before");

  orvotest::LogLockHolder holder = orvotest::LogLockHolder::Creeping(helper, log, 100);
  ASSERT_TRUE(holder.Held()) << holder.Error();
  auto start = std::chrono::steady_clock::now();
  lumkit.write(LOG_TRACE, "m.dll", "Fn", "a.cpp", 2, "%s", "first while held");
  const double firstMs = MsSince(start);
  printf("the first record waited %.1f ms\n", firstMs);
  EXPECT_GE(firstMs, 50.0) << "the first record did not wait for the lock";
  // The 2 s bound, the spare lock's half second, and a loaded machine.
  ASSERT_LT(firstMs, 6000.0) << "the first record waited too long";
  constexpr int kLater = 10;
  std::vector<double> laterMs;
  for (int i = 0; i < kLater; ++i) {
    start = std::chrono::steady_clock::now();
    lumkit.write(LOG_TRACE, "m.dll", "Fn", "a.cpp", 3, "held %d", i);
    laterMs.push_back(MsSince(start));
    Sleep(120);  // the count moves between records
  }
  std::sort(laterMs.begin(), laterMs.end());
  EXPECT_LT(laterMs[kLater / 2], 250.0) << "later records waited again (median " << laterMs[kLater / 2] << " ms)";
  ASSERT_TRUE(holder.Release());
  lumkit.write(LOG_TRACE, "m.dll", "Fn", "a.cpp", 4, "%s", "after");

  Tally tally = TallyLog(log);
  EXPECT_EQ(tally.torn, 0u);
  ASSERT_EQ(tally.records.size(), static_cast<size_t>(kLater + 3));
  EXPECT_EQ(tally.marked, static_cast<size_t>(1 + kLater));
  EXPECT_EQ(tally.records.back().text, "after");
}

// The mark goes in front of the text; a text that fills the line is cut to make
// room, at a character boundary.
TEST(LumkitLock, MarkOnALongTextKeepsTheLineWhole) {
  const std::wstring folder = MakeInstall(CurrentTestName(), {L"lumkit.dll", L"pradel.dll"});
  const std::wstring helper = InstallHelper(folder);
  const std::wstring log = folder + L"\\long.log";
  Lumkit lumkit(folder);
  ASSERT_EQ(lumkit.setOptions(log.c_str(), LUMKIT_ALL_LEVELS), 1);
  orvotest::LogLockHolder holder(helper, log);
  ASSERT_TRUE(holder.Held()) << holder.Error();
  const std::wstring threeBytes(9000, L'\u65e5');
  lumkit.writeW(LOG_TRACE, "m.dll", "Fn", "a.cpp", 1, L"%s", threeBytes.c_str());
  ASSERT_TRUE(holder.Release());

  const std::vector<LogRecord> records = ReadWholeRecords(log);
  ASSERT_EQ(records.size(), 1u);
  const std::string& text = records[0].text;
  ASSERT_EQ(text.compare(0, strlen(kBusyMark), kBusyMark), 0);
  const std::string rest = text.substr(strlen(kBusyMark));
  EXPECT_GE(rest.size(), 3000u);
  ASSERT_EQ(rest.size() % 3, 0u) << "cut inside a character";
  for (size_t at = 0; at < rest.size(); at += 3) ASSERT_EQ(rest.compare(at, 3, "\xE6\x97\xA5"), 0) << at;
}

// The named objects of a log file: the order lock's shared memory and two mutexes.
struct SharedObject {
  const wchar_t* suffix;
  bool section;  // else a mutex
};
const SharedObject kSharedObjects[] = {
    {lumkit::kOrderSuffix, true},
    {lumkit::kQueueLockSuffix, false},
    {lumkit::kSpareLockSuffix, false},
};

UniqueHandle OpenSharedObject(const SharedObject& object, const wchar_t* name) {
  return UniqueHandle(object.section ? OpenFileMappingW(FILE_MAP_READ, FALSE, name)
                                     : OpenMutexW(SYNCHRONIZE, FALSE, name));
}

UniqueHandle CreateSharedObject(const SharedObject& object, SECURITY_ATTRIBUTES* sa, const wchar_t* name) {
  return UniqueHandle(object.section ? CreateFileMappingW(INVALID_HANDLE_VALUE, sa, PAGE_READWRITE, 0,
                                                          sizeof(lumkit::SharedOrder), name)
                                     : CreateMutexW(sa, FALSE, name));
}

// The base name of a log file's objects.
std::wstring BaseNameOf(const std::wstring& log) {
  const UniqueFile file(CreateFileW(log.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  wchar_t base[lumkit::kBaseNameUnits];
  if (!file || !lumkit::BaseName(file.get(), nullptr, base, _countof(base))) return std::wstring();
  return base;
}

// A service in session 0 and a console program in the user's session must meet
// on one lock: it lives in the global namespace.
TEST(LumkitLock, OrderLockIsInTheGlobalNamespace) {
  const std::wstring folder = MakeInstall(CurrentTestName(), {L"lumkit.dll"});
  const std::wstring log = folder + L"\\global.log";
  Lumkit lumkit(folder);
  ASSERT_EQ(lumkit.setOptions(log.c_str(), LUMKIT_ALL_LEVELS), 1);
  lumkit.write(LOG_TRACE, "m.dll", "Fn", "a.cpp", 1, "%s", "one");

  const std::wstring base = BaseNameOf(log);
  ASSERT_FALSE(base.empty());
  for (const SharedObject& object : kSharedObjects) {
    wchar_t name[lumkit::kObjectNameUnits];
    ASSERT_TRUE(lumkit::ObjectName(L"Global\\", base.c_str(), object.suffix, name, _countof(name)));
    ASSERT_EQ(wcsncmp(name, L"Global\\orvosrvc-log-", 20), 0) << ToUtf8(name);
    const UniqueHandle handle = OpenSharedObject(object, name);
    EXPECT_TRUE(handle.valid()) << ToUtf8(name) << " error " << GetLastError();
  }
}

// A process that may not open the global objects (another user's, with a
// descriptor that keeps it out) takes its session's instead, and still writes.
TEST(LumkitLock, GlobalObjectsOutOfReachFallBackToTheSession) {
  const std::wstring folder = MakeInstall(CurrentTestName(), {L"lumkit.dll"});
  const std::wstring log = folder + L"\\session.log";
  WriteBytes(log, "");
  const std::wstring base = BaseNameOf(log);
  ASSERT_FALSE(base.empty());

  // Everyone may only read the descriptor: opening the objects for use is refused.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(
      ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;RC;;;WD)", SDDL_REVISION_1, &descriptor, nullptr));
  const std::unique_ptr<void, decltype(&LocalFree)> freeDescriptor(descriptor, &LocalFree);
  SECURITY_ATTRIBUTES sa = {sizeof(sa), descriptor, FALSE};
  std::vector<UniqueHandle> blockers;
  for (const SharedObject& object : kSharedObjects) {
    wchar_t name[lumkit::kObjectNameUnits];
    ASSERT_TRUE(lumkit::ObjectName(L"Global\\", base.c_str(), object.suffix, name, _countof(name)));
    blockers.push_back(CreateSharedObject(object, &sa, name));
    ASSERT_TRUE(blockers.back().valid()) << GetLastError();
    const UniqueHandle again = CreateSharedObject(object, nullptr, name);
    if (!again && GetLastError() == ERROR_ACCESS_DENIED) continue;
    GTEST_SKIP() << "this system lets the creator open " << ToUtf8(name) << " whatever the descriptor says";
  }

  Lumkit lumkit(folder);
  ASSERT_EQ(lumkit.setOptions(log.c_str(), LUMKIT_ALL_LEVELS), 1);
  lumkit.write(LOG_TRACE, "m.dll", "Fn", "a.cpp", 1, "%s", "in the session");
  for (const SharedObject& object : kSharedObjects) {
    wchar_t name[lumkit::kObjectNameUnits];
    ASSERT_TRUE(lumkit::ObjectName(L"Local\\", base.c_str(), object.suffix, name, _countof(name)));
    const UniqueHandle handle = OpenSharedObject(object, name);
    EXPECT_TRUE(handle.valid()) << ToUtf8(name) << " error " << GetLastError();
  }
  const std::vector<LogRecord> records = ReadWholeRecords(log);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text, "in the session");
}

// A writer that meets no other writer takes the order lock without waiting on
// anything: the waiters' mutex, held here by another thread, is never asked.
TEST(LumkitLock, WriterAloneDoesNotQueue) {
  const std::wstring folder = MakeInstall(CurrentTestName(), {L"lumkit.dll"});
  const std::wstring log = folder + L"\\alone.log";
  Lumkit lumkit(folder);
  ASSERT_EQ(lumkit.setOptions(log.c_str(), LUMKIT_ALL_LEVELS), 1);
  lumkit.write(LOG_TRACE, "m.dll", "Fn", "a.cpp", 1, "%s", "before");
  const std::wstring base = BaseNameOf(log);
  ASSERT_FALSE(base.empty());

  UniqueHandle held(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  UniqueHandle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(held && release);
  std::thread holder([&] {
    for (const wchar_t* ns : lumkit::kNamespaces) {
      wchar_t name[lumkit::kObjectNameUnits];
      if (!lumkit::ObjectName(ns, base.c_str(), lumkit::kQueueLockSuffix, name, _countof(name))) continue;
      const UniqueHandle queue(OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name));
      if (!queue || WaitForSingleObject(queue.get(), 10000) != WAIT_OBJECT_0) continue;
      SetEvent(held.get());
      WaitForSingleObject(release.get(), 60000);
      ReleaseMutex(queue.get());
      return;
    }
  });
  const bool queueHeld = WaitForSingleObject(held.get(), 30000) == WAIT_OBJECT_0;
  constexpr int kRecords = 20;
  // Each record on its own: one that queued waited for the mutex, held here
  // throughout, at least its first wait (5 ms) every time; a loaded machine
  // slows some records, not the fastest of twenty.
  std::vector<double> recordMs;
  for (int i = 0; i < kRecords && queueHeld; ++i) {
    const auto start = std::chrono::steady_clock::now();
    lumkit.write(LOG_TRACE, "m.dll", "Fn", "a.cpp", 2, "alone %d", i);
    recordMs.push_back(MsSince(start));
  }
  SetEvent(release.get());
  holder.join();
  ASSERT_TRUE(queueHeld) << "the waiters' mutex could not be held";

  std::sort(recordMs.begin(), recordMs.end());
  EXPECT_LT(recordMs[0], 5.0) << "a writer alone waited (the fastest record took " << recordMs[0] << " ms)";
  Tally tally = TallyLog(log);
  EXPECT_EQ(tally.torn, 0u);
  EXPECT_EQ(tally.marked, 0u);
  EXPECT_EQ(tally.next["alone"], kRecords);
}

// A holder of the order lock that ended without letting go (its process was
// killed mid-write) loses the lock to the next writer, whether that writer had
// already found it held or not: later records are unmarked.
struct EndedHolder {
  const char* name;
  bool foundHeldFirst;  // records were written (marked) while it was alive
};

const EndedHolder kEndedHolders[] = {
    {"EndedBeforeAnyRecord", false},
    {"EndedAfterItWasFoundHeld", true},
};

class LumkitEndedHolder : public ::testing::TestWithParam<EndedHolder> {};

TEST_P(LumkitEndedHolder, NextWriterTakesTheLock) {
  const EndedHolder& c = GetParam();
  const std::wstring folder = MakeInstall(CurrentTestName(), {L"lumkit.dll", L"pradel.dll"});
  const std::wstring helper = InstallHelper(folder);
  const std::wstring log = folder + L"\\ended.log";
  Lumkit lumkit(folder);
  ASSERT_EQ(lumkit.setOptions(log.c_str(), LUMKIT_ALL_LEVELS), 1);
  lumkit.write(LOG_TRACE, "m.dll", "Fn", "a.cpp", 1, "%s", "before");

  orvotest::LogLockHolder holder(helper, log);
  ASSERT_TRUE(holder.Held()) << holder.Error();
  if (c.foundHeldFirst) lumkit.write(LOG_TRACE, "m.dll", "Fn", "a.cpp", 2, "%s", "while held");
  ASSERT_TRUE(holder.EndWithoutLettingGo());

  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) lumkit.write(LOG_TRACE, "m.dll", "Fn", "a.cpp", 3, "after %d", i);
  EXPECT_LT(MsSince(start), 1500.0);

  Tally tally = TallyLog(log);
  EXPECT_EQ(tally.torn, 0u);
  EXPECT_EQ(tally.marked, c.foundHeldFirst ? 1u : 0u);
  ASSERT_EQ(tally.records.size(), c.foundHeldFirst ? 5u : 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(tally.records[tally.records.size() - 3 + i].text, "after " + std::to_string(i));
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, LumkitEndedHolder, ::testing::ValuesIn(kEndedHolders),
                         [](const ::testing::TestParamInfo<EndedHolder>& info) { return info.param.name; });

// A holder that is alive is waited for, however long it keeps the lock: one that
// keeps the processor busy, and one that hands the lock on and takes it again
// (a queue of slow writers), each hold shorter than the bound but all of them
// longer. The record waits its turn and is not marked.
struct LiveHolder {
  const char* name;
  orvotest::LogLockTurns turns;
};

const LiveHolder kLiveHolders[] = {
    // The processor busy: one hold of four bounds, and holds of one and a half bounds in a row.
    {"BusyForFourBounds", {1, 400, true}},
    {"BusyTurnsLongerThanTheBound", {3, 150, true}},
    // Idle holds well under the bound, changing hands, ten of them.
    {"IdleTurnsChangingHands", {10, 40, false}},
};

class LumkitLiveHolder : public ::testing::TestWithParam<LiveHolder> {};

TEST_P(LumkitLiveHolder, WriterWaitsItsTurn) {
  const LiveHolder& c = GetParam();
  const std::wstring folder = MakeInstall(CurrentTestName(), {L"lumkit.dll", L"pradel.dll"});
  const std::wstring helper = InstallHelper(folder);
  const std::wstring log = folder + L"\\live.log";
  Lumkit lumkit(folder);
  ASSERT_EQ(lumkit.setOptions(log.c_str(), LUMKIT_ALL_LEVELS), 1);
  lumkit.write(LOG_TRACE, "m.dll", "Fn", "a.cpp", 1, "%s", "before");

  orvotest::LogLockHolder holder(helper, log, &c.turns);
  ASSERT_TRUE(holder.Held()) << holder.Error();
  const auto start = std::chrono::steady_clock::now();
  lumkit.write(LOG_TRACE, "m.dll", "Fn", "a.cpp", 2, "%s", "after the holder");
  const double ms = MsSince(start);
  ASSERT_TRUE(holder.Release()) << "the holder did not end well";
  printf("%s: the record waited %.1f ms\n", c.name, ms);
  EXPECT_GE(ms, 0.5 * c.turns.count * c.turns.ms) << "the record did not wait for the holder";

  Tally tally = TallyLog(log);
  EXPECT_EQ(tally.torn, 0u);
  EXPECT_EQ(tally.marked, 0u) << "a live holder was taken for a stuck one";
  ASSERT_EQ(tally.records.size(), 2u);
  EXPECT_EQ(tally.records[1].text, "after the holder");
}

INSTANTIATE_TEST_SUITE_P(Ways, LumkitLiveHolder, ::testing::ValuesIn(kLiveHolders),
                         [](const ::testing::TestParamInfo<LiveHolder>& info) { return info.param.name; });

// Two spellings of one file: the writers of both take one lock.
struct Spelling {
  const char* name;
  // The file's path, and another spelling of it; an empty second with the reason to skip.
  bool (*make)(const std::wstring& folder, std::wstring* a, std::wstring* b, std::string* skip);
};

bool ShortName(const std::wstring& folder, std::wstring* a, std::wstring* b, std::string* skip) {
  *a = folder + L"\\a rather long log file name.log";
  WriteBytes(*a, "");
  wchar_t shortPath[1024];
  const DWORD n = GetShortPathNameW(a->c_str(), shortPath, _countof(shortPath));
  if (n == 0 || n >= _countof(shortPath)) return false;
  *b = shortPath;
  if (_wcsicmp(b->c_str(), a->c_str()) == 0) *skip = "this volume gives no 8.3 short names";
  return true;
}

bool LocalDevicePrefix(const std::wstring& folder, std::wstring* a, std::wstring* b, std::string*) {
  *a = folder + L"\\device.log";
  *b = L"\\\\?\\" + *a;
  return true;
}

bool UnixDrive(const std::wstring&, std::wstring* a, std::wstring* b, std::string* skip) {
  wchar_t temp[MAX_PATH];
  const DWORD n = GetTempPathW(_countof(temp), temp);
  if (n == 0 || n >= _countof(temp)) return false;
  const std::wstring folder = std::wstring(temp) + L"orvo-lumkit-" + std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(folder.c_str(), nullptr);
  *a = folder + L"\\drive.log";
  DeleteFileW(a->c_str());
  WriteBytes(*a, "");
  const std::string unix = UnixPath(*a);
  if (unix.empty()) {
    *skip = "no Unix drive outside Wine";
    return true;
  }
  std::wstring z = L"Z:";
  for (const char c : unix) z += c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c));
  *b = z;
  if (_wcsicmp(b->c_str(), a->c_str()) == 0) *skip = "the temporary folder is on the Unix drive itself";
  return true;
}

const Spelling kSpellings[] = {
    {"ShortName", ShortName},
    {"LocalDevicePrefix", LocalDevicePrefix},
    {"UnixDriveForm", UnixDrive},
};

class LumkitSpelling : public ::testing::TestWithParam<Spelling> {};

TEST_P(LumkitSpelling, WritersOfTwoSpellingsLoseAndTearNothing) {
  const std::wstring folder = MakeInstall(CurrentTestName(), {L"lumkit.dll", L"pradel.dll"});
  const std::wstring helper = InstallHelper(folder);
  std::wstring a, b;
  std::string skip;
  ASSERT_TRUE(GetParam().make(folder, &a, &b, &skip));
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_NE(a, b);

  constexpr int kRecords = 1500;
  Lumkit lumkit(folder);
  ASSERT_EQ(lumkit.setOptions(a.c_str(), LUMKIT_ALL_LEVELS), 1) << ToUtf8(a);
  {
    Writers writers(helper);
    ASSERT_TRUE(writers.AddProcess(L"P0", kRecords, b)) << ToUtf8(b);
    writers.AddThread(lumkit, "T0", kRecords);
    writers.AddThread(lumkit, "T1", kRecords);
    for (const DWORD code : writers.Run()) EXPECT_EQ(code, 0u);
  }
  Tally tally = TallyLog(a);
  EXPECT_EQ(tally.torn, 0u);
  EXPECT_EQ(tally.outOfOrder, 0u);
  EXPECT_EQ(tally.marked, 0u);
  for (const char* tag : {"P0", "T0", "T1"}) EXPECT_EQ(tally.next[tag], kRecords) << tag;
  EXPECT_EQ(tally.records.size(), static_cast<size_t>(3 * kRecords));
}

INSTANTIATE_TEST_SUITE_P(Spellings, LumkitSpelling, ::testing::ValuesIn(kSpellings),
                         [](const ::testing::TestParamInfo<Spelling>& info) { return info.param.name; });

// A log file that goes away while it is written: the records after it, a second
// later at the latest, land in a new file at the path, which says so first.
struct GoingAway {
  const char* name;
  enum { kMove, kReplace, kDeleteFile, kUnixUnlink } how;
};

const GoingAway kGoingAway[] = {
    {"MovedAway", GoingAway::kMove},
    {"ReplacedByAnotherFile", GoingAway::kReplace},  // moved away, and another file put at the path
    {"Deleted", GoingAway::kDeleteFile},
    {"UnlinkedFromUnix", GoingAway::kUnixUnlink},
};

class LumkitGoingAway : public ::testing::TestWithParam<GoingAway> {};

TEST_P(LumkitGoingAway, LaterRecordsGoToANewFile) {
  const GoingAway& c = GetParam();
  const bool wine = RunningUnderWine();
  if (c.how == GoingAway::kDeleteFile && wine) {
    GTEST_SKIP() << "Wine keeps the name of a deleted file until its last handle closes and reports no "
                    "pending delete, so the writer cannot see it (UnlinkedFromUnix covers Wine)";
  }
  if (c.how == GoingAway::kUnixUnlink && !wine) GTEST_SKIP() << "no Unix side outside Wine";

  const std::wstring folder = MakeInstall(CurrentTestName(), {L"lumkit.dll"});
  const std::wstring log = folder + L"\\away.log";
  const std::wstring moved = folder + L"\\moved.log";
  Lumkit lumkit(folder);
  ASSERT_EQ(lumkit.setOptions(log.c_str(), LUMKIT_ALL_LEVELS), 1);
  for (int i = 0; i < 3; ++i) lumkit.write(LOG_TRACE, "m.dll", "Fn", "a.cpp", 1, "before %d", i);

  switch (c.how) {
    case GoingAway::kMove:
      ASSERT_TRUE(MoveFileExW(log.c_str(), moved.c_str(), 0)) << GetLastError();
      break;
    case GoingAway::kReplace:
      ASSERT_TRUE(MoveFileExW(log.c_str(), moved.c_str(), 0)) << GetLastError();
      WriteBytes(log, "");
      break;
    case GoingAway::kDeleteFile:
      ASSERT_TRUE(DeleteFileW(log.c_str())) << GetLastError();
      break;
    case GoingAway::kUnixUnlink:
      ASSERT_TRUE(orvotest::UnlinkFromUnixSide(log));
      break;
  }
  Sleep(1100);
  for (int i = 0; i < 3; ++i) lumkit.write(LOG_TRACE, "m.dll", "Fn", "a.cpp", 2, "after %d", i);

  const std::vector<LogRecord> records = ReadWholeRecords(log);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].text, kWentAwayText);
  EXPECT_EQ(records[0].module, "lumkit.dll");
  EXPECT_EQ(records[0].level, "ERROR");
  EXPECT_EQ(records[0].file, "lumkit.cpp") << records[0].Location();
  EXPECT_EQ(records[0].pid, GetCurrentProcessId());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(records[1 + i].text, "after " + std::to_string(i));
  if (c.how == GoingAway::kMove || c.how == GoingAway::kReplace) {
    const std::vector<LogRecord> old = ReadWholeRecords(moved);
    ASSERT_EQ(old.size(), 3u);
    EXPECT_EQ(old.back().text, "before 2");
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, LumkitGoingAway, ::testing::ValuesIn(kGoingAway),
                         [](const ::testing::TestParamInfo<GoingAway>& info) { return info.param.name; });

}  // namespace
}  // namespace companion_test
