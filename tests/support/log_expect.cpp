/*
 * Turns the log helpers into gtest checks whose messages show what is missing or malformed. The
 * two order checks return a result for the caller to assert on, while Lines and ReadWholeRecords
 * record failures themselves and still return what they could split or parse.
 */
#include "log_expect.h"

#include "test_env.h"

namespace orvotest {

::testing::AssertionResult RecordsInOrder(const std::vector<LogRecord>& records, const std::vector<Step>& steps,
                                          DWORD pid) {
  // The result is the index of the first step not found, or the number of steps when all matched.
  // With three steps and the second missing it is 1, so steps[next] below is in range.
  const size_t next = StepsInOrder(records, steps, pid);
  if (next == steps.size()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "missing in order: step " << next << " {" << steps[next].function << ", \""
                                       << steps[next].text << "\"}" << (pid ? " of pid " : "")
                                       << (pid ? std::to_string(pid) : std::string()) << "\nlog:\n"
                                       << Describe(records);
}

::testing::AssertionResult TextsInOrder(const std::vector<LogRecord>& records, const std::string& function,
                                        const std::vector<std::string>& texts, DWORD pid) {
  std::vector<Step> steps;
  for (const std::string& text : texts) steps.push_back({function, text});
  return RecordsInOrder(records, steps, pid);
}

std::vector<std::string> Lines(const std::string& bytes) {
  bool lastEnded = true;
  std::vector<std::string> lines = SplitLines(bytes, &lastEnded);
  EXPECT_TRUE(lastEnded) << "the last line has no end";
  return lines;
}

std::vector<LogRecord> ReadWholeRecords(const std::wstring& path) {
  const std::string bytes = ReadFileBytes(path);
  // The emptiness test comes first because back() needs at least one byte; an empty log passes
  // this check.
  EXPECT_TRUE(bytes.empty() || bytes.back() == '\n') << "the last line of " << ToUtf8(path) << " has no end";
  std::vector<std::string> notRecords;
  std::vector<LogRecord> records = ParseLog(bytes, &notRecords);
  for (const std::string& line : notRecords) ADD_FAILURE() << "not a whole record: " << line.substr(0, 200);
  return records;
}

}  // namespace orvotest
