#include "log_records.h"

#include <stdio.h>
#include <stdlib.h>

#include "poll.h"
#include "test_env.h"

namespace orvotest {
namespace {

// Ten digits are enough for 4294967295 and cannot overflow the 64-bit sum, so the range check
// after the loop is exact: 4294967296 is refused there. On failure *value is left as it was.
bool ParseDword(const std::string& text, DWORD* value) {
  if (text.empty() || text.size() > 10) return false;
  unsigned long long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n > 0xFFFFFFFFull) return false;
  *value = static_cast<DWORD>(n);
  return true;
}

// "YYYY-MM-DD HH:MM:SS.mmm"
bool IsTime(const std::string& t) {
  // A 'd' stands for a digit and the rest for itself. Only the shape counts: month 99 passes.
  static const char kPattern[] = "dddd-dd-dd dd:dd:dd.ddd";
  if (t.size() != sizeof(kPattern) - 1) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    if (kPattern[i] == 'd' ? (t[i] < '0' || t[i] > '9') : t[i] != kPattern[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<LogRecord> ParseLogLine(const std::string& rawLine) {
  std::string line = rawLine;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();

  // Exactly seven separators: a TAB in the text would be a torn or foreign line.
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    // Two TABs in a row give an empty field, which still counts towards the eight.
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  if (fields.size() != 8) return std::nullopt;
  LogRecord record;
  record.time = fields[0];
  if (!IsTime(record.time) || !ParseDword(fields[1], &record.pid) || !ParseDword(fields[2], &record.tid) ||
      fields[3].empty()) {
    return std::nullopt;
  }
  record.level = fields[3];
  record.module = fields[4];
  record.function = fields[5];
  // The last colon splits file from line, so a drive letter does no harm: "C:\a.cpp:42" gives
  // "C:\a.cpp" and 42.
  const size_t colon = fields[6].rfind(':');
  DWORD lineNumber = 0;
  if (colon == std::string::npos || !ParseDword(fields[6].substr(colon + 1), &lineNumber) || lineNumber > 0x7FFFFFFFu) {
    return std::nullopt;
  }
  record.file = fields[6].substr(0, colon);
  record.line = static_cast<int>(lineNumber);
  record.text = fields[7];
  return record;
}

std::vector<std::string> SplitLines(const std::string& bytes, bool* lastEnded) {
  std::vector<std::string> lines;
  if (lastEnded != nullptr) *lastEnded = bytes.empty() || bytes.back() == '\n';
  size_t start = 0;
  // "a\n\nb" gives "a", "" and "b", but "a\n" gives just "a": a final line end starts no further
  // line.
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

std::vector<LogRecord> ReadLog(const std::wstring& path, std::vector<std::string>* notRecords) {
  return ParseLog(ReadFileBytes(path), notRecords);
}

std::vector<LogRecord> ParseLog(const std::string& bytes, std::vector<std::string>* notRecords) {
  std::vector<LogRecord> records;
  // Whether the last line had its end is not asked here, so a line still being written is a record
  // as soon as its eight fields parse.
  for (const std::string& line : SplitLines(bytes)) {
    if (std::optional<LogRecord> record = ParseLogLine(line)) {
      records.push_back(*record);
    } else if (notRecords != nullptr) {
      notRecords->push_back(line);
    }
  }
  return records;
}

std::vector<LogRecord> ParseWholeLines(const std::string& bytes, size_t* torn) {
  std::vector<LogRecord> records;
  *torn = 0;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    const bool ended = end != std::string::npos;
    if (!ended) end = bytes.size();
    std::string line = bytes.substr(start, end - start);
    start = end + 1;
    // With one good record ended by "\r\n" and a second by a bare "\n", the result is one record
    // and *torn is 1.
    if (!ended || line.empty() || line.back() != '\r') {
      ++*torn;
      continue;
    }
    line.pop_back();
    if (std::optional<LogRecord> record = ParseLogLine(line)) {
      records.push_back(std::move(*record));
    } else {
      ++*torn;
    }
  }
  return records;
}

std::vector<LogRecord> FindRecords(const std::vector<LogRecord>& records, const std::string& function,
                                   const std::string& text, DWORD pid) {
  std::vector<LogRecord> found;
  for (const LogRecord& r : records) {
    if (r.function == function && (text.empty() || r.text == text) && (pid == 0 || r.pid == pid)) {
      found.push_back(r);
    }
  }
  return found;
}

bool HasRecord(const std::vector<LogRecord>& records, const std::string& function, const std::string& text, DWORD pid) {
  return !FindRecords(records, function, text, pid).empty();
}

bool WaitForRecord(const std::wstring& path, const std::string& function, const std::string& text, DWORD pid,
                   DWORD timeoutMs, std::vector<LogRecord>* records) {
  return PollUntil(
      [&] {
        std::vector<LogRecord> read = ReadLog(path);
        const bool found = HasRecord(read, function, text, pid);
        // Handed over on each poll, found or not, so that after a timeout the caller can show what
        // was there. The search comes first because the move empties read.
        if (records != nullptr) *records = std::move(read);
        return found;
      },
      timeoutMs, 50);
}

// Each step takes the first match after the previous one, and a record serves one step at most.
// Steps A, B give 2 on records A, X, B but 1 on B, A; a result below steps.size() is the index of
// the first step not met.
size_t StepsInOrder(const std::vector<LogRecord>& records, const std::vector<Step>& steps, DWORD pid) {
  size_t next = 0;
  for (const LogRecord& r : records) {
    // Also keeps steps[next] in range when steps is empty.
    if (next == steps.size()) break;
    if (pid != 0 && r.pid != pid) continue;
    if (r.function == steps[next].function && r.text == steps[next].text) ++next;
  }
  return next;
}

std::string Describe(const std::vector<LogRecord>& records) {
  std::string out;
  for (const LogRecord& r : records) {
    out +=
        std::to_string(r.pid) + " " + std::to_string(r.tid) + " " + r.level + " " + r.function + " | " + r.text + "\n";
  }
  return out;
}

ULONGLONG LocalTimeOf(const std::string& text) {
  SYSTEMTIME st = {};
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0, ms = 0;
  if (sscanf(text.c_str(), "%4u-%2u-%2u %2u:%2u:%2u.%3u", &y, &mo, &d, &h, &mi, &se, &ms) != 7) return 0;
  st.wYear = static_cast<WORD>(y);
  st.wMonth = static_cast<WORD>(mo);
  st.wDay = static_cast<WORD>(d);
  st.wHour = static_cast<WORD>(h);
  st.wMinute = static_cast<WORD>(mi);
  st.wSecond = static_cast<WORD>(se);
  st.wMilliseconds = static_cast<WORD>(ms);
  FILETIME ft = {};
  if (!SystemTimeToFileTime(&st, &ft)) return 0;
  return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

ULONGLONG LocalTimeNow() {
  SYSTEMTIME st = {};
  GetLocalTime(&st);
  FILETIME ft = {};
  SystemTimeToFileTime(&st, &ft);
  return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

}  // namespace orvotest
