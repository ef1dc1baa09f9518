// The shared test helpers themselves: a helper that accepts what it should
// refuse would let every test that reads the trace pass on a broken line.
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "case_names.h"
#include "log_records.h"
#include "poll.h"
#include "test_env.h"

namespace {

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

TEST(TestNameOf, LettersAndDigitsOnly) {
  EXPECT_EQ(orvotest::TestNameOf("start-up gives 0"), "start_up_gives_0");
  // Leading and trailing runs leave no underscore, and the run of bracket and spaces between the
  // letters becomes a single one.
  EXPECT_EQ(orvotest::TestNameOf(" (a)  b "), "a_b");
  EXPECT_EQ(orvotest::TestNameOf("%%"), "unnamed");
}

}  // namespace
