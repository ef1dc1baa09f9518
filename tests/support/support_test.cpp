// The shared test helpers themselves: a helper that accepts what it should
// refuse would let every test that reads the trace pass on a broken line.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "case_names.h"
#include "log_records.h"
#include "poll.h"
#include "process_runner.h"
#include "status_sampler.h"
#include "test_env.h"

namespace {

// support_test.exe started by its own cases: ORVO_SUPPORT_CHILD says what it
// does instead of running them. "exit:<n>" ends with n; "done:<log>" writes
// main's "Exit" record to the log and then calls ExitProcess, which never ends
// (a program whose work is done and whose process did not end); "work:<log>"
// writes a record of its work and waits for good (a program hung in its work).
void WriteRecord(const wchar_t* log, const char* function, const char* text) {
  SYSTEMTIME st = {};
  GetLocalTime(&st);
  char line[256];
  snprintf(line, sizeof line,
           "%04u-%02u-%02u %02u:%02u:%02u.%03u\t%lu\t%lu\tTRACE\tsupport_test.exe\t%s\tchild.cpp:1\t%s\r\n", st.wYear,
           st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds,
           static_cast<unsigned long>(GetCurrentProcessId()), static_cast<unsigned long>(GetCurrentThreadId()),
           function, text);
  orvotest::WriteFileBytes(log, line);
}

// The fiber-local data's callback, which ExitProcess runs: it waits for good.
void WINAPI HangInTheExit(void*) { Sleep(INFINITE); }

const bool kChild = [] {
  wchar_t what[1024] = {};
  const DWORD length = GetEnvironmentVariableW(L"ORVO_SUPPORT_CHILD", what, 1024);
  if (length == 0 || length >= 1024) return false;
  if (wcsncmp(what, L"exit:", 5) == 0) ExitProcess(static_cast<UINT>(wcstoul(what + 5, nullptr, 10)));
  if (wcsncmp(what, L"done:", 5) == 0) {
    static DWORD s_value = 1;
    const DWORD slot = FlsAlloc(HangInTheExit);
    FlsSetValue(slot, &s_value);
    WriteRecord(what + 5, "main", "Exit");
    ExitProcess(0);
  }
  if (wcsncmp(what, L"work:", 5) == 0) {
    WriteRecord(what + 5, "Work", "Waiting");
    Sleep(INFINITE);
  }
  ExitProcess(99);
}();

using orvotest::ParseLogLine;

const char kTime[] = "2026-12-18 20:41:59.123";

// Builds a record of eight TAB-separated fields without a line end, so each test adds the ending
// it needs. File and line number go in as one field, which lets a case break the location itself.
std::string Line(const std::string& pid, const std::string& tid, const std::string& level, const std::string& location,
                 const std::string& text) {
  return std::string(kTime) + "\t" + pid + "\t" + tid + "\t" + level + "\tm.dll\tFn\t" + location + "\t" + text;
}

TEST(ParseLogLine, WholeRecordGivesEveryField) {
  // Holds the upper limits: 4294967295 is the largest 32-bit pid and 2147483647 the largest int
  // line. The colon inside the file name means that only the last colon may split off the line
  // number.
  const auto record = ParseLogLine(Line("4294967295", "12", "TRACE", "dir\\a:b.cpp:2147483647", "a text") + "\r\n");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->time, kTime);
  EXPECT_EQ(record->pid, 4294967295u);
  EXPECT_EQ(record->tid, 12u);
  EXPECT_EQ(record->level, "TRACE");
  EXPECT_EQ(record->module, "m.dll");
  EXPECT_EQ(record->function, "Fn");
  EXPECT_EQ(record->file, "dir\\a:b.cpp");
  EXPECT_EQ(record->line, 2147483647);
  EXPECT_EQ(record->Location(), "dir\\a:b.cpp:2147483647");
  EXPECT_EQ(record->text, "a text");
}

struct BadLine {
  const char* label;
  std::string line;
};

class ParseLogLineRefuses : public ::testing::TestWithParam<BadLine> {};

TEST_P(ParseLogLineRefuses, NotARecord) { EXPECT_FALSE(ParseLogLine(GetParam().line)) << GetParam().line; }

// The number cases sit one past the limits accepted above: 2147483648 for the line, 4294967296 for
// the pid. An extra TAB gives nine fields and a missing text seven, so both field counts next to
// eight are refused.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseLogLineRefuses,
    ::testing::Values(BadLine{"negative line", Line("1", "2", "TRACE", "a.cpp:-1", "t")},
                      BadLine{"line over int", Line("1", "2", "TRACE", "a.cpp:2147483648", "t")},
                      BadLine{"no line", Line("1", "2", "TRACE", "a.cpp", "t")},
                      BadLine{"empty line number", Line("1", "2", "TRACE", "a.cpp:", "t")},
                      BadLine{"TAB in the text", Line("1", "2", "TRACE", "a.cpp:1", "t\tu")},
                      BadLine{"seven fields", std::string(kTime) + "\t1\t2\tTRACE\tm.dll\tFn\ta.cpp:1"},
                      BadLine{"empty level", Line("1", "2", "", "a.cpp:1", "t")},
                      BadLine{"pid over 32 bits", Line("4294967296", "2", "TRACE", "a.cpp:1", "t")},
                      BadLine{"signed pid", Line("-1", "2", "TRACE", "a.cpp:1", "t")},
                      BadLine{"empty tid", Line("1", "", "TRACE", "a.cpp:1", "t")},
                      BadLine{"short time", "2026-12-18 20:41:59\t1\t2\tTRACE\tm.dll\tFn\ta.cpp:1\tt"},
                      BadLine{"torn", std::string(kTime).substr(0, 10)}),
    orvotest::NameByLabel());

TEST(SplitLines, EndsAndCarriageReturns) {
  bool ended = false;
  EXPECT_EQ(orvotest::SplitLines("a\r\nb\n", &ended), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(ended);
  // An empty line in the middle is kept as an element, and a last line without LF is still
  // returned, with ended false.
  EXPECT_EQ(orvotest::SplitLines("a\n\nb", &ended), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_FALSE(ended);
  // Empty input has no unfinished line, so it counts as ended. The flag is false from the call
  // before, so this also shows that it gets written.
  EXPECT_TRUE(orvotest::SplitLines("", &ended).empty());
  EXPECT_TRUE(ended);
}

// A line that is no record must neither stop the parsing nor vanish: the record after it is still
// read, and the line itself comes back in rest.
TEST(ParseLog, KeepsTheRecordsAndNamesTheRest) {
  std::vector<std::string> rest;
  const auto records = orvotest::ParseLog(Line("1", "2", "TRACE", "a.cpp:1", "one") + "\r\nnot a record\r\n" +
                                              Line("1", "2", "ERROR", "a.cpp:2", "two") + "\r\n",
                                          &rest);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].text, "two");
  EXPECT_EQ(rest, std::vector<std::string>{"not a record"});
}

TEST(ParseWholeLines, OnlyLinesEndedAsLumkitEndsThem) {
  size_t torn = 0;
  const std::string one = Line("1", "2", "TRACE", "a.cpp:1", "one");
  // Of the five pieces only the first and the fourth are kept; the fifth is a full record by its
  // content and is refused for its missing end alone.
  const auto records = orvotest::ParseWholeLines(one + "\r\n" + one + "\n" + "junk\r\n" + one + "\r\n" + one, &torn);
  EXPECT_EQ(records.size(), 2u);
  EXPECT_EQ(torn, 3u) << "a bare LF, a line that is no record, a last line without its end";
}

// A folder is not a file: a test that asks whether a log file was made must
// not be answered yes by a folder of that name.
TEST(Paths, FileFolderOrAnything) {
  const std::wstring folder = orvotest::JoinPath(orvotest::WorkDir(), L"paths");
  // Clears what an earlier run may have left. RemoveTree is also true for a folder that was never
  // there, so a first run passes.
  ASSERT_TRUE(orvotest::RemoveTree(folder));
  // The parent folder was just removed, so MakeDirs has to create both levels here.
  ASSERT_TRUE(orvotest::MakeDirs(orvotest::JoinPath(folder, L"sub")));
  const std::wstring file = orvotest::JoinPath(folder, L"file.txt");
  ASSERT_TRUE(orvotest::WriteFileBytes(file, "x"));
  const std::wstring sub = orvotest::JoinPath(folder, L"sub");
  const std::wstring none = orvotest::JoinPath(folder, L"none");
  EXPECT_TRUE(orvotest::FileExists(file));
  EXPECT_FALSE(orvotest::FileExists(sub));
  EXPECT_FALSE(orvotest::FileExists(none));
  EXPECT_FALSE(orvotest::DirExists(file));
  EXPECT_TRUE(orvotest::DirExists(sub));
  EXPECT_TRUE(orvotest::PathExists(file));
  EXPECT_TRUE(orvotest::PathExists(sub));
  EXPECT_FALSE(orvotest::PathExists(none));
  // The folder still holds a file and a subfolder, so this covers the recursive delete as well.
  EXPECT_TRUE(orvotest::RemoveTree(folder));
  EXPECT_FALSE(orvotest::PathExists(folder));
}

TEST(PollUntil, TrueOnceDoneAndFalseAfterItsBound) {
  int calls = 0;
  // The count of exactly 3 shows that polling stops at the first true answer.
  EXPECT_TRUE(orvotest::PollUntil([&] { return ++calls == 3; }, orvotest::kPollBoundMs, 1));
  EXPECT_EQ(calls, 3);
  calls = 0;
  const ULONGLONG begin = GetTickCount64();
  // The condition can't become true, so only the 200 ms bound ends the polling.
  EXPECT_FALSE(orvotest::PollUntil([&] { return ++calls < 0; }, 200, 10));
  // The tick count advances in coarse steps, so a full wait can measure slightly short; 10 ms of
  // slack keeps the check steady.
  EXPECT_GE(GetTickCount64() - begin, 190u);
  EXPECT_GE(calls, 2);
}

// The runner's child is this program, told what to do by its environment.
class RunProcessTest : public ::testing::Test {
 protected:
  void TearDown() override { SetEnvironmentVariableW(L"ORVO_SUPPORT_CHILD", nullptr); }
  orvotest::ProcessResult RunChild(const std::wstring& what, DWORD timeoutMs = 60000,
                                   const std::wstring& trace = std::wstring()) {
    SetEnvironmentVariableW(L"ORVO_SUPPORT_CHILD", what.c_str());
    orvotest::ProcessResult result = orvotest::RunProcess(Self(), {}, timeoutMs, trace);
    SetEnvironmentVariableW(L"ORVO_SUPPORT_CHILD", nullptr);
    return result;
  }
  static std::wstring Self() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
  }
};

TEST_F(RunProcessTest, AProgramThatRanGivesItsCode) {
  const orvotest::ProcessResult r = RunChild(L"exit:7");
  EXPECT_TRUE(r.ran);
  EXPECT_EQ(r.exitCode, 7u);
  EXPECT_EQ(r.starts, 1);
  EXPECT_EQ(r.startError, 0u);
}

// A program that never started is no result: not "exited 0, printed nothing".
TEST_F(RunProcessTest, AProgramThatDidNotStartFailsTheCase) {
  orvotest::ProcessResult r;
  const std::wstring missing = orvotest::JoinPath(orvotest::WorkDir(), L"no such program.exe");
  EXPECT_NONFATAL_FAILURE(r = orvotest::RunProcess(missing, {L"-install"}), "did not start");
  EXPECT_FALSE(r.ran);
  EXPECT_NE(r.startError, 0u);
  EXPECT_EQ(r.starts, 1) << "only 1359 is asked again";
}

TEST_F(RunProcessTest, AStartThatMayFailIsTheResultsOnly) {
  orvotest::StartMayFail mayFail;
  const orvotest::ProcessResult r = orvotest::RunProcess(L"C:\\no such program.exe", {});
  EXPECT_FALSE(r.ran);
  EXPECT_NE(r.startError, 0u);
}

// Wine's 64-bit loader ends a child in its start-up now and then (1359): the
// child never ran, and is started again, at most twice, saying so.
TEST_F(RunProcessTest, A1359StartIsMadeAgainTwiceAtMost) {
  ::testing::internal::CaptureStderr();
  orvotest::FailNextStartsForTest(2, ERROR_INTERNAL_ERROR);
  const orvotest::ProcessResult r = RunChild(L"exit:3");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.ran);
  EXPECT_EQ(r.exitCode, 3u);
  EXPECT_EQ(r.starts, 3);
  size_t lines = 0;
  for (size_t at = err.find("started again"); at != std::string::npos; at = err.find("started again", at + 1)) ++lines;
  EXPECT_EQ(lines, 2u) << err;

  orvotest::ProcessResult failed;
  orvotest::FailNextStartsForTest(3, ERROR_INTERNAL_ERROR);
  EXPECT_NONFATAL_FAILURE(failed = RunChild(L"exit:3"), "failed with 1359 (3 tries)");
  EXPECT_FALSE(failed.ran);
  EXPECT_EQ(failed.starts, 3);

  orvotest::FailNextStartsForTest(1, ERROR_ACCESS_DENIED);
  EXPECT_NONFATAL_FAILURE(failed = RunChild(L"exit:3"), "failed with 5 (1 tries)");
  EXPECT_EQ(failed.starts, 1);
  orvotest::FailNextStartsForTest(0, 0);
}

// A program the runner kills is told apart by its trace: one whose main had
// returned (its work done, its process not ended) from one hung in its work.
struct KilledCase {
  const char* label;
  const wchar_t* mode;
  const char* record;
  const char* verdict;
};

class RunProcessKilledTest : public RunProcessTest, public ::testing::WithParamInterface<KilledCase> {};

INSTANTIATE_TEST_SUITE_P(Children, RunProcessKilledTest,
                         ::testing::Values(KilledCase{"work done", L"done:", "main: \"Exit\"", "Its main had returned"},
                                           KilledCase{"hung in its work", L"work:", "Work: \"Waiting\"",
                                                      "Its main had not returned"}),
                         orvotest::NameByLabel());

TEST_P(RunProcessKilledTest, TheLineSaysWhatItsTraceLastSaid) {
  const KilledCase& c = GetParam();
  const std::wstring log =
      orvotest::JoinPath(orvotest::WorkDir(), orvotest::FromUtf8(orvotest::TestNameOf(c.label)) + L".log");
  DeleteFileW(log.c_str());
  ::testing::internal::CaptureStderr();
  const ULONGLONG begin = GetTickCount64();
  const orvotest::ProcessResult r = RunChild(std::wstring(c.mode) + log, 3000, log);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_GE(GetTickCount64() - begin, 2900u);
  EXPECT_TRUE(r.ran);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.exitCode, static_cast<DWORD>(ERROR_TIMEOUT));
  EXPECT_NE(err.find("had not ended after "), std::string::npos) << err;
  EXPECT_NE(err.find("Its last trace record, written "), std::string::npos) << err;
  EXPECT_NE(err.find(std::string(" is ") + c.record), std::string::npos) << err;
  EXPECT_NE(err.find(c.verdict), std::string::npos) << err;
}

// A property over samples needs samples: checkpoints that go forward were
// never seen when no sample was in that state.
TEST(StatusSummary, CheckPointsForwardOnlyOverSamplesSeen) {
  auto sample = [](DWORD state, DWORD checkPoint) {
    SERVICE_STATUS_PROCESS s = {};
    s.dwCurrentState = state;
    s.dwCheckPoint = checkPoint;
    s.dwWaitHint = 1000;
    return s;
  };
  const std::vector<SERVICE_STATUS_PROCESS> neverStopping = {sample(SERVICE_START_PENDING, 1),
                                                             sample(SERVICE_RUNNING, 0), sample(SERVICE_STOPPED, 0)};
  const auto none = orvotest::Summarize(neverStopping, SERVICE_STOP_PENDING);
  EXPECT_EQ(none.count, 0u);
  EXPECT_FALSE(none.checkPointsForward) << "no STOP_PENDING was seen";
  const auto forward = orvotest::Summarize(
      {sample(SERVICE_STOP_PENDING, 1), sample(SERVICE_STOP_PENDING, 1), sample(SERVICE_STOP_PENDING, 2)},
      SERVICE_STOP_PENDING);
  EXPECT_TRUE(forward.checkPointsForward);
  EXPECT_EQ(forward.distinctCheckPoints, 2u);
  const auto back =
      orvotest::Summarize({sample(SERVICE_STOP_PENDING, 2), sample(SERVICE_STOP_PENDING, 1)}, SERVICE_STOP_PENDING);
  EXPECT_FALSE(back.checkPointsForward);
}

TEST(TestNameOf, LettersAndDigitsOnly) {
  EXPECT_EQ(orvotest::TestNameOf("start-up gives 0"), "start_up_gives_0");
  // Leading and trailing runs leave no underscore, and the run of bracket and spaces between the
  // letters becomes a single one.
  EXPECT_EQ(orvotest::TestNameOf(" (a)  b "), "a_b");
  EXPECT_EQ(orvotest::TestNameOf("%%"), "unnamed");
}

}  // namespace
