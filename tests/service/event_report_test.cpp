// The events the service writes, in-process. Wine keeps no event log: it
// writes the insertion strings of error events to its "eventlog" debug channel
// (warnings at "warn"), on the process's own standard error. CTest runs this
// program with that channel on and standard error going to a file, which the
// test reads back (ORVO_STDERR_FILE).
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "case_names.h"
#include "event_log.h"
#include "log_expect.h"
#include "orvosrvc_message_rows.h"
#include "process_runner.h"
#include "service_config.h"
#include "test_env.h"

extern const char* const g_pszTraceModule = "event_report_test.exe";

namespace {

// The file our standard error goes to, as CTest names it.
std::wstring StderrFile() {
  wchar_t path[MAX_PATH] = {};
  const DWORD n = GetEnvironmentVariableW(L"ORVO_STDERR_FILE", path, MAX_PATH);
  return n == 0 || n >= MAX_PATH ? std::wstring() : std::wstring(path);
}

std::string SystemText(DWORD error) {
  wchar_t text[kMessageTextChars] = {};
  if (!LoadSystemMessageW(error, text, kMessageTextChars)) return "Windows error " + std::to_string(error) + ".";
  return orvotest::ToUtf8(text);
}

class EventReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = StderrFile();
    if (path_.empty()) GTEST_SKIP() << "ORVO_STDERR_FILE is not set: Wine's event channel is read through CTest";
    from_ = orvotest::ReadFileBytes(path_).size();
  }
  // What reached standard error since SetUp, "\r" removed.
  std::string NewErr() const {
    fflush(stderr);
    const std::string all = orvotest::ReadFileBytes(path_);
    return orvotest::WithoutCarriageReturns(all.size() > from_ ? all.substr(from_) : std::string());
  }
  // The event's strings as Wine's channel shows them, in order.
  ::testing::AssertionResult HasStrings(const std::string& err, const char* level,
                                        const std::vector<std::string>& strings) {
    size_t at = 0;
    for (const std::string& s : strings) {
      const std::string line = std::string(level) + ":eventlog:ReportEventW L\"" + s + "\"\n";
      const size_t found = err.find(line, at);
      if (found == std::string::npos) return ::testing::AssertionFailure() << "no " << line << "in\n" << err;
      at = found + line.size();
    }
    return ::testing::AssertionSuccess();
  }
  std::vector<orvotest::LogRecord> MyRecords(const std::string& function) const {
    wchar_t exe[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring dir(exe);
    dir.resize(dir.find_last_of(L'\\'));
    return orvotest::FindRecords(orvotest::ReadLog(dir + L"\\logs\\orvosrvc.log"), function, std::string(),
                                 GetCurrentProcessId());
  }

  std::wstring path_;
  size_t from_ = 0;
};

// A failed run: the failure text and its code, under the event id of its message.
struct RunFailureCase {
  const char* label;
  DWORD win32;
  DWORD specific;
  const char* text;  // null: the system's text of win32
  const char* code;
  DWORD eventId;
};

const RunFailureCase kRunFailureCases[] = {
    {"service-specific", ERROR_SERVICE_SPECIFIC_ERROR, 9, "AgentServerCoreStartUp gave 0.", "9", 9},
    {"service-specific, last code", ERROR_SERVICE_SPECIFIC_ERROR, 11, "AgentServerCoreCleanUp gave 0.", "11", 11},
    {"Windows error", ERROR_MOD_NOT_FOUND, 0, nullptr, "126", 100},
    {"code without a message", ERROR_SERVICE_SPECIFIC_ERROR, 4000, "Service-specific error 4000.", "4000", 4000},
};

class RunFailureEventTest : public EventReportTest, public ::testing::WithParamInterface<RunFailureCase> {};

INSTANTIATE_TEST_SUITE_P(Codes, RunFailureEventTest, ::testing::ValuesIn(kRunFailureCases), orvotest::NameByLabel());

TEST_P(RunFailureEventTest, FailedRunWritesAnErrorEventWithTextAndCode) {
  const RunFailureCase& c = GetParam();
  const std::string text = c.text != nullptr ? std::string(c.text) : SystemText(c.win32);
  const size_t before = MyRecords("ReportServiceEvent").size();
  ReportRunFailure("orvo-event-test", c.win32, c.specific);
  EXPECT_TRUE(HasStrings(NewErr(), "err", {text, c.code}));
  const auto records = MyRecords("ReportServiceEvent");
  ASSERT_GT(records.size(), before);
  EXPECT_TRUE(orvotest::HasRecord(records, "ReportServiceEvent", "Event " + std::to_string(c.eventId) + " written",
                                  GetCurrentProcessId()));
}

// A setting the system refuses: a line on standard error, a record and a
// warning event with the setting, the system's text and the code.
TEST_F(EventReportTest, RefusedSettingsAreReportedOneByOne) {
  const std::string name = "orvo-event-test-absent-" + std::to_string(GetCurrentProcessId());
  EXPECT_EQ(ApplyServiceSettings(nullptr, ERROR_SERVICE_DOES_NOT_EXIST, name.c_str(), L"A description."), 4);
  const std::string err = NewErr();
  const std::string code = std::to_string(ERROR_SERVICE_DOES_NOT_EXIST);
  for (const char* setting : {"description", "failure actions", "failure actions flag", "preshutdown timeout"}) {
    SCOPED_TRACE(setting);
    const std::string line = std::string("Unable to set the ") + setting + " of " + name + ". (Error " + code + ")\n";
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_TRUE(HasStrings(err, "warn", {setting, SystemText(ERROR_SERVICE_DOES_NOT_EXIST), code}));
    EXPECT_TRUE(orvotest::HasRecord(MyRecords("ApplyServiceSettings"), "ApplyServiceSettings",
                                    std::string("ChangeServiceConfig2 Failed for the ") + setting + ": " + code,
                                    GetCurrentProcessId()));
  }
}

// Every event the run writes, formatted as Event Viewer formats it (this
// program holds the message table, as orvosrvc.exe does) from the strings the
// host wrote, and the strings themselves: no insertion mark is left in either.
// An insertion the strings do not fill stays a mark, as Event Viewer leaves it.
std::vector<std::wstring> EventStrings(const std::string& err) {
  std::vector<std::wstring> strings;
  const std::string lead = ":eventlog:ReportEventW L\"";
  for (size_t at = err.find(lead); at != std::string::npos; at = err.find(lead, at + 1)) {
    const size_t from = at + lead.size();
    const size_t end = err.find("\"\n", from);
    if (end == std::string::npos) break;
    strings.push_back(orvotest::FromUtf8(err.substr(from, end - from)));
  }
  return strings;
}

std::string FormatAsEventViewer(DWORD id, const std::vector<std::wstring>& strings) {
  std::vector<std::wstring> args = strings;
  for (size_t i = args.size(); i < 9; ++i) args.push_back(L"%" + std::to_wstring(i + 1));
  std::vector<DWORD_PTR> pointers;
  for (const std::wstring& arg : args) pointers.push_back(reinterpret_cast<DWORD_PTR>(arg.c_str()));
  wchar_t text[2048] = {};
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr, id, 0, text,
                                 2048, reinterpret_cast<va_list*>(pointers.data()));
  return n == 0 ? std::string("(no message ") + std::to_string(id) + ")" : orvotest::ToUtf8(text);
}

TEST_F(EventReportTest, EveryRunEventReadsWithoutInsertionMarks) {
  struct Written {
    std::string label;
    DWORD id;
    std::function<void()> write;
  };
  std::vector<Written> events;
  for (const orvomessages::MessageRow& row : orvomessages::kMessageRows) {
    // 11 and 13 are warnings of a run that was asked to end, never its failure.
    if (row.id >= 100 || row.id == 11 || row.id == 13) continue;
    const DWORD id = row.id;
    events.push_back({"failed run " + std::to_string(id), id,
                      [id] { ReportRunFailure("orvo-event-test", ERROR_SERVICE_SPECIFIC_ERROR, id); }});
  }
  events.push_back({"clean-up gave 0", 11, [] { ReportRunWarning("orvo-event-test", 11); }});
  events.push_back({"clean-up hung", 13, [] { ReportRunWarning("orvo-event-test", 13, L"3 s"); }});
  events.push_back({"Windows error", 100, [] { ReportRunFailure("orvo-event-test", ERROR_MOD_NOT_FOUND, 0); }});
  for (const Written& event : events) {
    SCOPED_TRACE(event.label);
    from_ = orvotest::ReadFileBytes(path_).size();
    event.write();
    const std::vector<std::wstring> strings = EventStrings(NewErr());
    ASSERT_FALSE(strings.empty()) << NewErr();
    for (const std::wstring& text : strings) {
      EXPECT_EQ(text.find(L'%'), std::wstring::npos) << orvotest::ToUtf8(text);
    }
    const std::string shown = FormatAsEventViewer(event.id, strings);
    EXPECT_EQ(shown.find('%'), std::string::npos) << shown;
  }
}

}  // namespace
