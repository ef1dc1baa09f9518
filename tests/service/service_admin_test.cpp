// What an administrator meets beyond the plain verbs: an upgrade in place (one
// folder, one service), every failure line with its text and log, a -stop that
// another client's start overtakes.
#include <windows.h>

#include <stdio.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service_fixture.h"
#include "wine_side.h"
#include "unique_handles.h"

namespace servicetest {
namespace {

using orvotest::HasRecord;
using orvotest::Installation;
using orvotest::ProcessResult;

class ServiceAdminTest : public ServiceTest {};

std::string Lf(const std::string& text) {
  std::string result;
  for (char c : text) {
    if (c != '\r') result += c;
  }
  return result;
}

std::string SystemText(DWORD error) {
  char text[1024] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                           sizeof(text), nullptr);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ')) text[--n] = '\0';
  return text;
}

// An upgrade in place: the version edited while the old version's service is
// installed and runs. -install refuses a second service for the folder, and
// every other verb that finds the new name not installed names the old one.
TEST_F(ServiceAdminTest, AnUpgradeInPlaceNeverLeavesTwoServicesOnOneFolder) {
  NewInstallation("upgrade");
  InstallService();
  ASSERT_EQ(inst_->Run({L"-start"}).exitCode, 0u);
  const std::string oldName = inst_->ServiceName();
  const std::string oldVersion = inst_->Version();
  ASSERT_TRUE(inst_->SetVersion(oldVersion + "n"));
  inst_->AlsoRemove(W(oldName));
  const std::string newName = inst_->ServiceName();

  struct Step {
    const wchar_t* verb;
    DWORD exitCode;
  };
  const Step steps[] = {
      {L"-install", ERROR_SERVICE_EXISTS},
      {L"-start", ERROR_SERVICE_DOES_NOT_EXIST},
      {L"-stop", ERROR_SERVICE_DOES_NOT_EXIST},
      {L"-status", ERROR_SERVICE_DOES_NOT_EXIST},
      {L"-uninstall", 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(orvotest::ToUtf8(step.verb));
    const ProcessResult r = inst_->Run({step.verb});
    EXPECT_EQ(r.exitCode, step.exitCode) << r.out << r.err;
    EXPECT_NE(r.err.find("this program is installed as the service " + oldName), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("sc delete \"" + oldName + "\""), std::string::npos) << r.err;
    EXPECT_FALSE(orvotest::ServiceExists(W(newName))) << "a second service on the folder";
    const auto status = orvotest::QueryStatus(W(oldName));
    ASSERT_TRUE(status) << "the old service is gone";
    EXPECT_EQ(status->dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  }
  const ProcessResult install = inst_->Run({L"-install"});
  EXPECT_NE(install.err.find("Unable to install " + newName), std::string::npos) << install.err;
  EXPECT_TRUE(HasRecord(inst_->ReadLog(), "CNTService::ParseStandardArgs",
                        "This program is installed under another service name", install.pid));

  // Removed with the old settings, the new version installs.
  ASSERT_TRUE(inst_->SetVersion(oldVersion));
  EXPECT_EQ(inst_->Run({L"-stop"}).exitCode, 0u);
  EXPECT_EQ(inst_->Run({L"-uninstall"}).exitCode, 0u);
  EXPECT_TRUE(WaitForGone(W(oldName)));
  ASSERT_TRUE(inst_->SetVersion(oldVersion + "n"));
  const ProcessResult again = inst_->Run({L"-install"});
  EXPECT_EQ(again.exitCode, 0u) << again.err;
  EXPECT_EQ(again.err.find("this program is installed as"), std::string::npos) << again.err;
  EXPECT_EQ(inst_->Run({L"-uninstall"}).exitCode, 0u);
}

// Another folder's service is never taken for this program's.
TEST_F(ServiceAdminTest, AnotherFoldersServiceIsNotThisProgramElsewhere) {
  NewInstallation("elsefirst");
  InstallService();
  Installation second(orvotest::UniqueLabel("elsesecond"));
  ASSERT_TRUE(second.Ok()) << second.Error();
  const ProcessResult r = second.Run({L"-install"});
  EXPECT_EQ(r.exitCode, 0u) << r.err;
  EXPECT_EQ(r.err.find("this program is installed as"), std::string::npos) << r.err;
  EXPECT_EQ(second.Run({L"-uninstall"}).exitCode, 0u);
}

// A failed -install or -uninstall says what failed on standard error: its own
// words, the system's text, the trace log.
TEST_F(ServiceAdminTest, InstallFailureLineCarriesTheSystemTextAndTheLog) {
  NewInstallation("dupname");
  // Another service already has this name as its display name: 1078.
  const std::wstring holder = W(orvotest::UniqueLabel("holder"));
  {
    UniqueScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    ASSERT_TRUE(scm) << GetLastError();
    UniqueScHandle created(CreateServiceW(scm.get(), holder.c_str(), ServiceName().c_str(), SERVICE_QUERY_CONFIG,
                                          SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                          L"C:\\windows\\system32\\notepad.exe", nullptr, nullptr, nullptr, nullptr,
                                          nullptr));
    ASSERT_TRUE(created) << GetLastError();
  }
  inst_->AlsoRemove(holder);
  const ProcessResult r = inst_->Run({L"-install"});
  if (r.exitCode == 0) {
    (void)inst_->Run({L"-uninstall"});
    GTEST_SKIP() << "this SCM takes a display name that another service has";
  }
  EXPECT_EQ(r.exitCode, static_cast<DWORD>(ERROR_DUPLICATE_SERVICE_NAME));
  EXPECT_EQ(r.out, "");
  const std::string err = Lf(r.err);
  EXPECT_EQ(err.rfind("Unable to install " + inst_->ServiceName() + ". (Error 1078) " +
                          SystemText(ERROR_DUPLICATE_SERVICE_NAME) + " Trace log: ",
                      0),
            0u)
      << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
}

// A core that cannot be used is named with what is wrong with it, and a
// start-up that crashed says so, with the exception and the module.
struct CoreLineCase {
  const char* label;
  const wchar_t* fixture;  // the core's fixture folder; null: the core is a folder
  const char* fixtureIni;
  DWORD exitCode;
  const char* says;
};

const CoreLineCase kCoreLineCases[] = {
    {"no start-up export", L"core-no-startup", nullptr, ERROR_PROC_NOT_FOUND,
     "does not export AgentServerCoreStartUp."},
    {"no clean-up export", L"core-no-cleanup", nullptr, ERROR_PROC_NOT_FOUND,
     "does not export AgentServerCoreCleanUp."},
    {"a folder", nullptr, nullptr, ERROR_ACCESS_DENIED, "orvocore.dll is a folder, not a DLL."},
    {"a crash in start-up", L"core-scripted", "[Core]\r\nCrash=StartUp\r\n", ERROR_PROCESS_ABORTED,
     "The service's process crashed: unhandled exception 0xC0000005 in orvocore.dll."},
};

class CoreLineTest : public ServiceAdminTest, public ::testing::WithParamInterface<CoreLineCase> {
 protected:
  // The service's process wrote its crash record ("... the process ends") and
  // is still there.
  bool CrashedProcessStillThere() {
    const auto status = orvotest::QueryStatus(ServiceName());
    if (!status || status->dwProcessId == 0) return false;
    bool recorded = false;
    for (const orvotest::LogRecord& record : orvotest::FindRecords(inst_->ReadLog(), "ReportCrash")) {
      if (record.pid == status->dwProcessId && record.text.find("the process ends") != std::string::npos) {
        recorded = true;
      }
    }
    UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, status->dwProcessId));
    return recorded && process && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
  }
};

INSTANTIATE_TEST_SUITE_P(Core, CoreLineTest, ::testing::ValuesIn(kCoreLineCases), orvotest::NameByLabel());

TEST_P(CoreLineTest, StartSaysWhatIsWrongWithTheCore) {
  const CoreLineCase& c = GetParam();
  NewInstallation("coreline");
  if (c.fixture != nullptr) {
    ASSERT_TRUE(UseFixture(*inst_, c.fixture, L"orvocore.dll"));
  } else {
    const std::wstring core = inst_->Dir() + L"\\orvocore.dll";
    ASSERT_TRUE(DeleteFileW(core.c_str())) << GetLastError();
    ASSERT_TRUE(CreateDirectoryW(core.c_str(), nullptr)) << GetLastError();
  }
  if (c.fixtureIni != nullptr) {
    ASSERT_TRUE(inst_->WriteFile(L"fixture.ini", c.fixtureIni));
  }
  InstallService();
  const ProcessResult start = inst_->Run({L"-start"});
  if (c.exitCode == ERROR_PROCESS_ABORTED && start.exitCode == ERROR_SERVICE_REQUEST_TIMEOUT &&
      orvotest::RunningUnderWine() && CrashedProcessStillThere()) {
    // The product recorded the crash and ended its process; Wine's 64-bit
    // loader now and then leaves such a process unended under load, and the
    // SCM shows it starting until it is gone.
    (void)inst_->Run({L"-stop"});
    GTEST_SKIP() << "Wine did not end the crashed service's process after its crash record (" << start.err << ")";
  }
  EXPECT_EQ(start.exitCode, c.exitCode) << start.err;
  const std::string err = Lf(start.err);
  EXPECT_EQ(err.rfind("Unable to start " + inst_->ServiceName() + ". (Error " + std::to_string(c.exitCode) + ": ", 0),
            0u)
      << err;
  EXPECT_NE(err.find(c.says), std::string::npos) << err;
  EXPECT_NE(err.find(" Trace log: "), std::string::npos) << err;
  // The run's own 5 is no matter of the console's rights.
  EXPECT_EQ(err.find("elevated"), std::string::npos) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
  (void)inst_->Run({L"-stop"});
}

// The exit event signalled while the core starts ends the run as a STOP in
// start-up does: RUNNING is never reported, and -start says the start was
// called off (1223).
TEST_F(ServiceAdminTest, ExitEventInStartUpEndsTheRunBeforeRunning) {
  NewInstallation("exitstart");
  ASSERT_TRUE(UseFixture(*inst_, L"core-scripted", L"orvocore.dll"));
  ASSERT_TRUE(inst_->WriteFile(L"fixture.ini", "[Core]\r\nStartUpDelayMs=1000\r\n"));
  InstallService();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    UniqueHandle peer(CreateEventA(nullptr, TRUE, FALSE, inst_->EventName("OrvoSrvcExitFromOuterModuleEvent").c_str()));
    ASSERT_TRUE(peer);
    ProcessResult start;
    std::thread starter([&] { start = inst_->Run({L"-start"}); });
    const bool starting = WaitForRecordCount("COrvoSvc::Run", "Before calling AgentServerCoreStartUp", round + 1);
    if (starting) {
      EXPECT_TRUE(SetEvent(peer.get()));
    }
    starter.join();
    ASSERT_TRUE(starting);
    EXPECT_EQ(start.exitCode, static_cast<DWORD>(ERROR_CANCELLED)) << start.err;
    EXPECT_NE(start.err.find("(Error 1223: "), std::string::npos) << start.err;
    SERVICE_STATUS_PROCESS stopped = {};
    ASSERT_TRUE(WaitStopped(&stopped));
    EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
    ASSERT_TRUE(WaitForRecordCount("COrvoSvc::Run", "Exit", round + 1));
    if (HasFailure()) return;
  }
}

// A word that is no verb is said to be none at once, on standard error, before
// the dispatcher is tried; the exit code stays the dispatcher's 1063, and the
// usage follows.
TEST_F(ServiceAdminTest, AWordThatIsNoVerbIsSaidToBeNone) {
  NewInstallation("noverb");
  for (const wchar_t* word : {L"-instal", L"install", L"--install", L"/start"}) {
    SCOPED_TRACE(orvotest::ToUtf8(word));
    ASSERT_TRUE(orvotest::PrepareConsoleDispatcherFailure());
    const ProcessResult r = inst_->Run({word});
    EXPECT_EQ(r.exitCode, static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
    const std::string err = Lf(r.err);
    EXPECT_EQ(err.substr(0, err.find('\n') + 1),
              "`" + orvotest::ToUtf8(word) + "` is not a verb; `orvosrvc -help` lists them\n")
        << err;
    EXPECT_NE(err.find("Usage: orvosrvc <verb>"), std::string::npos) << err;
  }
  ASSERT_TRUE(orvotest::PrepareConsoleDispatcherFailure());
  const ProcessResult none = inst_->Run({});
  EXPECT_EQ(none.exitCode, static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
  EXPECT_EQ(none.err.find("is not a verb"), std::string::npos) << none.err;
}

// A copy of the program under another name tells the operator to run that
// name, as it was started, in any letter case of ".exe".
TEST_F(ServiceAdminTest, ACopyUnderAnotherNameNamesItselfInWhatItSaysToRun) {
  NewInstallation("renamed");
  ASSERT_TRUE(inst_->CopyIn(inst_->Exe(), L"agentsrv.EXE")) << inst_->Error();
  const ProcessResult help = inst_->Run({L"-help"}, L"agentsrv.EXE");
  EXPECT_EQ(help.exitCode, 0u) << help.err;
  EXPECT_EQ(Lf(help.out).rfind("Usage: agentsrv <verb>   (verbs in any letter case)\n", 0), 0u) << help.out;
  ASSERT_TRUE(orvotest::PrepareConsoleDispatcherFailure());
  const ProcessResult word = inst_->Run({L"-instal"}, L"agentsrv.EXE");
  const std::string err = Lf(word.err);
  EXPECT_EQ(err.substr(0, err.find('\n') + 1), "`-instal` is not a verb; `agentsrv -help` lists them\n") << err;
  EXPECT_NE(err.find("Usage: agentsrv <verb>"), std::string::npos) << err;
}

// Starts the installation's program with one argument in a process group of
// its own, standard error to a pipe; null when it could not be started.
struct GroupProcess {
  UniqueHandle process;
  UniqueHandle errRead;
  DWORD pid = 0;
};

bool StartInOwnGroup(const Installation& inst, const std::wstring& arg, GroupProcess* started) {
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  HANDLE errRead = nullptr;
  HANDLE errWrite = nullptr;
  if (!CreatePipe(&errRead, &errWrite, &inherit, 1 << 16)) return false;
  started->errRead.reset(errRead);
  UniqueHandle errWriteOwner(errWrite);
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  UniqueHandle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr));
  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul.get();
  si.hStdOutput = nul.get();
  si.hStdError = errWrite;
  std::wstring command = L"\"" + inst.Exe() + L"\" " + arg;
  PROCESS_INFORMATION pi = {};
  if (!orvotest::CreateProcessRetrying(nullptr, &command[0], TRUE, CREATE_NEW_PROCESS_GROUP, &si, &pi)) {
    return false;
  }
  CloseHandle(pi.hThread);
  started->process.reset(pi.hProcess);
  started->pid = pi.dwProcessId;
  return true;
}

BOOL WINAPI TakeConsoleEvent(DWORD /*event*/) { return TRUE; }

std::string ReadAll(HANDLE pipe) {
  std::string text;
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(pipe, buffer, sizeof(buffer), &n, nullptr) && n > 0) text.append(buffer, n);
  return text;
}

// Ctrl-Break while -start waits: one line with the service's state then, the
// exit code of an interrupted console program, and the service left starting.
TEST_F(ServiceAdminTest, AnInterruptedWaitSaysTheStateAndLeavesTheService) {
  NewInstallation("interrupt");
  ASSERT_TRUE(UseFixture(*inst_, L"core-scripted", L"orvocore.dll"));
  ASSERT_TRUE(inst_->WriteFile(L"fixture.ini", "[Core]\r\nStartUpDelayMs=4000\r\n"));
  InstallService();
  // The event goes through a console the verb shares: a test run without one
  // makes one (its standard handles stay as they are).
  if (GetConsoleWindow() == nullptr) {
    FreeConsole();
    (void)AllocConsole();
  }
  GroupProcess start;
  ASSERT_TRUE(StartInOwnGroup(*inst_, L"-start", &start)) << GetLastError();
  ASSERT_TRUE(WaitForRecord("COrvoSvc::Run", "Before calling AgentServerCoreStartUp"));
  // To its process group; where the console takes no group, to every process
  // of the console, this one taking its own as handled.
  SetConsoleCtrlHandler(TakeConsoleEvent, TRUE);
  if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, start.pid) && !GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) {
    const DWORD error = GetLastError();
    WaitForSingleObject(start.process.get(), kStateWaitMs);
    ASSERT_TRUE(StopAndWait());
    GTEST_SKIP() << "this system sends no console event to the verb (error " << error
                 << "; Wine 8 run without a terminal has no console that takes one)";
  }
  ASSERT_EQ(WaitForSingleObject(start.process.get(), kStateWaitMs), WAIT_OBJECT_0);
  const auto status = orvotest::QueryStatus(ServiceName());
  DWORD exitCode = 0;
  ASSERT_TRUE(GetExitCodeProcess(start.process.get(), &exitCode));
  const std::string err = Lf(ReadAll(start.errRead.get()));
  EXPECT_EQ(exitCode, 0xC000013Au) << err;
  EXPECT_EQ(err.rfind("Interrupted: no longer waiting to start " + inst_->ServiceName() +
                          ", which is START_PENDING now and is left so.",
                      0),
            0u)
      << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
  ASSERT_TRUE(status);
  EXPECT_EQ(status->dwCurrentState, static_cast<DWORD>(SERVICE_START_PENDING)) << "left as it was";
  EXPECT_TRUE(orvotest::WaitForState(ServiceName(), SERVICE_RUNNING, kStateWaitMs));
  ASSERT_TRUE(StopAndWait());
}

// The Unix path of a path on Wine's Z: drive; empty for any other.
std::string UnixPath(const std::wstring& path) {
  std::wstring rest = path;
  for (const std::wstring lead : {L"\\??\\Z:", L"Z:", L"z:"}) {
    if (rest.rfind(lead, 0) == 0) {
      rest = rest.substr(lead.size());
      for (wchar_t& c : rest) {
        if (c == L'\\') c = L'/';
      }
      return orvotest::ToUtf8(rest);
    }
  }
  return std::string();
}

// Ctrl-C typed on the terminal of a -start that waits: one line with the
// service's state then, the exit code of an interrupted console program (its
// low byte, through script(1)), and the service left starting. Under Wine the
// verb gets a terminal from script(1), and a Ctrl-C typed there reaches it as
// Windows' console event; the shell that types it waits for the file "go".
// script(1) runs the verb through $SHELL, here sh, which execs it: a shell
// that waited for it would die of the same SIGINT and give 130. The shell
// gives up on "go" after a minute, so a verb that never starts hangs nothing.
TEST_F(ServiceAdminTest, ACtrlCOnTheTerminalOfAWaitSaysTheStateAndLeavesTheService) {
  NewInstallation("ctrlc");
  wchar_t loader[MAX_PATH] = {};
  wchar_t config[MAX_PATH] = {};
  const std::string dir = UnixPath(inst_->Dir());
  if (GetEnvironmentVariableW(L"WINELOADER", loader, MAX_PATH) == 0 ||
      GetEnvironmentVariableW(L"WINECONFIGDIR", config, MAX_PATH) == 0 || dir.empty() || UnixPath(config).empty() ||
      GetFileAttributesW(L"Z:\\usr\\bin\\script") == INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "not Wine with script(1): no terminal to type Ctrl-C on";
  }
  ASSERT_TRUE(UseFixture(*inst_, L"core-scripted", L"orvocore.dll"));
  ASSERT_TRUE(inst_->WriteFile(L"fixture.ini", "[Core]\r\nStartUpDelayMs=8000\r\n"));
  InstallService();
  // The verb's end is seen 2 s after the Ctrl-C at most, while the core still
  // starts.
  const std::string shell =
      "#!/bin/sh\n"
      "cd '" +
      dir +
      "'\n"
      "(n=0; while [ ! -e go ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n+1)); done; printf '\\003'; sleep 2) |"
      " SHELL=/bin/sh /usr/bin/script -qefc \""
      "exec /usr/bin/env WINEPREFIX='" +
      UnixPath(config) + "' WINEDEBUG=-all '" + orvotest::ToUtf8(loader) + "' '" + orvotest::ToUtf8(inst_->Exe()) +
      "' -start\" /dev/null > terminal.txt 2>&1\n"
      "echo $? > rc.txt\n";
  ASSERT_TRUE(inst_->WriteFile(L"ctrlc.sh", shell));
  std::wstring line = L"Z:\\bin\\sh " + W(dir) + L"/ctrlc.sh";
  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi = {};
  ASSERT_TRUE(orvotest::CreateProcessRetrying(nullptr, &line[0], FALSE, 0, &si, &pi))
      << GetLastError();
  UniqueHandle process(pi.hProcess);
  CloseHandle(pi.hThread);
  ASSERT_TRUE(WaitForRecord("COrvoSvc::Run", "Before calling AgentServerCoreStartUp"));
  Sleep(300);  // the verb is in its wait
  ASSERT_TRUE(inst_->WriteFile(L"go", ""));
  const std::wstring rcFile = inst_->Dir() + L"\\rc.txt";
  const bool ended = orvotest::PollUntil([&] { return !orvotest::ReadFileBytes(rcFile).empty(); }, kStateWaitMs);
  const auto status = orvotest::QueryStatus(ServiceName());
  // The terminal wraps the line at its width: read it without line ends.
  std::string out;
  for (char c : orvotest::ReadFileBytes(inst_->Dir() + L"\\terminal.txt")) {
    if (c != '\r' && c != '\n') out += c;
  }
  ASSERT_TRUE(ended) << out;
  EXPECT_EQ(atoi(orvotest::ReadFileBytes(rcFile).c_str()), static_cast<int>(0xC000013Au & 0xFFu)) << out;
  EXPECT_NE(out.find("Interrupted: no longer waiting to start " + inst_->ServiceName() + ", which is"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" START_PENDING now and is left so. (Exit code 0xC000013A)"), std::string::npos) << out;
  ASSERT_TRUE(status);
  EXPECT_EQ(status->dwCurrentState, static_cast<DWORD>(SERVICE_START_PENDING)) << "left as it was";
  EXPECT_TRUE(orvotest::WaitForState(ServiceName(), SERVICE_RUNNING, kStateWaitMs));
  ASSERT_TRUE(StopAndWait());
}

// -status of another folder's service under the same name: the log it names
// is labelled as this installation's, not the service's.
TEST_F(ServiceAdminTest, StatusOfAnotherFoldersServiceLabelsTheLogAsThisInstallations) {
  NewInstallation("logfirst");
  InstallService();
  Installation second(orvotest::UniqueLabel("logsecond"));
  ASSERT_TRUE(second.Ok()) << second.Error();
  ASSERT_TRUE(second.SetVersion(inst_->Version()));
  const ProcessResult other = second.Run({L"-status"});
  const std::string out = Lf(other.out);
  EXPECT_EQ(out.find("\nlog file: "), std::string::npos) << out;
  const std::string label = "\nthis installation's log file: ";
  const size_t at = out.find(label);
  ASSERT_NE(at, std::string::npos) << out;
  const std::string shown = out.substr(at + label.size(), out.find('\n', at + 1) - at - label.size());
  EXPECT_EQ(_stricmp(shown.c_str(), orvotest::ToUtf8(second.LogPath()).c_str()), 0) << shown;
  // Its own service's -status names the log as the service's.
  const std::string own = Lf(inst_->Run({L"-status"}).out);
  EXPECT_NE(own.find("\nlog file: "), std::string::npos) << own;
}

// ---- What docs/OPERATING.md says, as an operator meets it ------------------

std::optional<DWORD> ScmPreshutdownTimeout(const std::wstring& name) {
  UniqueScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  UniqueScHandle service(scm ? OpenServiceW(scm.get(), name.c_str(), SERVICE_QUERY_CONFIG) : nullptr);
  SERVICE_PRESHUTDOWN_INFO info = {};
  DWORD needed = 0;
  if (!service || !QueryServiceConfig2W(service.get(), SERVICE_CONFIG_PRESHUTDOWN_INFO, reinterpret_cast<BYTE*>(&info),
                                        sizeof(info), &needed)) {
    return std::nullopt;
  }
  return info.dwPreshutdownTimeout;
}

// The preshutdown timeout (and so the clean-up bound each start reads from
// the SCM) changes through ChangeServiceConfig2 (sc); the registry value is
// not seen by the running SCM.
TEST_F(ServiceAdminTest, ThePreshutdownTimeoutChangesThroughTheScmNotTheRegistry) {
  NewInstallation("preshut");
  InstallService();
  ASSERT_EQ(ScmPreshutdownTimeout(ServiceName()), std::optional<DWORD>(60000));
  const std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\" + ServiceName();
  UniqueHKey hKey;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_SET_VALUE, hKey.put()), ERROR_SUCCESS);
  const DWORD registryMs = 120000;
  ASSERT_EQ(RegSetValueExW(hKey.get(), L"PreshutdownTimeout", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&registryMs),
                           sizeof(registryMs)),
            ERROR_SUCCESS);
  EXPECT_EQ(ScmPreshutdownTimeout(ServiceName()), std::optional<DWORD>(60000)) << "the registry route";
  {
    UniqueScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    UniqueScHandle service(scm ? OpenServiceW(scm.get(), ServiceName().c_str(), SERVICE_CHANGE_CONFIG) : nullptr);
    ASSERT_TRUE(service);
    SERVICE_PRESHUTDOWN_INFO info = {90000};
    ASSERT_TRUE(ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_PRESHUTDOWN_INFO, &info)) << GetLastError();
  }
  EXPECT_EQ(ScmPreshutdownTimeout(ServiceName()), std::optional<DWORD>(90000)) << "the SCM's route";
}

// A root directory set without its separator is completed by the settings
// library: the core loads from it.
TEST_F(ServiceAdminTest, ARootDirectoryWithoutItsSeparatorIsCompletedAndLoads) {
  NewInstallation("rootsep");
  std::wstring dir = inst_->Dir();
  while (!dir.empty() && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  // Appended, as NewInstallation appends its settings: the installation's
  // folder is known only now.
  const std::string ini = orvotest::ReadFileBytes(inst_->Dir() + L"\\orvosrvc.ini");
  ASSERT_FALSE(ini.empty());
  ASSERT_TRUE(inst_->WriteFile(L"orvosrvc.ini", ini + "\r\n[Paths]\r\nRootDir=" + orvotest::ToUtf8(dir) + "\r\n"));
  InstallService();
  const ProcessResult start = inst_->Run({L"-start"});
  EXPECT_EQ(start.exitCode, 0u) << start.err;
  EXPECT_TRUE(HasRecord(inst_->ReadLog(), "COrvoSvc::Run", "After calling AgentServerCoreStartUp"));
  ASSERT_TRUE(StopAndWait());
}

// 16 -stop beside 16 -start: a -stop whose run another client starts again
// before it is seen STOPPED answers 0 (it stopped) or 1223 (overtaken), never
// "request timeout" within a fraction of its wait.
TEST_F(ServiceAdminTest, StopOvertakenByARestartSaysSo) {
  NewInstallation("stoprace");
  ASSERT_TRUE(UseFixture(*inst_, L"core-scripted", L"orvocore.dll"));
  // A start and a clean-up that take a moment, so that starts and stops meet.
  ASSERT_TRUE(inst_->WriteFile(L"fixture.ini", "[Core]\r\nStartUpDelayMs=150\r\nCleanUpDelayMs=150\r\n"));
  InstallService();
  ASSERT_EQ(inst_->Run({L"-start"}).exitCode, 0u);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<ProcessResult> results(32);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
      threads.emplace_back(
          [&, i] { results[i] = inst_->Run({i % 2 == 0 ? L"-stop" : L"-start"}, L"orvosrvc.exe", 120000); });
    }
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < results.size(); i += 2) {
      const ProcessResult& stop = results[i];
      EXPECT_TRUE(stop.exitCode == 0 || stop.exitCode == ERROR_CANCELLED) << stop.exitCode << " " << stop.err;
      if (stop.exitCode == ERROR_CANCELLED) {
        EXPECT_NE(stop.err.find("(Error 1223: "), std::string::npos) << stop.err;
      }
    }
    if (HasFailure()) break;
  }
  (void)inst_->Run({L"-stop"});
  ASSERT_TRUE(WaitStopped());
}

}  // namespace
}  // namespace servicetest
