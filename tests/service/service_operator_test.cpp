// What an operator sees of the installed service: the message table, the
// settings -install makes, the accepted controls, -status in every state,
// -help, and a console run without a verb.
#include <windows.h>

#include <aclapi.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvosrvc_message_rows.h"
#include "service_fixture.h"
#include "unique_handles.h"
#include "wine_side.h"

namespace servicetest {
namespace {

using orvotest::FindRecords;
using orvotest::HasRecord;
using orvotest::Installation;
using orvotest::ProcessResult;
using orvotest::RecordsInOrder;

// The message table's ids and texts, as the build wrote them from the message
// file: each must be in the executable, and the README must say the same.
using orvomessages::kFirstReportId;
using orvomessages::kLastServiceSpecificCode;
using orvomessages::kMessageRows;
using orvomessages::MessageRow;

// The text of the message with that id in the message file; empty when none.
std::string MessageFileText(DWORD id) {
  for (const MessageRow& row : kMessageRows) {
    if (row.id == id) return row.text;
  }
  return std::string();
}

std::string Lf(const std::string& text) { return orvotest::WithoutCarriageReturns(text); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(Lf(text));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "key: value" lines; a key seen twice fails.
std::map<std::string, std::string> StatusFields(const std::string& out) {
  std::map<std::string, std::string> fields;
  for (const std::string& line : Lines(out)) {
    const size_t colon = line.find(": ");
    EXPECT_NE(colon, std::string::npos) << line;
    if (colon == std::string::npos) continue;
    EXPECT_TRUE(fields.emplace(line.substr(0, colon), line.substr(colon + 2)).second) << line;
  }
  return fields;
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A message of a module's table, without its line end; empty when missing.
std::string ModuleMessage(HMODULE module, DWORD id) {
  char text[1024] = {};
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, module, id, 0, text,
                                 sizeof(text), nullptr);
  return n == 0 ? std::string() : Trimmed(text);
}

std::string SystemMessage(DWORD error) {
  char text[1024] = {};
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                                 sizeof(text), nullptr);
  return n == 0 ? std::string() : Trimmed(text);
}

// The core's path in place of "<core>" and of the system's "%1".
std::string NamingTheCore(std::string text, const Installation& inst) {
  const std::string core = orvotest::ToUtf8(orvotest::JoinPath(inst.Dir(), L"orvocore.dll"));
  for (const char* mark : {"<core>", "%1"}) {
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + core.size())) {
      text.replace(at, strlen(mark), core);
    }
  }
  return text;
}

// The service's description and preshutdown timeout as the SCM holds them.
struct Config2 {
  std::wstring description;
  DWORD preshutdownMs = 0;
  DWORD resetPeriod = 0;
  std::vector<SC_ACTION> actions;
};
Config2 QueryConfig2(const std::wstring& name) {
  Config2 config;
  UniqueScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return config;
  UniqueScHandle service(OpenServiceW(scm.get(), name.c_str(), SERVICE_QUERY_CONFIG));
  if (!service) return config;
  alignas(8) BYTE buffer[8192] = {};
  DWORD needed = 0;
  if (QueryServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, buffer, sizeof(buffer), &needed)) {
    const auto* description = reinterpret_cast<SERVICE_DESCRIPTIONW*>(buffer);
    if (description->lpDescription != nullptr) config.description = description->lpDescription;
  }
  if (QueryServiceConfig2W(service.get(), SERVICE_CONFIG_PRESHUTDOWN_INFO, buffer, sizeof(buffer), &needed)) {
    config.preshutdownMs = reinterpret_cast<SERVICE_PRESHUTDOWN_INFO*>(buffer)->dwPreshutdownTimeout;
  }
  if (QueryServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, buffer, sizeof(buffer), &needed)) {
    const auto* actions = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buffer);
    config.resetPeriod = actions->dwResetPeriod;
    for (DWORD i = 0; i < actions->cActions && actions->lpsaActions != nullptr; ++i) {
      config.actions.push_back(actions->lpsaActions[i]);
    }
  }
  return config;
}

class ServiceOperatorTest : public ServiceTest {
 protected:
  // -status, with its fields checked for the form every state shares.
  ProcessResult Status(std::map<std::string, std::string>* fields) {
    const ProcessResult result = inst_->Run({L"-STATUS"});
    EXPECT_EQ(result.err, "");
    *fields = StatusFields(result.out);
    const std::vector<std::string> keys = {"service name",
                                           "state",
                                           "process id",
                                           "win32 exit code",
                                           "service-specific exit code",
                                           "binary path",
                                           "marked for deletion",
                                           "is-running event",
                                           "log file"};
    std::vector<std::string> seen;
    for (const std::string& line : Lines(result.out)) seen.push_back(line.substr(0, line.find(": ")));
    EXPECT_EQ(seen, keys) << result.out;
    EXPECT_EQ((*fields)["service name"], inst_->ServiceName());
    return result;
  }

  std::string Usage() {
    const ProcessResult help = inst_->Run({L"-help"});
    EXPECT_EQ(help.exitCode, 0u);
    return Lf(help.out);
  }
};

// ---- The message table ------------------------------------------------------

TEST_F(ServiceOperatorTest, InstalledExecutableHoldsEveryMessage) {
  NewInstallation("messages");
  UniqueModule exe(LoadLibraryExW(inst_->Exe().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
  ASSERT_TRUE(exe) << GetLastError();
  // The framework's reports and the warning of a writable installation are among them.
  for (const DWORD id : {100u, 101u, 102u, 103u}) EXPECT_NE(MessageFileText(id), "") << id;
  for (const MessageRow& row : kMessageRows) {
    SCOPED_TRACE(row.id);
    wchar_t text[1024] = {};
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, exe.get(), row.id, 0,
                                   text, _countof(text), nullptr);
    ASSERT_NE(n, 0u) << GetLastError();
    EXPECT_EQ(Trimmed(orvotest::ToUtf8(text)), row.text);
  }
  // No message past the last code: a new code needs its text.
  EXPECT_EQ(ModuleMessage(exe.get(), kLastServiceSpecificCode + 1), "");
}

// The README's table of service-specific codes says what the message table says.
TEST_F(ServiceOperatorTest, ReadmeExitCodeTableMatchesTheMessageTable) {
  const char* readme = getenv("ORVO_README");
  ASSERT_NE(readme, nullptr) << "ORVO_README is not set";
  const std::string text = orvotest::ReadFileBytes(orvotest::FromUtf8(readme));
  ASSERT_FALSE(text.empty()) << readme;
  std::map<DWORD, std::string> rows;
  for (const std::string& line : Lines(text)) {
    // "| 5 | The start-up options could not be read. |"
    if (line.size() < 6 || line[0] != '|' || line[1] != ' ') continue;
    char* end = nullptr;
    const unsigned long code = strtoul(line.c_str() + 2, &end, 10);
    if (end == line.c_str() + 2 || strncmp(end, " | ", 3) != 0) continue;
    const std::string cell = std::string(end + 3);
    const size_t close = cell.rfind(" |");
    if (close == std::string::npos) continue;
    EXPECT_TRUE(rows.emplace(static_cast<DWORD>(code), cell.substr(0, close)).second) << "row twice: " << line;
  }
  std::map<DWORD, std::string> codes;
  for (const MessageRow& row : kMessageRows) {
    if (row.id < kFirstReportId) codes.emplace(row.id, row.text);
  }
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.rbegin()->first, kLastServiceSpecificCode);
  EXPECT_EQ(rows, codes);
}

// ---- -install ---------------------------------------------------------------

TEST_F(ServiceOperatorTest, InstallSetsDescriptionRecoveryAndPreshutdown) {
  NewInstallation("settings");
  const ProcessResult install = inst_->Run({L"-install"});
  EXPECT_EQ(install.exitCode, 0u);
  EXPECT_EQ(Lf(install.out), inst_->ServiceName() + " is Installed Successfully\n");

  const Config2 config = QueryConfig2(ServiceName());
  EXPECT_EQ(config.description, W("Hosts the agent server core, version " + inst_->Version() + "."));
  EXPECT_EQ(config.preshutdownMs, 60000u);

  // Each setting the system refused: one line on standard error and a record.
  const char* const kSettings[] = {"description", "failure actions", "failure actions flag", "preshutdown timeout"};
  std::vector<std::string> refused;
  for (const std::string& line : Lines(orvotest::WithoutWarningsAboutTheTestTree(install.err))) {
    bool known = false;
    for (const char* setting : kSettings) {
      const std::string head =
          std::string("Unable to set the ") + setting + " of " + inst_->ServiceName() + ". (Error ";
      if (line.compare(0, head.size(), head) == 0 && line.back() == ')') {
        known = true;
        refused.push_back(setting);
      }
    }
    EXPECT_TRUE(known) << line;
  }
  const auto records = inst_->ReadLog();
  for (const std::string& setting : refused) {
    bool traced = false;
    for (const auto& record : FindRecords(records, "ApplyServiceSettings")) {
      traced |=
          record.level == "ERROR" && record.text.rfind("ChangeServiceConfig2 Failed for the " + setting + ": ", 0) == 0;
    }
    EXPECT_TRUE(traced) << setting;
  }
  // Wine takes the failure actions without keeping them and refuses the flag;
  // Windows keeps both.
  if (config.actions.empty()) {
    EXPECT_EQ(refused, std::vector<std::string>{"failure actions flag"}) << install.err;
  } else {
    EXPECT_EQ(refused, std::vector<std::string>{}) << install.err;
    ASSERT_EQ(config.actions.size(), 3u);
    EXPECT_EQ(config.actions[0].Type, SC_ACTION_RESTART);
    EXPECT_EQ(config.actions[0].Delay, 10000u);
    EXPECT_EQ(config.actions[1].Type, SC_ACTION_RESTART);
    EXPECT_EQ(config.actions[1].Delay, 60000u);
    EXPECT_EQ(config.actions[2].Type, SC_ACTION_NONE);
    EXPECT_EQ(config.resetPeriod, 86400u);
  }
}

// ---- The running service ----------------------------------------------------

// Both shutdown controls are accepted besides STOP.
TEST_F(ServiceOperatorTest, RunningServiceAcceptsStopAndBothShutdownControls) {
  NewInstallation("accepts");
  InstallService();
  ASSERT_EQ(StartAndSettle(), static_cast<DWORD>(SERVICE_RUNNING));
  const auto status = orvotest::QueryStatus(ServiceName());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->dwControlsAccepted, 0x105u) << "STOP | SHUTDOWN | PRESHUTDOWN";
  ASSERT_TRUE(StopAndWait());
}

// -status and its exit code in each state of one installation.
TEST_F(ServiceOperatorTest, StatusInEachState) {
  NewInstallation("status");
  std::map<std::string, std::string> f;

  // Not installed.
  ProcessResult r = Status(&f);
  EXPECT_EQ(r.exitCode, static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_EQ(f["state"], "not installed");
  EXPECT_EQ(f["process id"], "none");
  EXPECT_EQ(f["is-running event"], "does not exist");

  // Installed, never started.
  InstallService();
  r = Status(&f);
  EXPECT_EQ(r.exitCode, static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
  EXPECT_EQ(f["state"], "STOPPED");
  EXPECT_EQ(f["process id"], "0");
  EXPECT_EQ(f["binary path"], orvotest::ToUtf8(inst_->Exe()));
  EXPECT_EQ(f["marked for deletion"], "no");

  // Running.
  ASSERT_EQ(StartAndSettle(), static_cast<DWORD>(SERVICE_RUNNING));
  ASSERT_TRUE(WaitForRecord("COrvoSvc::Run", "Before Calling WaitForSingleObject"));
  const auto running = orvotest::QueryStatus(ServiceName());
  ASSERT_TRUE(running);
  r = Status(&f);
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_EQ(f["state"], "RUNNING");
  EXPECT_EQ(f["process id"], std::to_string(running->dwProcessId));
  EXPECT_EQ(f["win32 exit code"], "0 (" + SystemMessage(0) + ")");
  EXPECT_EQ(f["service-specific exit code"], "0");
  EXPECT_EQ(f["is-running event"], "exists");
  EXPECT_EQ(_stricmp(f["log file"].c_str(), orvotest::ToUtf8(inst_->LogPath()).c_str()), 0) << f["log file"];

  // Stopped after a normal run.
  ASSERT_TRUE(StopAndWait());
  r = Status(&f);
  EXPECT_EQ(r.exitCode, static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
  EXPECT_EQ(f["state"], "STOPPED");
  EXPECT_EQ(f["win32 exit code"], "0 (" + SystemMessage(0) + ")");
  EXPECT_EQ(f["is-running event"], "does not exist");

  // Removed.
  ASSERT_EQ(inst_->Run({L"-uninstall"}).exitCode, 0u);
  ASSERT_TRUE(WaitForGone(ServiceName()));
  EXPECT_EQ(Status(&f).exitCode, static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
}

// After a failed run -status tells why, in the message table's words, and the
// run reported its event.
struct FailedRunStatusCase {
  const char* label;
  const char* fixtureIni;  // with the recording core; null: no orvocore.dll at all
  DWORD win32;
  DWORD specific;  // with its text from the message file, for 1066
  DWORD eventId;
  const char* described;  // after the system's text of win32, <core> for the core's path
};

// One row a case, as the table reads.
// clang-format off
const FailedRunStatusCase kFailedRunStatusCases[] = {
    {"missing core", nullptr, ERROR_MOD_NOT_FOUND, 0, 100, " The core library <core> does not exist."},
    {"start-up gives 0", "[Core]\r\nStartUpResult=0\r\n", ERROR_SERVICE_SPECIFIC_ERROR, 9, 9, ""},
};
// clang-format on

class FailedRunStatusTest : public ServiceOperatorTest, public ::testing::WithParamInterface<FailedRunStatusCase> {};

INSTANTIATE_TEST_SUITE_P(Runs, FailedRunStatusTest, ::testing::ValuesIn(kFailedRunStatusCases),
                         orvotest::NameByLabel());

TEST_P(FailedRunStatusTest, StatusAfterAFailedRun) {
  const FailedRunStatusCase& c = GetParam();
  NewInstallation("failed");
  if (c.fixtureIni == nullptr) {
    ASSERT_TRUE(DeleteFileW(orvotest::JoinPath(inst_->Dir(), L"orvocore.dll").c_str()));
  } else {
    ASSERT_TRUE(UseFixture(*inst_, L"core-scripted", L"orvocore.dll"));
    ASSERT_TRUE(inst_->WriteFile(L"fixture.ini", c.fixtureIni));
  }
  InstallService();
  ASSERT_EQ(orvotest::StartServiceRetrying(ServiceName()), 0u);
  ASSERT_TRUE(WaitStopped());
  ASSERT_TRUE(WaitForRecord("CNTService::ServiceMain", "Exit"));

  std::map<std::string, std::string> f;
  const ProcessResult r = Status(&f);
  EXPECT_EQ(r.exitCode, static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
  EXPECT_EQ(f["state"], "STOPPED");
  EXPECT_EQ(f["win32 exit code"],
            std::to_string(c.win32) + " (" + SystemMessage(c.win32) + NamingTheCore(c.described, *inst_) + ")");
  EXPECT_EQ(f["service-specific exit code"], c.win32 == ERROR_SERVICE_SPECIFIC_ERROR
                                                 ? std::to_string(c.specific) + " (" + MessageFileText(c.specific) + ")"
                                                 : std::to_string(c.specific));
  EXPECT_EQ(f["is-running event"], "does not exist");

  const auto records = inst_->ReadLog();
  const DWORD pid = ServicePid(records);
  EXPECT_TRUE(orvotest::RecordsInOrder(records,
                                       {{"ReportRunFailure", "Entry"},
                                        {"ReportServiceEvent", "Event " + std::to_string(c.eventId) + " written"},
                                        {"ReportRunFailure", "Exit"},
                                        {"CNTService::SetStatus", "Entry"},
                                        {"CNTService::ServiceMain", "Exit"}},
                                       pid));
}

// A core that cannot be loaded: the failure line of -start, -status and the
// failure event name the file, carry the system's text with the file in place
// of its "%1", and say what the file is; for a DLL of the wrong flavour, or no
// DLL at all (193), which flavour this host loads.
enum class CoreFile { kMissing, kEmpty, kCutShort, kOtherFlavour };
struct CoreLoadCase {
  const char* label;
  CoreFile file;
  DWORD win32;
  const char* what;  // <core>: its path; <other>: the other flavour
  bool flavour;      // the line on the flavour this host loads follows
};

#if defined(_WIN64)
constexpr char kHostFlavour[] = "64-bit (x86-64)";
constexpr char kOtherFlavour[] = "32-bit (x86)";
#else
constexpr char kHostFlavour[] = "32-bit (x86)";
constexpr char kOtherFlavour[] = "64-bit (x86-64)";
#endif

// One row a case, as the table reads.
// clang-format off
const CoreLoadCase kCoreLoadCases[] = {
    {"missing", CoreFile::kMissing, ERROR_MOD_NOT_FOUND, " The core library <core> does not exist.", false},
    {"empty", CoreFile::kEmpty, ERROR_BAD_EXE_FORMAT,
     " The core library <core> is not a DLL (empty, cut short or another kind of file).", true},
    {"cut short", CoreFile::kCutShort, ERROR_BAD_EXE_FORMAT, " The core library <core> could not be loaded.", true},
    {"other flavour", CoreFile::kOtherFlavour, ERROR_BAD_EXE_FORMAT, " The core library <core> is a <other> DLL.", true},
};
// clang-format on

// The file CTest sends the prefix's boot output to: the services' standard
// error, where Wine writes the strings of error events. Empty when not given.
std::wstring BootLog() {
  wchar_t path[MAX_PATH] = {};
  const DWORD n = GetEnvironmentVariableW(L"ORVO_BOOT_LOG", path, MAX_PATH);
  return n == 0 || n >= MAX_PATH ? std::wstring() : std::wstring(path);
}

// A text as Wine's debug channels show a wide string: backslashes doubled.
std::string AsWineDebugText(const std::string& text) {
  std::string shown;
  for (const char ch : text) {
    if (ch == '\\') shown += '\\';
    shown += ch;
  }
  return shown;
}

class CoreLoadTest : public ServiceOperatorTest, public ::testing::WithParamInterface<CoreLoadCase> {};

INSTANTIATE_TEST_SUITE_P(CoreLoad, CoreLoadTest, ::testing::ValuesIn(kCoreLoadCases), orvotest::NameByLabel());

TEST_P(CoreLoadTest, FailureLineStatusAndEventNameTheCore) {
  const CoreLoadCase& c = GetParam();
  NewInstallation("coreload");
  const std::wstring core = orvotest::JoinPath(inst_->Dir(), L"orvocore.dll");
  const std::string whole = orvotest::ReadFileBytes(core);
  ASSERT_GT(whole.size(), 4096u);
  switch (c.file) {
    case CoreFile::kMissing:
      ASSERT_TRUE(DeleteFileW(core.c_str()));
      break;
    case CoreFile::kEmpty:
      ASSERT_TRUE(inst_->WriteFile(L"orvocore.dll", ""));
      break;
    case CoreFile::kCutShort:
      ASSERT_TRUE(inst_->WriteFile(L"orvocore.dll", whole.substr(0, whole.size() / 2)));
      break;
    case CoreFile::kOtherFlavour: {
      const std::wstring other =
          orvotest::JoinPath(orvotest::JoinPath(orvotest::FixturesDir(), L"core-other-flavour"), L"orvocore.dll");
      if (GetFileAttributesW(other.c_str()) == INVALID_FILE_ATTRIBUTES) {
        GTEST_SKIP() << "no core of the other flavour: its compiler was not installed at the build";
      }
      ASSERT_TRUE(UseFixture(*inst_, L"core-other-flavour", L"orvocore.dll"));
      break;
    }
  }
  std::string what = c.what;
  for (size_t at = what.find("<other>"); at != std::string::npos; at = what.find("<other>")) {
    what.replace(at, 7, kOtherFlavour);
  }
  if (c.flavour) {
    what += std::string(" This ") + kHostFlavour + " host loads only a " + kHostFlavour + " orvocore.dll.";
  }
  const std::string text = NamingTheCore(SystemMessage(c.win32) + what, *inst_);
  size_t boot = 0;
  const std::wstring bootLog = BootLog();
  if (!bootLog.empty()) boot = orvotest::ReadFileBytes(bootLog).size();

  InstallService();
  const ProcessResult start = inst_->Run({L"-start"});
  EXPECT_EQ(start.exitCode, c.win32);
  EXPECT_NE(start.err.find("Unable to start " + inst_->ServiceName() + ". (Error " + std::to_string(c.win32) + ": " +
                           text + ") Trace log: "),
            std::string::npos)
      << start.err;
  EXPECT_EQ(start.err.find("%1"), std::string::npos) << start.err;
  ASSERT_TRUE(WaitStopped());
  ASSERT_TRUE(WaitForRecord("CNTService::ServiceMain", "Exit"));

  std::map<std::string, std::string> f;
  Status(&f);
  EXPECT_EQ(f["win32 exit code"], std::to_string(c.win32) + " (" + text + ")");

  const auto records = inst_->ReadLog();
  EXPECT_TRUE(RecordsInOrder(records,
                             {{"LoadOrvocoreDll", "Load Library Fail... with error (" + std::to_string(c.win32) + ")"},
                              {"ReportServiceEvent", "Event 100 written"}},
                             ServicePid(records)));
  if (bootLog.empty()) {
    GTEST_SKIP() << "the event's strings: ORVO_BOOT_LOG is not set (the group core_load's prefix sets it)";
  }
  // Wine shows the strings of an error event, cut after some 300 characters.
  const std::string shown = AsWineDebugText(text).substr(0, 150);
  bool found = false;
  for (int i = 0; i < 50 && !found; ++i) {
    const std::string log = orvotest::ReadFileBytes(bootLog);
    found = log.find("err:eventlog:ReportEventW L\"" + shown, boot) != std::string::npos;
    if (!found) Sleep(100);
  }
  EXPECT_TRUE(found) << "no event string starting " << shown;
}

// A root directory without its separator is refused before any load: the
// file name is never glued to the last folder's name.
TEST_F(ServiceOperatorTest, RootDirectoryWithoutItsSeparatorIsRefused) {
  NewInstallation("nosep");
  ASSERT_TRUE(UseFixture(*inst_, L"orvomisc-scripted", L"orvomisc.dll"));
  ASSERT_TRUE(inst_->WriteFile(L"fixture.ini", "[Misc]\r\nRootDirNoSeparator=1\r\n"));
  // What a glued name would load, were it looked for.
  ASSERT_TRUE(CopyFileW(inst_->Exe(L"orvocore.dll").c_str(), (inst_->Dir() + L"orvocore.dll").c_str(), FALSE));
  struct Unplant {
    std::wstring path;
    ~Unplant() { DeleteFileW(path.c_str()); }
  } unplant{inst_->Dir() + L"orvocore.dll"};
  InstallService();
  const ProcessResult start = inst_->Run({L"-start"});
  EXPECT_EQ(start.exitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR)) << start.err;
  EXPECT_NE(start.err.find("Service-specific code 15: The product's root directory does not end in a path separator."),
            std::string::npos)
      << start.err;
  SERVICE_STATUS_PROCESS stopped = {};
  ASSERT_TRUE(WaitStopped(&stopped));
  EXPECT_EQ(stopped.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(stopped.dwServiceSpecificExitCode, 15u);
  ASSERT_TRUE(WaitForRecord("CNTService::ServiceMain", "Exit"));
  const auto records = inst_->ReadLog();
  const DWORD pid = ServicePid(records);
  EXPECT_TRUE(RecordsInOrder(
      records,
      {{"LoadOrvocoreDll", "Entry"},
       {"LoadOrvocoreDll", "Root directory does not end in a separator: " + orvotest::ToUtf8(inst_->Dir())},
       {"COrvoSvc::Run", "LoadOrvocoreDll Failed."},
       {"ReportServiceEvent", "Event 15 written"}},
      pid));
  EXPECT_TRUE(
      FindRecords(records, "LoadOrvocoreDll", "wszFilePath: " + orvotest::ToUtf8(inst_->Dir()) + "orvocore.dll", pid)
          .empty());
  EXPECT_FALSE(HasRecord(records, "AgentServerCoreStartUp", "AgentServerCoreStartUp called", pid));
}

// A normal run reports no event.
TEST_F(ServiceOperatorTest, NormalRunReportsNoEvent) {
  NewInstallation("noevent");
  InstallService();
  ASSERT_EQ(StartAndSettle(), static_cast<DWORD>(SERVICE_RUNNING));
  ASSERT_TRUE(WaitForRecord("COrvoSvc::Run", "Before Calling WaitForSingleObject"));
  ASSERT_TRUE(StopAndWait());
  ASSERT_TRUE(WaitForRecord("CNTService::ServiceMain", "Exit"));
  EXPECT_FALSE(HasRecord(inst_->ReadLog(), "ReportRunFailure", "Entry"));
}

// ---- What Event Viewer, Explorer and a console see -----------------------------

// Event Viewer loads "EventMessageFile", expanded, as a data file and formats
// each event's message with its insertion strings: a path with a space too.
TEST_F(ServiceOperatorTest, EventViewerLoadsTheMessagesFromAPathWithASpace) {
  inst_ = std::make_unique<orvotest::Installation>(orvotest::UniqueLabel("viewer"), std::string(),
                                                   W("event viewer " + orvotest::UniqueLabel("v")));
  ASSERT_TRUE(inst_->Ok()) << inst_->Error();
  InstallService();
  const auto config = orvotest::QueryConfig(ServiceName());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->binaryPath, L"\"" + inst_->Exe() + L"\"") << "the service's own path stays quoted";

  DWORD type = 0;
  const auto file =
      orvotest::ReadRegString(HKEY_LOCAL_MACHINE, orvotest::EventLogKey(ServiceName()), L"EventMessageFile", &type);
  ASSERT_TRUE(file);
  EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
  wchar_t expanded[MAX_PATH * 2] = {};
  ASSERT_NE(ExpandEnvironmentStringsW(file->c_str(), expanded, _countof(expanded)), 0u);
  EXPECT_EQ(std::wstring(expanded), inst_->Exe());
  UniqueModule messages(LoadLibraryExW(expanded, nullptr, LOAD_LIBRARY_AS_DATAFILE));
  ASSERT_TRUE(messages) << "Event Viewer could not load " << orvotest::ToUtf8(expanded) << ": " << GetLastError();
  // As many strings as the message with the most insertions takes (the crash report's five).
  DWORD_PTR strings[] = {reinterpret_cast<DWORD_PTR>(L"first"), reinterpret_cast<DWORD_PTR>(L"second"),
                         reinterpret_cast<DWORD_PTR>(L"third"), reinterpret_cast<DWORD_PTR>(L"fourth"),
                         reinterpret_cast<DWORD_PTR>(L"fifth")};
  for (const MessageRow& row : kMessageRows) {
    SCOPED_TRACE(row.id);
    wchar_t text[1024] = {};
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, messages.get(), row.id,
                                   0, text, _countof(text), reinterpret_cast<va_list*>(strings));
    ASSERT_NE(n, 0u) << GetLastError();
    EXPECT_EQ(std::wstring(text).find(L"%"), std::wstring::npos) << orvotest::ToUtf8(text);
  }
}

// Removed while it runs, the service goes once it stops: -uninstall says so
// (again when repeated) and -status shows it until then.
TEST_F(ServiceOperatorTest, UninstallOfARunningServiceSaysItGoesOnceStopped) {
  NewInstallation("pending");
  InstallService();
  ASSERT_EQ(StartAndSettle(), static_cast<DWORD>(SERVICE_RUNNING));
  const ProcessResult removed = inst_->Run({L"-uninstall"});
  EXPECT_EQ(removed.exitCode, 0u);
  EXPECT_EQ(Lf(removed.out), inst_->ServiceName() + " is marked for deletion: it is removed once it has stopped\n");
  // A second -uninstall meanwhile finds the removal under way: the same line, no failure.
  const ProcessResult again = inst_->Run({L"-uninstall"});
  EXPECT_EQ(again.exitCode, 0u);
  EXPECT_EQ(Lf(again.out), Lf(removed.out));
  EXPECT_EQ(again.err, "");
  std::map<std::string, std::string> f;
  EXPECT_EQ(Status(&f).exitCode, 0u);
  EXPECT_EQ(f["state"], "RUNNING");
  const std::string marked = f["marked for deletion"];
  EXPECT_EQ(inst_->Run({L"-stop"}).exitCode, 0u);
  EXPECT_TRUE(WaitForGone(ServiceName()));
  // -status only reads: a notification asked for tells it (Windows answers
  // ERROR_SERVICE_MARKED_FOR_DELETE); Wine's SCM tells it only to a write.
  if (marked == "no" && orvotest::RunningUnderWine()) {
    GTEST_SKIP() << "Wine's SCM tells a pending deletion only to a write call, which -status does not make";
  }
  EXPECT_EQ(marked, "yes");
}

// The executable and the DLLs say what they are and which version; the
// executable runs as its invoker on the Windows versions it names.
TEST_F(ServiceOperatorTest, BinariesCarryTheirVersionAndTheProgramItsManifest) {
  NewInstallation("version");
  const std::string version = ORVO_TEST_VERSION;
  DWORD parts[4] = {};
  sscanf(version.c_str(), "%lu.%lu.%lu.%lu", &parts[0], &parts[1], &parts[2], &parts[3]);
  for (const wchar_t* name : {L"orvosrvc.exe", L"lumkit.dll", L"pradel.dll", L"orvomisc.dll", L"orvocore.dll"}) {
    SCOPED_TRACE(orvotest::ToUtf8(name));
    const std::wstring path = orvotest::JoinPath(inst_->Dir(), name);
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    ASSERT_NE(size, 0u) << "no version resource: " << GetLastError();
    std::vector<BYTE> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT cb = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &cb));
    EXPECT_EQ(fixed->dwFileVersionMS, (parts[0] << 16) | parts[1]);
    EXPECT_EQ(fixed->dwFileVersionLS, (parts[2] << 16) | parts[3]);
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    for (const auto& [key, want] : std::map<std::wstring, std::string>{
             {L"ProductName", "Agent Server"}, {L"FileVersion", version}, {L"ProductVersion", version}}) {
      wchar_t* value = nullptr;
      ASSERT_TRUE(VerQueryValueW(info.data(), (L"\\StringFileInfo\\040904b0\\" + key).c_str(),
                                 reinterpret_cast<void**>(&value), &cb))
          << orvotest::ToUtf8(key);
      EXPECT_EQ(orvotest::ToUtf8(value), want) << orvotest::ToUtf8(key);
    }
    wchar_t* description = nullptr;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\StringFileInfo\\040904b0\\FileDescription",
                               reinterpret_cast<void**>(&description), &cb));
    EXPECT_NE(std::wstring(description), L"");
  }

  UniqueModule exe(LoadLibraryExW(inst_->Exe().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
  ASSERT_TRUE(exe);
  const HRSRC found = FindResourceW(exe.get(), MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(found, nullptr) << "no manifest";
  const HGLOBAL loaded = LoadResource(exe.get(), found);
  ASSERT_NE(loaded, nullptr);
  const std::string manifest(static_cast<const char*>(LockResource(loaded)), SizeofResource(exe.get(), found));
  EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos) << manifest;
  for (const char* os : {"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}) {
    EXPECT_NE(manifest.find(os), std::string::npos) << os;
  }
}

// Paths that the ANSI code page cannot hold are shown as they are (UTF-8 when
// the output is not a console).
TEST_F(ServiceOperatorTest, StatusShowsPathsAsTheyAre) {
  inst_ = std::make_unique<orvotest::Installation>(orvotest::UniqueLabel("wide"), std::string(),
                                                   L"c09 \u65e5\u672c " + W(orvotest::UniqueLabel("w")));
  ASSERT_TRUE(inst_->Ok()) << inst_->Error();
  InstallService();
  std::map<std::string, std::string> f;
  Status(&f);
  EXPECT_EQ(f["binary path"], orvotest::ToUtf8(inst_->Exe()));
  EXPECT_EQ(_stricmp(f["log file"].c_str(), orvotest::ToUtf8(inst_->LogPath()).c_str()), 0) << f["log file"];
}

// A batch file's "for /f" reads -status in the console's code page (the ANSI
// code page without a console): a path that code page holds comes in it.
TEST_F(ServiceOperatorTest, StatusGivesPathsInTheCodePageABatchFileReads) {
  UINT codePage = GetConsoleOutputCP();
  if (codePage == 0) codePage = GetACP();
  const std::wstring folder = L"caf\u00e9 " + W(orvotest::UniqueLabel("cp"));
  char held[MAX_PATH * 2] = {};
  BOOL defaulted = FALSE;
  if (codePage == CP_UTF8 ||
      WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, folder.c_str(), -1, held, sizeof(held), nullptr,
                          &defaulted) == 0 ||
      defaulted) {
    GTEST_SKIP() << "code page " << codePage << " cannot show an e acute apart from UTF-8";
  }
  inst_ = std::make_unique<orvotest::Installation>(orvotest::UniqueLabel("cp"), std::string(), folder);
  ASSERT_TRUE(inst_->Ok()) << inst_->Error();
  InstallService();
  const ProcessResult r = inst_->Run({L"-status"});
  EXPECT_EQ(r.exitCode, static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE)) << r.err;
  char exe[MAX_PATH * 2] = {};
  ASSERT_NE(WideCharToMultiByte(codePage, 0, inst_->Exe().c_str(), -1, exe, sizeof(exe), nullptr, nullptr), 0);
  EXPECT_NE(Lf(r.out).find("binary path: " + std::string(exe) + "\n"), std::string::npos) << r.out;
}

// Lets Everyone have rights on a file or folder, beside what its DACL grants.
::testing::AssertionResult GrantEveryone(const std::wstring& path, DWORD rights) {
  PACL oldDacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD error = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                      &oldDacl, nullptr, &sd);
  if (error != ERROR_SUCCESS) return ::testing::AssertionFailure() << "GetNamedSecurityInfo: " << error;
  UniqueLocal ownedSd(sd);
  EXPLICIT_ACCESSW everyone = {};
  everyone.grfAccessPermissions = rights;
  everyone.grfAccessMode = GRANT_ACCESS;
  everyone.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
  everyone.Trustee.ptstrName = const_cast<wchar_t*>(L"Everyone");
  PACL newDacl = nullptr;
  error = SetEntriesInAclW(1, &everyone, oldDacl, &newDacl);
  if (error != ERROR_SUCCESS) return ::testing::AssertionFailure() << "SetEntriesInAcl: " << error;
  UniqueLocal ownedDacl(newDacl);
  error = SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, newDacl, nullptr);
  if (error != ERROR_SUCCESS) return ::testing::AssertionFailure() << "SetNamedSecurityInfo: " << error;
  return ::testing::AssertionSuccess();
}

// The rights Everyone's own entries of the object's DACL allow.
DWORD EveryoneRights(const std::wstring& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &sd) != ERROR_SUCCESS) {
    return 0;
  }
  UniqueLocal ownedSd(sd);
  if (dacl == nullptr) return GENERIC_ALL;
  BYTE everyone[SECURITY_MAX_SID_SIZE] = {};
  DWORD cb = sizeof(everyone);
  if (!CreateWellKnownSid(WinWorldSid, nullptr, everyone, &cb)) return 0;
  DWORD rights = 0;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (EqualSid(&allowed->SidStart, everyone)) rights |= allowed->Mask;
  }
  return rights;
}

// What the service runs as LocalSystem, made writable for Everyone: -install
// warns on standard error, every service start in the trace once the SCM has
// seen it run, and both go on. A folder above the installation counts when
// Everyone may rename or remove what it holds, not when Everyone may only add.
struct WritableCase {
  const char* label;
  const wchar_t* object;  // in the installation folder; null: the folder above it
  DWORD rights;
  bool warned;
};

// One row a case, as the table reads.
// clang-format off
const WritableCase kWritableCases[] = {
    // The files the service loads or reads.
    {"settings file", L"orvosrvc.ini", FILE_GENERIC_WRITE, true},
    {"program", L"orvosrvc.exe", FILE_GENERIC_WRITE, true},
    {"trace library", L"lumkit.dll", FILE_GENERIC_WRITE, true},
    {"naming library", L"pradel.dll", FILE_GENERIC_WRITE, true},
    {"settings library", L"orvomisc.dll", FILE_GENERIC_WRITE, true},
    {"core", L"orvocore.dll", FILE_GENERIC_WRITE, true},
    // The folder above: its entries may be renamed, or its DACL changed; adding is harmless.
    {"folder above may be written", nullptr, FILE_GENERIC_WRITE | FILE_DELETE_CHILD, true},
    {"folder above may delete its entries", nullptr, FILE_DELETE_CHILD, true},
    {"folder above may change its DACL", nullptr, WRITE_DAC, true},
    {"folder above may only add", nullptr, FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY, false},
};
// clang-format on

class WritableTest : public ServiceOperatorTest, public ::testing::WithParamInterface<WritableCase> {};

INSTANTIATE_TEST_SUITE_P(Objects, WritableTest, ::testing::ValuesIn(kWritableCases), orvotest::NameByLabel());

TEST_P(WritableTest, InstallAndStartWarnOfWhatOthersMayWrite) {
  const WritableCase& c = GetParam();
  // A folder of its own above the installation, so that its DACL is this case's alone.
  const std::string label = orvotest::UniqueLabel("above");
  inst_ = std::make_unique<orvotest::Installation>(label, std::string(), W(label) + L"\\installation");
  ASSERT_TRUE(inst_->Ok()) << inst_->Error();
  const std::wstring above = inst_->Dir().substr(0, inst_->Dir().rfind(L'\\'));
  const std::wstring object = c.object == nullptr ? above : orvotest::JoinPath(inst_->Dir(), c.object);
  ASSERT_TRUE(GrantEveryone(object, c.rights));
  // Rights that let Everyone rename or remove what a folder holds, or change who may.
  constexpr DWORD kRenameRights = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER;
  const DWORD kept = EveryoneRights(object);
  if ((kept & c.rights) != c.rights || (!c.warned && (kept & kRenameRights) != 0)) {
    GTEST_SKIP() << "this system keeps other rights for Everyone than those granted (0x" << std::hex << kept
                 << " for 0x" << c.rights << "): Wine keeps a file's DACL as its Unix mode";
  }
  const std::string warning = orvotest::ToUtf8(object) + " may be written by Everyone";
  const std::string record =
      orvotest::ToUtf8(object) + " may be written by Everyone, not only by administrators and SYSTEM";

  const ProcessResult install = inst_->Run({L"-install"});
  EXPECT_EQ(install.exitCode, 0u);
  EXPECT_EQ(Lf(install.out), inst_->ServiceName() + " is Installed Successfully\n");
  const std::string err = Lf(orvotest::WithoutRefusedSettingLines(install.err));
  if (c.warned) {
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    EXPECT_NE(err.find(warning), std::string::npos) << err;
  } else {
    EXPECT_EQ(err, "");
  }
  EXPECT_EQ(HasRecord(inst_->ReadLog(), "WarnOfWritableInstallation", record, install.pid), c.warned);

  ASSERT_EQ(StartAndSettle(), static_cast<DWORD>(SERVICE_RUNNING));
  ASSERT_TRUE(WaitForRecord("COrvoSvc::Run", "Before Calling WaitForSingleObject"));
  const auto records = inst_->ReadLog();
  const DWORD pid = ServicePid(records);
  EXPECT_EQ(HasRecord(records, "WarnOfWritableInstallation", record, pid), c.warned);
  if (c.warned) {
    // Looked at once the core runs and RUNNING is reported, never before the
    // dispatcher connects.
    EXPECT_TRUE(RecordsInOrder(records,
                               {{"CNTService::ServiceMain", "Entry"},
                                {"COrvoSvc::Run", "After calling AgentServerCoreStartUp"},
                                {"WarnOfWritableInstallation", record},
                                {"COrvoSvc::Run", "Before Calling WaitForSingleObject"}},
                               pid));
    EXPECT_EQ(CountRecords(RecordsOf(records, pid), "WarnOfWritableInstallation", record), 1u);
  }
  ASSERT_TRUE(StopAndWait());
}

// The core's own imports are looked for in its folder first, then in the
// search order Windows gives the process: the system folders and PATH.
enum class DepPlace { kBesideTheCore, kWindowsFolder, kOnPath, kNowhere };
struct CoreImportCase {
  const char* label;
  DepPlace place;
  DWORD startExitCode;  // of -start
};

// One row a case, as the table reads.
// clang-format off
const CoreImportCase kCoreImportCases[] = {
    {"beside the core", DepPlace::kBesideTheCore, 0},
    {"in the Windows folder", DepPlace::kWindowsFolder, 0},
    {"in a folder on PATH only", DepPlace::kOnPath, 0},
    {"nowhere", DepPlace::kNowhere, ERROR_MOD_NOT_FOUND},
};
// clang-format on

// A folder on the PATH that services get (the system environment's) that is
// none of the system folders the loader searches anyway; empty when none exists.
std::wstring FolderOnServicePath() {
  const auto path = orvotest::ReadRegString(
      HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment", L"Path");
  if (!path) return std::wstring();
  wchar_t expanded[8192] = {};
  if (ExpandEnvironmentStringsW(path->c_str(), expanded, _countof(expanded)) == 0) return std::wstring();
  wchar_t system[MAX_PATH] = {};
  wchar_t windows[MAX_PATH] = {};
  GetSystemDirectoryW(system, MAX_PATH);
  GetWindowsDirectoryW(windows, MAX_PATH);
  const std::wstring system16 = orvotest::JoinPath(windows, L"system");
  std::wstringstream entries(expanded);
  for (std::wstring entry; std::getline(entries, entry, L';');) {
    while (!entry.empty() && entry.back() == L'\\') entry.pop_back();
    if (entry.empty() || _wcsicmp(entry.c_str(), system) == 0 || _wcsicmp(entry.c_str(), windows) == 0 ||
        _wcsicmp(entry.c_str(), system16.c_str()) == 0) {
      continue;
    }
    const DWORD attributes = GetFileAttributesW(entry.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return entry;
  }
  return std::wstring();
}

class CoreImportTest : public ServiceOperatorTest, public ::testing::WithParamInterface<CoreImportCase> {};

INSTANTIATE_TEST_SUITE_P(Places, CoreImportTest, ::testing::ValuesIn(kCoreImportCases), orvotest::NameByLabel());

TEST_P(CoreImportTest, CoreImportsComeFromItsFolderThenTheProcessSearchOrder) {
  const CoreImportCase& c = GetParam();
  NewInstallation("imports");
  ASSERT_TRUE(UseFixture(*inst_, L"core-with-dep", L"orvocore.dll"));
  const std::wstring dep =
      orvotest::JoinPath(orvotest::JoinPath(orvotest::FixturesDir(), L"core-with-dep"), L"orvodep.dll");
  wchar_t windows[MAX_PATH] = {};
  ASSERT_NE(GetWindowsDirectoryW(windows, MAX_PATH), 0u);
  std::wstring folder;
  if (c.place == DepPlace::kWindowsFolder) folder = windows;
  if (c.place == DepPlace::kOnPath) {
    folder = FolderOnServicePath();
    if (folder.empty()) GTEST_SKIP() << "the system's PATH names no folder beside the system folders";
  }
  const std::wstring planted = folder.empty() ? std::wstring() : orvotest::JoinPath(folder, L"orvodep.dll");
  struct Unplant {
    std::wstring path;
    ~Unplant() {
      if (!path.empty()) DeleteFileW(path.c_str());
    }
  } unplant{planted};
  if (c.place == DepPlace::kBesideTheCore) {
    ASSERT_TRUE(inst_->CopyIn(dep, L"orvodep.dll"));
  }
  if (!planted.empty()) {
    ASSERT_TRUE(CopyFileW(dep.c_str(), planted.c_str(), FALSE)) << GetLastError();
  }
  InstallService();
  const ProcessResult start = inst_->Run({L"-start"});
  EXPECT_EQ(start.exitCode, c.startExitCode) << start.err;
  if (c.startExitCode == 0) {
    ASSERT_TRUE(StopAndWait());
  } else {
    SERVICE_STATUS_PROCESS stopped = {};
    ASSERT_TRUE(WaitStopped(&stopped));
    EXPECT_EQ(stopped.dwWin32ExitCode, c.startExitCode);
    // The core is there; what it imports is not.
    EXPECT_NE(start.err.find("The core library " + orvotest::ToUtf8(inst_->Dir()) +
                             "\\orvocore.dll could not be loaded: a DLL it imports was not found."),
              std::string::npos)
        << start.err;
  }
}

// The core's own LoadLibrary of a name, with a folder of the installation
// current: that folder is not searched (the process takes the current
// directory out of its search order).
TEST_F(ServiceOperatorTest, CurrentDirectoryIsNotSearched) {
  // Windows takes it out for SetDllDirectoryW(L""); Wine keeps it (as for no call).
  {
    wchar_t before[MAX_PATH] = {};
    ASSERT_NE(GetCurrentDirectoryW(MAX_PATH, before), 0u);
    const std::wstring fixtures = orvotest::JoinPath(orvotest::FixturesDir(), L"core-with-dep");
    ASSERT_TRUE(SetDllDirectoryW(L""));
    ASSERT_TRUE(SetCurrentDirectoryW(fixtures.c_str()));
    UniqueModule probe(LoadLibraryW(L"orvodep.dll"));
    SetCurrentDirectoryW(before);
    SetDllDirectoryW(nullptr);
    if (probe) GTEST_SKIP() << "this system's SetDllDirectoryW(L\"\") keeps the current directory in the search order";
  }
  NewInstallation("cwd");
  ASSERT_TRUE(UseFixture(*inst_, L"core-scripted", L"orvocore.dll"));
  ASSERT_TRUE(inst_->WriteFile(L"fixture.ini", "[Core]\r\nLoadFromCurrentDirectory=plugins\r\n"));
  ASSERT_TRUE(CreateDirectoryW(orvotest::JoinPath(inst_->Dir(), L"plugins").c_str(), nullptr));
  ASSERT_TRUE(CopyFileW(
      orvotest::JoinPath(orvotest::JoinPath(orvotest::FixturesDir(), L"core-with-dep"), L"orvodep.dll").c_str(),
      orvotest::JoinPath(orvotest::JoinPath(inst_->Dir(), L"plugins"), L"orvodep.dll").c_str(), FALSE));
  InstallService();
  ASSERT_EQ(StartAndSettle(), static_cast<DWORD>(SERVICE_RUNNING));
  ASSERT_TRUE(WaitForRecord("COrvoSvc::Run", "Before Calling WaitForSingleObject"));
  EXPECT_TRUE(HasRecord(inst_->ReadLog(), "AgentServerCoreStartUp",
                        "orvodep.dll not loaded from the current directory (error 126)"));
  ASSERT_TRUE(StopAndWait());
}

// ---- Help, and a console run without a verb ---------------------------------

TEST_F(ServiceOperatorTest, HelpNamesEveryVerb) {
  NewInstallation("help");
  const std::string usage = Usage();
  for (const wchar_t* verb : {L"-help", L"-?", L"/?", L"-HELP"}) {
    SCOPED_TRACE(orvotest::ToUtf8(verb));
    const ProcessResult r = inst_->Run({verb, L"-install"});
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_EQ(Lf(r.out), usage);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(orvotest::ServiceExists(ServiceName()));
  }
  for (const char* verb : {"-install", "-uninstall", "-start", "-stop", "-status", "-help", "-?", "/?"}) {
    EXPECT_NE(usage.find(std::string(" ") + verb), std::string::npos) << verb << " in\n" << usage;
  }
}

// The dispatcher refuses a console (1063): the process says how to use it on
// standard error and fails with that code.
TEST_F(ServiceOperatorTest, ConsoleRunWithoutAVerbPrintsUsageAndFails) {
  NewInstallation("usage");
  // Nothing is looked at before the dispatcher connection, writable or not.
  ASSERT_TRUE(GrantEveryone(orvotest::JoinPath(inst_->Dir(), L"orvosrvc.ini"), FILE_GENERIC_WRITE));
  const std::string usage = Usage();
  const std::vector<std::vector<std::wstring>> cases = {{}, {L"install"}, {L"-bogus", L"-install"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? std::string("no argument") : orvotest::ToUtf8(args[0]));
    ASSERT_TRUE(orvotest::PrepareConsoleDispatcherFailure());
    const ProcessResult r = inst_->Run(args);
    EXPECT_EQ(r.exitCode, static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
    // The line is ended before the usage starts on a line of its own.
    EXPECT_EQ(Lf(r.out), "Service Name :: " + inst_->ServiceName() + "\n");
    // A word that is no verb is said to be none first.
    const std::string notAVerb =
        args.empty() ? std::string()
                     : "`" + orvotest::ToUtf8(args[0]) + "` is not a verb; `orvosrvc -help` lists them\n";
    EXPECT_EQ(Lf(r.err), notAVerb + usage);
    const auto records = inst_->ReadLog();
    EXPECT_TRUE(HasRecord(records, "CNTService::StartService", "Last:1063", r.pid));
    EXPECT_TRUE(FindRecords(records, "WarnOfWritableInstallation", std::string(), r.pid).empty());
  }
}

}  // namespace
}  // namespace servicetest
