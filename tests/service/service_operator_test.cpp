// What an operator sees of the installed service: the message table, the
// settings -install makes, the accepted controls, -status in every state,
// -help, and a console run without a verb.
#include <windows.h>

#include <aclapi.h>

#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service_fixture.h"
#include "unique_handles.h"
#include "wine_side.h"

namespace servicetest {
namespace {

using orvotest::FindRecords;
using orvotest::HasRecord;
using orvotest::Installation;
using orvotest::ProcessResult;

// The message table's texts, as operators read them.
struct MessageCase {
  DWORD id;
  const char* text;
};
// One row a case, as the table reads.
// clang-format off
const MessageCase kMessages[] = {
    // One per service-specific exit code.
    {1, "The Everyone security attributes could not be built."},
    {2, "No versioned name could be made for the is-running event."},
    {3, "The is-running event was not created, and no Windows error was given."},
    {4, "The closure watcher thread was not started, and no Windows error was given."},
    {5, "The start-up options could not be read."},
    {6, "The product's root directory is not known."},
    {7, "orvocore.dll was not loaded, and no Windows error was given."},
    {8, "An export of orvocore.dll is missing, and no Windows error was given."},
    {9, "AgentServerCoreStartUp gave 0."},
    {10, "The closure watcher could not create or open its events."},
    {11, "AgentServerCoreCleanUp gave 0."},
    {12, "The core did not start within the start-up bound, and the service's process was ended."},
    {13, "AgentServerCoreCleanUp did not return within the clean-up bound, and the service's process was ended."},
    // The framework's reports, with their insertion points.
    {100, "The service stopped after a failed run: %1 (Windows error %2)"},
    {101, "The service was installed, but its %1 was not applied: %2 (Windows error %3)"},
    {102, "%1 may be written by %2, not only by administrators and SYSTEM: the service runs what it holds as "
          "LocalSystem."},
    {103, "The service's process ended on the unhandled exception %1 in %2 at offset %3 (thread %4)."},
};
// clang-format on
constexpr DWORD kLastExitCode = 13;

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
  for (const MessageCase& c : kMessages) {
    SCOPED_TRACE(c.id);
    wchar_t text[1024] = {};
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, exe.get(), c.id, 0,
                                   text, _countof(text), nullptr);
    ASSERT_NE(n, 0u) << GetLastError();
    EXPECT_EQ(Trimmed(orvotest::ToUtf8(text)), c.text);
  }
  // No message past the last code: a new code needs its text.
  EXPECT_EQ(ModuleMessage(exe.get(), kLastExitCode + 1), "");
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
  ASSERT_EQ(rows.size(), kLastExitCode);
  for (const MessageCase& c : kMessages) {
    if (c.id > kLastExitCode) continue;
    EXPECT_EQ(rows[c.id], c.text) << "code " << c.id;
  }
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
  for (const std::string& line : Lines(install.err)) {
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
  const char* specific;
  DWORD eventId;
};

// One row a case, as the table reads.
// clang-format off
const FailedRunStatusCase kFailedRunStatusCases[] = {
    {"missing core", nullptr, ERROR_MOD_NOT_FOUND, "0", 100},
    {"start-up gives 0", "[Core]\r\nStartUpResult=0\r\n", ERROR_SERVICE_SPECIFIC_ERROR,
     "9 (AgentServerCoreStartUp gave 0.)", 9},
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
  EXPECT_EQ(f["win32 exit code"], std::to_string(c.win32) + " (" + SystemMessage(c.win32) + ")");
  EXPECT_EQ(f["service-specific exit code"], c.specific);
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
  // As many strings as the message with the most insertions takes (the crash report's four).
  DWORD_PTR strings[] = {reinterpret_cast<DWORD_PTR>(L"first"), reinterpret_cast<DWORD_PTR>(L"second"),
                         reinterpret_cast<DWORD_PTR>(L"third"), reinterpret_cast<DWORD_PTR>(L"fourth")};
  for (const MessageCase& c : kMessages) {
    SCOPED_TRACE(c.id);
    wchar_t text[1024] = {};
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, messages.get(), c.id, 0,
                                   text, _countof(text), reinterpret_cast<va_list*>(strings));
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

// A settings file that others may write: -install and every service start warn
// of it (standard error at -install, a trace record each time), and go on.
TEST_F(ServiceOperatorTest, InstallAndStartWarnOfASettingsFileOthersMayWrite) {
  NewInstallation("writable");
  const std::wstring ini = orvotest::JoinPath(inst_->Dir(), L"orvosrvc.ini");
  {
    PACL oldDacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(ini.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &oldDacl,
                                    nullptr, &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    UniqueLocal ownedSd(sd);
    EXPLICIT_ACCESSW everyone = {};
    everyone.grfAccessPermissions = FILE_GENERIC_WRITE;
    everyone.grfAccessMode = GRANT_ACCESS;
    everyone.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
    everyone.Trustee.ptstrName = const_cast<wchar_t*>(L"Everyone");
    PACL newDacl = nullptr;
    ASSERT_EQ(SetEntriesInAclW(1, &everyone, oldDacl, &newDacl), static_cast<DWORD>(ERROR_SUCCESS));
    UniqueLocal ownedDacl(newDacl);
    ASSERT_EQ(SetNamedSecurityInfoW(const_cast<wchar_t*>(ini.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, newDacl, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
  }
  const ProcessResult install = inst_->Run({L"-install"});
  EXPECT_EQ(install.exitCode, 0u);
  EXPECT_EQ(Lf(install.out), inst_->ServiceName() + " is Installed Successfully\n");
  const std::string err = Lf(orvotest::WithoutRefusedSettingLines(install.err));
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
  EXPECT_NE(err.find(orvotest::ToUtf8(ini) + " may be written by Everyone"), std::string::npos) << err;
  EXPECT_TRUE(HasRecord(inst_->ReadLog(), "WarnOfWritableInstallation",
                        orvotest::ToUtf8(ini) + " may be written by Everyone, not only by administrators and SYSTEM",
                        install.pid));

  ASSERT_EQ(StartAndSettle(), static_cast<DWORD>(SERVICE_RUNNING));
  ASSERT_TRUE(WaitForRecord("COrvoSvc::Run", "Before Calling WaitForSingleObject"));
  const auto records = inst_->ReadLog();
  EXPECT_TRUE(HasRecord(records, "WarnOfWritableInstallation",
                        orvotest::ToUtf8(ini) + " may be written by Everyone, not only by administrators and SYSTEM",
                        ServicePid(records)));
  ASSERT_TRUE(StopAndWait());
}

// The core's own imports come from its folder and the system folders only:
// orvodep.dll in the Windows folder (on the old search path, as the current
// directory and PATH are) is not taken.
struct CoreImportCase {
  const char* label;
  bool besideTheCore;   // else in the Windows folder only
  DWORD startExitCode;  // of -start
};

// One row a case, as the table reads.
// clang-format off
const CoreImportCase kCoreImportCases[] = {
    {"beside the core", true, 0},
    {"in the Windows folder only", false, ERROR_MOD_NOT_FOUND},
};
// clang-format on

class CoreImportTest : public ServiceOperatorTest, public ::testing::WithParamInterface<CoreImportCase> {};

INSTANTIATE_TEST_SUITE_P(Places, CoreImportTest, ::testing::ValuesIn(kCoreImportCases), orvotest::NameByLabel());

TEST_P(CoreImportTest, CoreImportsComeOnlyFromItsFolderAndTheSystem) {
  const CoreImportCase& c = GetParam();
  NewInstallation("imports");
  ASSERT_TRUE(UseFixture(*inst_, L"core-with-dep", L"orvocore.dll"));
  const std::wstring dep =
      orvotest::JoinPath(orvotest::JoinPath(orvotest::FixturesDir(), L"core-with-dep"), L"orvodep.dll");
  wchar_t windows[MAX_PATH] = {};
  ASSERT_NE(GetWindowsDirectoryW(windows, MAX_PATH), 0u);
  const std::wstring planted = orvotest::JoinPath(windows, L"orvodep.dll");
  struct Unplant {
    std::wstring path;
    ~Unplant() { DeleteFileW(path.c_str()); }
  } unplant{planted};
  if (c.besideTheCore) {
    ASSERT_TRUE(inst_->CopyIn(dep, L"orvodep.dll"));
  } else {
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
  }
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
  const std::string usage = Usage();
  const std::vector<std::vector<std::wstring>> cases = {{}, {L"install"}, {L"-bogus", L"-install"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? std::string("no argument") : orvotest::ToUtf8(args[0]));
    ASSERT_TRUE(orvotest::PrepareConsoleDispatcherFailure());
    const ProcessResult r = inst_->Run(args);
    EXPECT_EQ(r.exitCode, static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
    // The line is ended before the usage starts on a line of its own.
    EXPECT_EQ(Lf(r.out), "Service Name :: " + inst_->ServiceName() + "\n");
    EXPECT_EQ(Lf(r.err), usage);
    EXPECT_TRUE(HasRecord(inst_->ReadLog(), "CNTService::StartService", "Last:1063", r.pid));
  }
}

}  // namespace
}  // namespace servicetest
