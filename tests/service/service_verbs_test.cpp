// orvosrvc.exe from a console: the verbs, their lines and exit codes, and the
// process entry's other ways (no name, no verb).
#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service_fixture.h"
#include "unique_handles.h"

namespace servicetest {
namespace {

using orvotest::FindRecords;
using orvotest::HasRecord;
using orvotest::ProcessResult;

class ServiceVerbsTest : public ServiceTest {};

// One verb run and what it must give: full 32-bit exit code, standard output
// exactly, and the state the service is left in.
struct VerbStep {
  const wchar_t* verb;
  DWORD exitCode;
  const char* out;    // %s = the service name
  bool errLine;       // one line on standard error, naming the service and the code
  DWORD stateAfter;   // 0: not installed
};

// Standard output is in text mode: each "\n" reaches the pipe as "\r\n".
std::string Lf(const std::string& text) {
  std::string result;
  for (char c : text) {
    if (c != '\r') result += c;
  }
  return result;
}

std::string Expand(const char* pattern, const std::string& name) {
  std::string text(pattern);
  const size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, name);
  return text;
}

TEST_F(ServiceVerbsTest, VerbsReportTheirOutcomeAsExitCodes) {
  NewInstallation("verbs");
  const VerbStep steps[] = {
      // Nothing installed yet.
      {L"-stop", ERROR_SERVICE_DOES_NOT_EXIST, "", true, 0},
      {L"-start", ERROR_SERVICE_DOES_NOT_EXIST, "", true, 0},
      {L"-uninstall", 0, "%s is not installed\n", false, 0},
      // Installed; any letter case; already so counts as done.
      {L"-install", 0, "%s is Installed Successfully\n", false, SERVICE_STOPPED},
      {L"-INSTALL", 0, "%s is already installed\n", false, SERVICE_STOPPED},
      {L"-stop", 0, "", false, SERVICE_STOPPED},
      {L"-Start", 0, "", false, SERVICE_RUNNING},
      {L"-start", 0, "", false, SERVICE_RUNNING},
      {L"-STOP", 0, "", false, SERVICE_STOPPED},
      {L"-uninstall", 0, "", false, 0},
      {L"-Uninstall", 0, "%s is not installed\n", false, 0},
  };
  for (const VerbStep& step : steps) {
    SCOPED_TRACE(orvotest::ToUtf8(step.verb));
    const ProcessResult result = inst_->Run({step.verb, L"ignored", L"-install"});
    EXPECT_EQ(result.exitCode, step.exitCode);
    EXPECT_EQ(Lf(result.out), Expand(step.out, inst_->ServiceName()));
    if (step.errLine) {
      EXPECT_NE(result.err.find(inst_->ServiceName()), std::string::npos) << result.err;
      EXPECT_NE(result.err.find(std::to_string(step.exitCode)), std::string::npos) << result.err;
      EXPECT_EQ(Lf(result.err).find('\n'), Lf(result.err).size() - 1) << "one line: " << result.err;
    } else {
      EXPECT_EQ(orvotest::WithoutRefusedSettingLines(result.err), "");
    }
    if (step.stateAfter == 0) {
      EXPECT_TRUE(WaitForGone(ServiceName()));
    } else {
      const auto status = orvotest::QueryStatus(ServiceName());
      ASSERT_TRUE(status);
      EXPECT_EQ(status->dwCurrentState, step.stateAfter);
    }
    if (HasFailure()) return;
  }
}

// The registration as the SCM holds it, and the event-log source.
TEST_F(ServiceVerbsTest, InstallRegistersTheServiceAndItsEventSource) {
  NewInstallation("reg");
  InstallService();
  const auto config = orvotest::QueryConfig(ServiceName());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->serviceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS));
  EXPECT_EQ(config->startType, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(config->errorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
  EXPECT_EQ(config->displayName, ServiceName());
  EXPECT_EQ(config->account, L"LocalSystem");
  // The build tree's path has no space: registered bare.
  EXPECT_EQ(config->binaryPath, inst_->Exe());

  const std::wstring key = orvotest::EventLogKey(ServiceName());
  DWORD type = 0;
  const auto file = orvotest::ReadRegString(HKEY_LOCAL_MACHINE, key, L"EventMessageFile", &type);
  ASSERT_TRUE(file);
  EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
  EXPECT_EQ(*file, config->binaryPath);
  EXPECT_EQ(orvotest::ReadRegDword(HKEY_LOCAL_MACHINE, key, L"TypesSupported"), std::optional<DWORD>(7));

  // Removal leaves the event-log source in place.
  EXPECT_EQ(inst_->Run({L"-uninstall"}).exitCode, 0u);
  EXPECT_TRUE(WaitForGone(ServiceName()));
  EXPECT_TRUE(orvotest::RegKeyExists(HKEY_LOCAL_MACHINE, key));
}

// The registered program is gone: the SCM's own error is the verb's exit code.
TEST_F(ServiceVerbsTest, StartOfAServiceWhoseProgramIsGoneGivesTheSCMError) {
  NewInstallation("gone");
  ASSERT_TRUE(inst_->CopyIn(inst_->Exe(), L"orvosrvc-old.exe"));
  const ProcessResult install = inst_->Run({L"-install"}, L"orvosrvc-old.exe");
  ASSERT_EQ(install.exitCode, 0u) << install.out;
  ASSERT_TRUE(DeleteFileW(inst_->Exe(L"orvosrvc-old.exe").c_str()));

  const ProcessResult start = inst_->Run({L"-start"});
  EXPECT_EQ(start.exitCode, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(start.out, "");
  EXPECT_NE(start.err.find(inst_->ServiceName()), std::string::npos) << start.err;
}

// The service stops again while -start waits: its own exit code is the verb's.
TEST_F(ServiceVerbsTest, StartOfAServiceThatFailsGivesItsExitCode) {
  NewInstallation("nocore");
  ASSERT_TRUE(DeleteFileW(orvotest::JoinPath(inst_->Dir(), L"orvocore.dll").c_str()));
  InstallService();
  const ProcessResult start = inst_->Run({L"-start"});
  // The service may be seen RUNNING for a moment before it fails: then the
  // start did reach its state, and -start rightly gives 0.
  if (start.exitCode != 0) {
    EXPECT_EQ(start.exitCode, static_cast<DWORD>(ERROR_MOD_NOT_FOUND)) << start.err;
    EXPECT_NE(start.err.find("126"), std::string::npos) << start.err;
  }
  SERVICE_STATUS_PROCESS stopped = {};
  ASSERT_TRUE(WaitStopped(&stopped));
  EXPECT_EQ(stopped.dwWin32ExitCode, static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

// The service process's own exit code is its dwWin32ExitCode, read whole.
TEST_F(ServiceVerbsTest, ServiceProcessExitCodes) {
  struct Case {
    const char* name;
    const char* fixtureIni;  // the recording core, told how to fail
    DWORD exitCode;
  };
  const Case cases[] = {
      {"normal run", "[Core]\r\nStartUpDelayMs=500\r\n", 0},
      {"start-up gives 0", "[Core]\r\nStartUpDelayMs=500\r\nStartUpResult=0\r\n", ERROR_SERVICE_SPECIFIC_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewInstallation("exitcode");
    ASSERT_TRUE(UseFixture(*inst_, L"core-scripted", L"orvocore.dll"));
    ASSERT_TRUE(inst_->WriteFile(L"fixture.ini", c.fixtureIni));
    InstallService();
    ASSERT_EQ(orvotest::StartServiceRetrying(ServiceName()), 0u);
    // The core's start-up takes its time, so the process is there to be opened.
    const auto status = orvotest::QueryStatus(ServiceName());
    ASSERT_TRUE(status);
    UniqueHandle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, status->dwProcessId));
    ASSERT_TRUE(process) << GetLastError();
    if (c.exitCode == 0) {
      ASSERT_TRUE(WaitForRecord("COrvoSvc::Run", "Before Calling WaitForSingleObject"));
      ASSERT_TRUE(StopAndWait());
    }
    ASSERT_EQ(WaitForSingleObject(process.get(), kStateWaitMs), WAIT_OBJECT_0);
    DWORD exitCode = 0xDEADBEEF;
    ASSERT_TRUE(GetExitCodeProcess(process.get(), &exitCode));
    EXPECT_EQ(exitCode, c.exitCode);
  }
}

// ---- The process entry's other ways ----------------------------------------

// No versioned service name: exit 0, nothing built, nothing printed.
TEST_F(ServiceVerbsTest, NoServiceNameEndsAtOnce) {
  NewInstallation("noname");
  ASSERT_TRUE(UseFixture(*inst_, L"pradel-scripted", L"pradel.dll"));
  ASSERT_TRUE(inst_->WriteFile(L"fixture.ini", "[Pradel]\r\nFail=Agent Server\r\n"));
  const ProcessResult result = inst_->Run({L"-install"});
  EXPECT_EQ(result.exitCode, 0u);
  EXPECT_EQ(result.out, "");
  EXPECT_FALSE(orvotest::ServiceExists(ServiceName()));

  const auto records = inst_->ReadLog();
  std::vector<std::string> texts;
  for (const auto& record : records) {
    if (record.module == "orvosrvc.exe") texts.push_back(record.function + ": " + record.text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"main: Entry", "main: GetRegKeyNameByVersion Failed"}));
  const auto failed = FindRecords(records, "main", "GetRegKeyNameByVersion Failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, "ERROR");
}

// Log options that cannot be set cost one record and change nothing else.
TEST_F(ServiceVerbsTest, FailedLogOptionsAreTracedAndPassedOver) {
  NewInstallation("logopt");
  ASSERT_TRUE(UseFixture(*inst_, L"orvomisc-scripted", L"orvomisc.dll"));
  ASSERT_TRUE(inst_->WriteFile(L"fixture.ini", "[Misc]\r\nFailLogOptions=1\r\n"));
  const ProcessResult result = inst_->Run({L"-uninstall"});
  EXPECT_EQ(result.exitCode, 0u);
  EXPECT_EQ(Lf(result.out), inst_->ServiceName() + " is not installed\n");
  const auto records = inst_->ReadLog();
  const auto failed = FindRecords(records, "main", "SetAdmnConAdmnSrvLogOptions Failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, "TRACE");
}

// A verb run's records, in order, and no dispatcher.
TEST_F(ServiceVerbsTest, VerbRunRecordsInOrder) {
  NewInstallation("order");
  const ProcessResult result = inst_->Run({L"-INSTALL"});
  ASSERT_EQ(result.exitCode, 0u);
  const auto records = inst_->ReadLog();
  EXPECT_TRUE(orvotest::RecordsInOrder(records,
                                       {{"main", "Entry"},
                                        {"main", "Before Creating COrvoSvc Object"},
                                        {"CNTService::CNTService", "Entry"},
                                        {"CNTService::CNTService", "Exit"},
                                        {"COrvoSvc::COrvoSvc", "Entry"},
                                        {"COrvoSvc::COrvoSvc", "Exit"},
                                        {"main", "After Creating COrvoSvc Object"},
                                        {"main", "Before Calling asServiceObj.ParseStandardArgs"},
                                        {"CNTService::ParseStandardArgs", "Service Not found hence installing service....."},
                                        {"CNTService::ParseStandardArgs", "Service installed successfully"},
                                        {"main", "After Calling asServiceObj.ParseStandardArgs"},
                                        {"main", "Exit"},
                                        {"COrvoSvc::~COrvoSvc", "Entry"},
                                        {"COrvoSvc::~COrvoSvc", "Exit"},
                                        {"CNTService::~CNTService", "Entry"},
                                        {"CNTService::~CNTService", "Exit"}}));
  EXPECT_FALSE(HasRecord(records, "main", "asServiceObj.ParseStandardArgs Failed"));
  EXPECT_FALSE(HasRecord(records, "CNTService::StartService", "Entry"));
}

// Run from a console with no verb: the dispatcher connection fails and the
// process ends with its error, 1063 (the usage it prints is checked with -help).
TEST_F(ServiceVerbsTest, NoVerbFromAConsoleTriesTheDispatcherAndFails) {
  NewInstallation("console");
  struct Case {
    std::vector<std::wstring> args;
  };
  const Case cases[] = {{{}}, {{L"install"}}};
  for (const Case& c : cases) {
    ASSERT_TRUE(orvotest::PrepareConsoleDispatcherFailure());
    const ProcessResult result = inst_->Run(c.args);
    EXPECT_EQ(result.exitCode, static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
    EXPECT_EQ(result.out, "Service Name :: " + inst_->ServiceName());
  }
  const auto records = inst_->ReadLog();
  const auto failed = FindRecords(records, "CNTService::StartService", "StartServiceCtrlDispatcher Failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].level, "TRACE");
  const auto last = FindRecords(records, "CNTService::StartService", "Last:1063");
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0].level, "TRACE");
  EXPECT_EQ(FindRecords(records, "main", "asServiceObj.ParseStandardArgs Failed").size(), 2u);
  EXPECT_EQ(FindRecords(records, "CNTService::ParseStandardArgs", "No Arguments hence returning").size(), 1u);
}

}  // namespace
}  // namespace servicetest
