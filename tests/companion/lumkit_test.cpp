// lumkit.dll: record layout, level filter, cutting, and whole lines from many
// threads and processes at once.
#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "companion_install.h"
#include "lumkit.h"

namespace companion_test {
namespace {

struct Lumkit {
  explicit Lumkit(const std::wstring& folder)
      : library(folder + L"\\lumkit.dll"),
        write(library.Get<decltype(&WriteLogEntry)>("WriteLogEntry")),
        writeW(library.Get<decltype(&WriteLogEntryW)>("WriteLogEntryW")),
        setOptions(library.Get<decltype(&SetLogOptions)>("SetLogOptions")) {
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

std::string Decimal(DWORD value) { return std::to_string(value); }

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
  m_lumkit->writeW(LOG_TRACE, "m.dll", "Fn", "a.cpp", 4, L"%s=%lu", L"Gr\u00fc\u00dfe \u2713 \u65e5\u672c \U0001F600", 7ul);
  m_lumkit->write(LOG_TRACE, "m.dll", "Fn", "a.cpp", 5, nullptr);
  EXPECT_EQ(GetLastError(), 77u);

  const std::vector<Record> records = ReadRecords(log);
  ASSERT_EQ(records.size(), std::size(cases) + 3);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Record& r = records[i];
    EXPECT_EQ(r.pid, Decimal(GetCurrentProcessId()));
    EXPECT_EQ(r.tid, Decimal(GetCurrentThreadId()));
    EXPECT_EQ(r.level, c.levelField);
    EXPECT_EQ(r.module, c.moduleField);
    EXPECT_EQ(r.function, c.functionField);
    EXPECT_EQ(r.location, c.locationField);
    EXPECT_EQ(r.text, c.textField);
  }
  EXPECT_EQ(records[std::size(cases)].text, "4000000000|wide|-1");
  EXPECT_EQ(records[std::size(cases) + 1].text,
            "Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80=7");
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

  const std::vector<Record> records = ReadRecords(log);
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
      {0x80000000, 0x10, false},       // a single bit follows its own bit, not bit 31
      {0x80000000, 3, true},           // several bits: bit 31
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
    EXPECT_EQ(ReadRecords(log).size(), c.kept ? 1u : 0u)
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
  const std::vector<Record> records = ReadRecords(log);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text, "kept");
  // null: back to the default file beside the DLL, created with its folder.
  ASSERT_EQ(m_lumkit->setOptions(nullptr, LUMKIT_ALL_LEVELS), 1);
  m_lumkit->write(LOG_TRACE, "m.dll", "Fn", "a.cpp", 3, "%s", "default");
  const std::vector<Record> defaults = ReadRecords(m_folder + L"\\logs\\orvosrvc.log");
  ASSERT_EQ(defaults.size(), 1u);
  EXPECT_EQ(defaults[0].text, "default");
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
  ASSERT_FALSE(FileExists(folder + L"\\logs"));

  const std::wstring suffix = std::to_wstring(GetCurrentProcessId());
  const std::wstring readyName = L"orvo-lumkit-ready-" + suffix;
  const std::wstring goName = L"orvo-lumkit-go-" + suffix;
  UniqueHandle ready(CreateSemaphoreW(nullptr, 0, kProcesses, readyName.c_str()));
  UniqueHandle go(CreateEventW(nullptr, TRUE, FALSE, goName.c_str()));
  ASSERT_TRUE(ready && go);

  std::vector<UniqueHandle> processes;
  std::vector<DWORD> processIds;
  for (int p = 0; p < kProcesses; ++p) {
    processes.push_back(StartProcess(helper, L"companion_helper.exe log " + std::to_wstring(kRecords) +
                                                 L" P" + std::to_wstring(p) + L" " + readyName +
                                                 L" " + goName));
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
        lumkit.write(LOG_TRACE, "lumkit_test.exe", "Writer", "lumkit_test.cpp", t, "%s %d %s",
                     tag.c_str(), i, "................................................................");
      }
    });
  }
  SetEvent(go.get());
  for (std::thread& thread : threads) thread.join();
  for (const UniqueHandle& process : processes) {
    EXPECT_EQ(WaitExitCode(process), 0u) << "3: the last error changed";
  }

  std::map<std::string, int> next;  // writer tag -> next number expected
  std::map<std::string, std::string> pidOf;
  const std::vector<Record> records = ReadRecords(log);
  EXPECT_EQ(records.size(), static_cast<size_t>((kThreads + kProcesses) * kRecords));
  for (const Record& record : records) {
    const size_t space = record.text.find(' ');
    ASSERT_NE(space, std::string::npos) << record.text;
    const std::string tag = record.text.substr(0, space);
    const int number = std::stoi(record.text.substr(space + 1));
    ASSERT_EQ(number, next[tag]) << "writer " << tag << " out of order or lost";
    ++next[tag];
    if (pidOf[tag].empty()) pidOf[tag] = record.pid;
    EXPECT_EQ(record.pid, pidOf[tag]);
  }
  ASSERT_EQ(next.size(), static_cast<size_t>(kThreads + kProcesses));
  for (const auto& [tag, count] : next) EXPECT_EQ(count, kRecords) << tag;
  for (int p = 0; p < kProcesses; ++p) {
    EXPECT_EQ(pidOf["P" + std::to_string(p)], std::to_string(processIds[p]));
  }
  EXPECT_EQ(pidOf["T0"], std::to_string(GetCurrentProcessId()));
}

}  // namespace
}  // namespace companion_test
