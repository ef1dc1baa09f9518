#include "log_records.h"

#include <stdlib.h>

#include "test_env.h"

namespace orvotest {
namespace {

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

  // Seven separators; the text is all that follows the seventh.
  std::vector<std::string> fields;
  size_t start = 0;
  for (int i = 0; i < 7; ++i) {
    const size_t tab = line.find('\t', start);
    if (tab == std::string::npos) return std::nullopt;
    fields.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
  LogRecord record;
  record.time = fields[0];
  if (!IsTime(record.time) || !ParseDword(fields[1], &record.pid) || !ParseDword(fields[2], &record.tid)) {
    return std::nullopt;
  }
  record.level = fields[3];
  record.module = fields[4];
  record.function = fields[5];
  const size_t colon = fields[6].rfind(':');
  DWORD lineNumber = 0;
  if (colon == std::string::npos || !ParseDword(fields[6].substr(colon + 1), &lineNumber)) return std::nullopt;
  record.file = fields[6].substr(0, colon);
  record.line = static_cast<int>(lineNumber);
  record.text = line.substr(start);
  return record;
}

std::vector<LogRecord> ReadLog(const std::wstring& path) {
  const std::string bytes = ReadFileBytes(path);
  std::vector<LogRecord> records;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    if (std::optional<LogRecord> record = ParseLogLine(bytes.substr(start, end - start))) {
      records.push_back(*record);
    }
    start = end + 1;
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

bool HasRecord(const std::vector<LogRecord>& records, const std::string& function, const std::string& text,
               DWORD pid) {
  return !FindRecords(records, function, text, pid).empty();
}

bool WaitForRecord(const std::wstring& path, const std::string& function, const std::string& text, DWORD pid,
                   DWORD timeoutMs, std::vector<LogRecord>* records) {
  const DWORD start = GetTickCount();
  for (;;) {
    std::vector<LogRecord> read = ReadLog(path);
    const bool found = HasRecord(read, function, text, pid);
    if (records != nullptr) *records = std::move(read);
    if (found) return true;
    if (GetTickCount() - start > timeoutMs) return false;
    Sleep(50);
  }
}

::testing::AssertionResult RecordsInOrder(const std::vector<LogRecord>& records, const std::vector<Step>& steps,
                                          DWORD pid) {
  size_t next = 0;
  for (const LogRecord& r : records) {
    if (next == steps.size()) break;
    if (pid != 0 && r.pid != pid) continue;
    if (r.function == steps[next].function && r.text == steps[next].text) ++next;
  }
  if (next == steps.size()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "missing in order: step " << next << " {" << steps[next].function
                                       << ", \"" << steps[next].text << "\"}" << (pid ? " of pid " : "")
                                       << (pid ? std::to_string(pid) : std::string()) << "\nlog:\n"
                                       << Describe(records);
}

::testing::AssertionResult TextsInOrder(const std::vector<LogRecord>& records, const std::string& function,
                                        const std::vector<std::string>& texts, DWORD pid) {
  std::vector<Step> steps;
  for (const std::string& text : texts) steps.push_back({function, text});
  return RecordsInOrder(records, steps, pid);
}

std::string Describe(const std::vector<LogRecord>& records) {
  std::string out;
  for (const LogRecord& r : records) {
    out += std::to_string(r.pid) + " " + std::to_string(r.tid) + " " + r.level + " " + r.function + " | " +
           r.text + "\n";
  }
  return out;
}

}  // namespace orvotest
