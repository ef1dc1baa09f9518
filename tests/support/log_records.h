#pragma once
// Reading the trace log that lumkit.dll writes.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvotest {

// One record: time, pid, tid, level, module, function, file:line, text.
struct LogRecord {
  std::string time;
  DWORD pid = 0;
  DWORD tid = 0;
  std::string level;
  std::string module;
  std::string function;
  std::string file;
  int line = 0;
  std::string text;
};

// One line without its end ("\n" or "\r\n" may still be there). Nothing when
// it does not have the eight fields in their forms; TABs inside the text stay.
std::optional<LogRecord> ParseLogLine(const std::string& line);

// Every well-formed record of the file, in order; none when it is missing.
std::vector<LogRecord> ReadLog(const std::wstring& path);

// Records of one function (and one text, one pid, when given: empty text and
// pid 0 match any).
std::vector<LogRecord> FindRecords(const std::vector<LogRecord>& records, const std::string& function,
                                   const std::string& text = std::string(), DWORD pid = 0);
bool HasRecord(const std::vector<LogRecord>& records, const std::string& function, const std::string& text,
               DWORD pid = 0);

// Reads the file until a record of function (and text, pid as above) is in
// it; the records read last. Records written after a state change the test
// waited for may still be on their way.
bool WaitForRecord(const std::wstring& path, const std::string& function, const std::string& text, DWORD pid,
                   DWORD timeoutMs = 30000, std::vector<LogRecord>* records = nullptr);

// One expected record of a sequence.
struct Step {
  std::string function;
  std::string text;
};

// The steps appear in this order, other records in between allowed. With pid
// nonzero, only that process's records count.
::testing::AssertionResult RecordsInOrder(const std::vector<LogRecord>& records, const std::vector<Step>& steps,
                                          DWORD pid = 0);
// The same for texts of a single function.
::testing::AssertionResult TextsInOrder(const std::vector<LogRecord>& records, const std::string& function,
                                        const std::vector<std::string>& texts, DWORD pid = 0);

// The records as readable lines, for a failure message.
std::string Describe(const std::vector<LogRecord>& records);

}  // namespace orvotest
