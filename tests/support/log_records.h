#pragma once
// Reading the trace log that lumkit.dll writes. No test framework here: a
// benchmark can link it too (the test expectations are in log_expect.h).
#include <windows.h>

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
  int line = 0;  // never negative: lumkit writes the caller's __LINE__
  std::string text;

  // "file:line", as the record has it.
  std::string Location() const { return file + ":" + std::to_string(line); }
};

// One line without its end ("\n" or "\r\n" may still be there). Nothing unless
// it has exactly the eight fields (lumkit turns a TAB inside a field into a
// space), a well-formed time, decimal ids that fit 32 bits, a level and a
// non-negative line number.
std::optional<LogRecord> ParseLogLine(const std::string& line);

// The lines of a text without their "\n" or "\r\n". *lastEnded (when given)
// tells whether the last line had its end; an empty text has no lines.
std::vector<std::string> SplitLines(const std::string& bytes, bool* lastEnded = nullptr);

// Every well-formed record of the text (the file), in order; none when it is
// missing. The lines that are not records go to *notRecords when given.
std::vector<LogRecord> ParseLog(const std::string& bytes, std::vector<std::string>* notRecords = nullptr);
std::vector<LogRecord> ReadLog(const std::wstring& path, std::vector<std::string>* notRecords = nullptr);

// The records of a log as lumkit writes it, each line ended by "\r\n"; *torn
// counts the lines that are not such a whole record (a last line without its
// end included).
std::vector<LogRecord> ParseWholeLines(const std::string& bytes, size_t* torn);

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

// How far the steps appear in this order, other records in between allowed:
// steps.size() when all do. With pid nonzero, only that process's records count.
size_t StepsInOrder(const std::vector<LogRecord>& records, const std::vector<Step>& steps, DWORD pid = 0);

// A record's time ("yyyy-mm-dd hh:mm:ss.mmm", the local time lumkit writes) in
// 100 ns units, 0 when malformed; LocalTimeNow() is the same clock now.
ULONGLONG LocalTimeOf(const std::string& time);
ULONGLONG LocalTimeNow();

// The records as readable lines, for a failure message.
std::string Describe(const std::vector<LogRecord>& records);

}  // namespace orvotest
