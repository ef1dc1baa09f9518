// orvosrvc.exe from a console: the verbs, their lines and exit codes, and the
// process entry's other ways (no name, no verb).
#include <windows.h>

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>
#include <wctype.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service_fixture.h"
#include "unique_handles.h"

namespace servicetest {
namespace {

using orvotest::FindRecords;
using orvotest::HasRecord;
using orvotest::Installation;
using orvotest::ProcessResult;

class ServiceVerbsTest : public ServiceTest {};

// One verb run and what it must give: full 32-bit exit code, standard output
// exactly, and the state the service is left in.
struct VerbStep {
  const wchar_t* verb;
  DWORD exitCode;
  const char* out;   // %s = the service name
  bool errLine;      // one line on standard error, naming the service and the code
  DWORD stateAfter;  // 0: not installed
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

// -start, -stop and -status leave their SCM handles to the end of their
// process: nothing of theirs may hold the service after it, or a stopped
// service that -uninstall marks would stay (Wine's SCM keeps a service whose
// status notification is still waited for, for good once the asker has ended).
TEST_F(ServiceVerbsTest, VerbsLeaveNothingThatHoldsTheService) {
  NewInstallation("holds");
  InstallService();
  for (const wchar_t* verb : {L"-status", L"-start", L"-status", L"-stop", L"-status"}) {
    SCOPED_TRACE(orvotest::ToUtf8(verb));
    const ProcessResult result = inst_->Run({verb});
    EXPECT_TRUE(result.exitCode == 0 || (wcscmp(verb, L"-status") == 0 && result.exitCode == ERROR_SERVICE_NOT_ACTIVE))
        << result.exitCode << " " << result.err;
  }
  const ProcessResult removed = inst_->Run({L"-uninstall"});
  EXPECT_EQ(removed.exitCode, 0u) << removed.err;
  // A stopped service goes as its last handle closes.
  EXPECT_EQ(Lf(removed.out), "");
  EXPECT_TRUE(WaitForGone(ServiceName()));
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

// ---- The service of another program ----------------------------------------

// "The executable program that this service is configured to run in does not
// implement the service."
constexpr DWORD kOtherProgram = 1083;

// Standard error names the registered program, on one line.
void ExpectOtherProgramLine(const ProcessResult& r, const std::wstring& registered) {
  const std::string err = Lf(r.err);
  EXPECT_NE(err.find(orvotest::ToUtf8(registered)), std::string::npos) << err;
  EXPECT_NE(err.find("1083"), std::string::npos) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
}

// A second installation of the same version in another folder shares the
// service name: none of its verbs acts on the first one's service.
TEST_F(ServiceVerbsTest, VerbsNeverActOnAnotherFoldersService) {
  NewInstallation("folders");
  InstallService();
  ASSERT_EQ(inst_->Run({L"-start"}).exitCode, 0u);
  const auto running = orvotest::QueryStatus(ServiceName());
  ASSERT_TRUE(running);
  Installation second(orvotest::UniqueLabel("second"));
  ASSERT_TRUE(second.Ok()) << second.Error();
  ASSERT_TRUE(second.SetVersion(inst_->Version()));
  ASSERT_EQ(second.ServiceName(), inst_->ServiceName());

  for (const wchar_t* verb : {L"-install", L"-stop", L"-start", L"-uninstall", L"-status"}) {
    SCOPED_TRACE(orvotest::ToUtf8(verb));
    const ProcessResult r = second.Run({verb});
    EXPECT_EQ(r.exitCode, kOtherProgram);
    ExpectOtherProgramLine(r, inst_->Exe());
    if (std::wstring(verb) == L"-status") {
      EXPECT_NE(Lf(r.out).find("binary path: " + orvotest::ToUtf8(inst_->Exe()) + "\n"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out, "");
    }
    const auto status = orvotest::QueryStatus(ServiceName());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(status->dwProcessId, running->dwProcessId);
    const auto config = orvotest::QueryConfig(ServiceName());
    ASSERT_TRUE(config);
    EXPECT_EQ(config->binaryPath, inst_->Exe());
  }
  ASSERT_EQ(inst_->Run({L"-stop"}).exitCode, 0u);
}

// The registered program is gone (its folder deleted without -uninstall):
// -start and -status name it and refuse, -install says how to remove the
// service, and -stop and -uninstall act on it, each with one line naming it.
TEST_F(ServiceVerbsTest, AServiceWhoseProgramIsGoneCanBeStoppedAndRemoved) {
  NewInstallation("gone");
  ASSERT_TRUE(inst_->CopyIn(inst_->Exe(), L"orvosrvc-old.exe"));
  const ProcessResult install = inst_->Run({L"-install"}, L"orvosrvc-old.exe");
  ASSERT_EQ(install.exitCode, 0u) << install.out;
  ASSERT_TRUE(DeleteFileW(inst_->Exe(L"orvosrvc-old.exe").c_str()));
  const std::wstring registered = inst_->Exe(L"orvosrvc-old.exe");

  const ProcessResult start = inst_->Run({L"-start"});
  EXPECT_EQ(start.exitCode, kOtherProgram);
  EXPECT_EQ(start.out, "");
  ExpectOtherProgramLine(start, registered);

  const ProcessResult again = inst_->Run({L"-install"});
  EXPECT_EQ(again.exitCode, kOtherProgram);
  EXPECT_EQ(again.out, "");
  ExpectOtherProgramLine(again, registered);
  EXPECT_NE(again.err.find("no longer exists"), std::string::npos) << again.err;
  EXPECT_NE(again.err.find("-uninstall"), std::string::npos) << again.err;

  // One line naming the registered program, then the verb does its work.
  for (const wchar_t* verb : {L"-stop", L"-uninstall"}) {
    SCOPED_TRACE(orvotest::ToUtf8(verb));
    const ProcessResult r = inst_->Run({verb});
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string err = Lf(r.err);
    EXPECT_NE(err.find(orvotest::ToUtf8(registered)), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
  }
  EXPECT_TRUE(WaitForGone(ServiceName()));
}

// A hard link of this program in another folder is another installation's
// program: its verbs never act on this service.
TEST_F(ServiceVerbsTest, AHardLinkInAnotherFolderIsAnotherProgram) {
  NewInstallation("linked");
  InstallService();
  ASSERT_EQ(inst_->Run({L"-start"}).exitCode, 0u);
  const auto running = orvotest::QueryStatus(ServiceName());
  ASSERT_TRUE(running);
  Installation second(orvotest::UniqueLabel("link"));
  ASSERT_TRUE(second.Ok()) << second.Error();
  ASSERT_TRUE(second.SetVersion(inst_->Version()));
  ASSERT_TRUE(DeleteFileW(second.Exe().c_str()));
  ASSERT_TRUE(CreateHardLinkW(second.Exe().c_str(), inst_->Exe().c_str(), nullptr)) << GetLastError();

  for (const wchar_t* verb : {L"-stop", L"-uninstall"}) {
    SCOPED_TRACE(orvotest::ToUtf8(verb));
    const ProcessResult r = second.Run({verb});
    EXPECT_EQ(r.exitCode, kOtherProgram) << r.err;
    ExpectOtherProgramLine(r, inst_->Exe());
    const auto status = orvotest::QueryStatus(ServiceName());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(status->dwProcessId, running->dwProcessId);
  }
  EXPECT_EQ(inst_->Run({L"-stop"}).exitCode, 0u);
}

// Binary paths an administrator may register (sc config binPath=) that start
// this very program, read as the SCM reads them: the verbs take it for theirs.
struct ImagePathCase {
  const char* label;
  std::wstring (*form)(const std::wstring& exe);
};

std::wstring WithoutExe(const std::wstring& exe) { return exe.substr(0, exe.size() - 4); }

const ImagePathCase kImagePathCases[] = {
    {"unquoted with an argument", [](const std::wstring& exe) { return exe + L" -x"; }},
    {"quoted with an argument", [](const std::wstring& exe) { return L"\"" + exe + L"\" -x"; }},
    {"without .exe", [](const std::wstring& exe) { return WithoutExe(exe); }},
    {"quoted without .exe", [](const std::wstring& exe) { return L"\"" + WithoutExe(exe) + L"\""; }},
    // The value is REG_EXPAND_SZ: the SCM expands it.
    {"SystemDrive", [](const std::wstring& exe) { return L"%SystemDrive%" + exe.substr(2); }},
    {"quoted SystemDrive", [](const std::wstring& exe) { return L"\"%SystemDrive%" + exe.substr(2) + L"\" -x"; }},
};

class ImagePathTest : public ServiceVerbsTest, public ::testing::WithParamInterface<ImagePathCase> {};

INSTANTIATE_TEST_SUITE_P(Forms, ImagePathTest, ::testing::ValuesIn(kImagePathCases), orvotest::NameByLabel());

// Copies the installation's files to a folder on the system drive, for the
// forms that name it through %SystemDrive%.
bool CopyToSystemDrive(const Installation& inst, const std::wstring& folder) {
  if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
  WIN32_FIND_DATAW found = {};
  UniqueFind find(FindFirstFileW(orvotest::JoinPath(inst.Dir(), L"*").c_str(), &found));
  if (!find) return false;
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    if (!CopyFileW(orvotest::JoinPath(inst.Dir(), found.cFileName).c_str(),
                   orvotest::JoinPath(folder, found.cFileName).c_str(), FALSE)) {
      return false;
    }
  } while (FindNextFileW(find.get(), &found));
  return true;
}

TEST_P(ImagePathTest, ARegisteredPathTheSCMStartsIsThisProgram) {
  const ImagePathCase& c = GetParam();
  NewInstallation("imagepath");
  std::wstring exe = inst_->Exe();
  std::wstring drive;
  if (std::string(c.label).find("SystemDrive") != std::string::npos) {
    wchar_t systemDrive[MAX_PATH] = {};
    ASSERT_NE(GetEnvironmentVariableW(L"SystemDrive", systemDrive, MAX_PATH), 0u);
    drive = std::wstring(systemDrive) + L"\\" + W(orvotest::UniqueLabel("orvo-imagepath"));
    ASSERT_TRUE(CopyToSystemDrive(*inst_, drive)) << GetLastError();
    exe = orvotest::JoinPath(drive, L"orvosrvc.exe");
  }
  const ProcessResult install = orvotest::RunProcess(exe, {L"-install"});
  ASSERT_EQ(install.exitCode, 0u) << install.out << install.err;
  {
    UniqueScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    ASSERT_TRUE(scm);
    UniqueScHandle service(OpenServiceW(scm.get(), ServiceName().c_str(), SERVICE_CHANGE_CONFIG));
    ASSERT_TRUE(service);
    ASSERT_TRUE(ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                     c.form(exe).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
        << GetLastError();
  }
  const ProcessResult status = orvotest::RunProcess(exe, {L"-status"});
  EXPECT_EQ(status.exitCode, static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE)) << status.err;
  EXPECT_EQ(status.err, "");
  const std::string out = Lf(status.out);
  const size_t at = out.find("binary path: ");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string shown = out.substr(at + 13, out.find('\n', at) - at - 13);
  EXPECT_EQ(_stricmp(shown.c_str(), orvotest::ToUtf8(exe).c_str()), 0) << shown;
  const ProcessResult removed = orvotest::RunProcess(exe, {L"-uninstall"});
  EXPECT_EQ(removed.exitCode, 0u) << removed.err;
  EXPECT_TRUE(WaitForGone(ServiceName()));
  if (!drive.empty()) {
    WIN32_FIND_DATAW found = {};
    UniqueFind find(FindFirstFileW(orvotest::JoinPath(drive, L"*").c_str(), &found));
    if (find) {
      do {
        (void)DeleteFileW(orvotest::JoinPath(drive, found.cFileName).c_str());
      } while (FindNextFileW(find.get(), &found));
    }
    find.reset();
    (void)RemoveDirectoryW(drive.c_str());
  }
}

// One file under other spellings is this program: the verbs act.
struct SpellingCase {
  const char* label;
  std::wstring (*spell)(const std::wstring& path);
};

std::wstring Upper(const std::wstring& path) {
  std::wstring upper = path;
  for (wchar_t& c : upper) c = static_cast<wchar_t>(towupper(c));
  return upper;
}

std::wstring Short(const std::wstring& path) {
  wchar_t shortPath[MAX_PATH] = {};
  const DWORD n = GetShortPathNameW(path.c_str(), shortPath, MAX_PATH);
  return n == 0 || n >= MAX_PATH ? path : std::wstring(shortPath);
}

const SpellingCase kSpellingCases[] = {
    {"upper case", Upper},
    {"short name", Short},
};

class BinarySpellingTest : public ServiceVerbsTest, public ::testing::WithParamInterface<SpellingCase> {};

INSTANTIATE_TEST_SUITE_P(Spellings, BinarySpellingTest, ::testing::ValuesIn(kSpellingCases), orvotest::NameByLabel());

TEST_P(BinarySpellingTest, RegisteredUnderAnotherSpellingIsThisProgram) {
  NewInstallation("spelling");
  InstallService();
  const std::wstring spelled = GetParam().spell(inst_->Exe());
  {
    UniqueScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    ASSERT_TRUE(scm);
    UniqueScHandle service(OpenServiceW(scm.get(), ServiceName().c_str(), SERVICE_CHANGE_CONFIG));
    ASSERT_TRUE(service);
    ASSERT_TRUE(ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                     spelled.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
        << GetLastError();
  }
  const ProcessResult start = inst_->Run({L"-start"});
  EXPECT_EQ(start.exitCode, 0u) << start.err;
  const ProcessResult stop = inst_->Run({L"-stop"});
  EXPECT_EQ(stop.exitCode, 0u) << stop.err;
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

std::string SystemText(DWORD error) {
  char text[1024] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                           sizeof(text), nullptr);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ')) text[--n] = '\0';
  return text;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

// A failed -start says what failed, on one line: the Windows error with its
// text, the service's own code with the message table's text, and the log.
TEST_F(ServiceVerbsTest, FailedStartNamesTheErrorItsCodeAndTheLog) {
  NewInstallation("failline");
  ASSERT_TRUE(UseFixture(*inst_, L"core-scripted", L"orvocore.dll"));
  ASSERT_TRUE(inst_->WriteFile(L"fixture.ini", "[Core]\r\nStartUpDelayMs=500\r\nStartUpResult=0\r\n"));
  InstallService();
  const ProcessResult start = inst_->Run({L"-start"});
  EXPECT_EQ(start.exitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(start.out, "");
  const std::string err = Lf(start.err);
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
  EXPECT_NE(err.find(inst_->ServiceName()), std::string::npos) << err;
  EXPECT_NE(err.find("(Error 1066: " + SystemText(ERROR_SERVICE_SPECIFIC_ERROR) + ")"), std::string::npos) << err;
  EXPECT_NE(err.find("Service-specific code 9: AgentServerCoreStartUp gave 0."), std::string::npos) << err;
  EXPECT_NE(Lower(err).find(Lower("Trace log: " + orvotest::ToUtf8(inst_->LogPath()))), std::string::npos) << err;
}

// -stop of a service that is not installed: the system's text for 1060.
TEST_F(ServiceVerbsTest, FailedStopNamesTheErrorsText) {
  NewInstallation("stopline");
  const ProcessResult stop = inst_->Run({L"-stop"});
  EXPECT_EQ(stop.exitCode, static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  const std::string err = Lf(stop.err);
  EXPECT_NE(err.find("(Error 1060: " + SystemText(ERROR_SERVICE_DOES_NOT_EXIST) + ")"), std::string::npos) << err;
  EXPECT_EQ(err.find("Service-specific"), std::string::npos) << err;
  EXPECT_NE(err.find("Trace log: "), std::string::npos) << err;
}

// The SCM keeps RUNNING for a process that was killed: the verbs look at the
// process. -status says it has ended, -stop finds it stopped, -start starts it.
TEST_F(ServiceVerbsTest, VerbsSeeThroughAStateWhoseProcessHasEnded) {
  NewInstallation("ended");
  InstallService();
  ASSERT_EQ(inst_->Run({L"-start"}).exitCode, 0u);
  ASSERT_TRUE(WaitForRecord("COrvoSvc::Run", "Before Calling WaitForSingleObject"));
  const auto before = orvotest::QueryStatus(ServiceName());
  ASSERT_TRUE(before);
  ASSERT_TRUE(orvotest::TerminateServiceProcess(ServiceName()));
  const auto after = orvotest::QueryStatus(ServiceName());
  ASSERT_TRUE(after);
  if (after->dwCurrentState == SERVICE_STOPPED) GTEST_SKIP() << "this SCM noticed the end of the process itself";

  const ProcessResult status = inst_->Run({L"-status"});
  EXPECT_EQ(status.exitCode, static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
  EXPECT_NE(Lf(status.out).find("state: RUNNING (its process has ended)\n"), std::string::npos) << status.out;
  // The SCM's record still says how the last report went, not how the process ended.
  EXPECT_NE(Lf(status.out).find("win32 exit code: unknown (its process ended without reporting one)\n"),
            std::string::npos)
      << status.out;
  EXPECT_NE(Lf(status.out).find("service-specific exit code: unknown\n"), std::string::npos) << status.out;

  const ProcessResult stop = inst_->Run({L"-stop"});
  EXPECT_EQ(stop.exitCode, 0u) << stop.err;
  EXPECT_EQ(stop.err, "");

  const ProcessResult start = inst_->Run({L"-start"});
  EXPECT_EQ(start.exitCode, 0u) << start.err;
  const auto again = orvotest::QueryStatus(ServiceName());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_NE(again->dwProcessId, before->dwProcessId);
  EXPECT_EQ(inst_->Run({L"-stop"}).exitCode, 0u);
}

// ---- Rights -------------------------------------------------------------------

// The access masks a verb asked for, as Wine's service channel shows every
// OpenSCManagerW and OpenServiceW call on standard error.
struct AskedRights {
  std::vector<DWORD> scm;
  std::vector<DWORD> service;
};

AskedRights ParseAskedRights(const std::string& err) {
  AskedRights asked;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    const bool bScm = line.find(":service:OpenSCManagerW") != std::string::npos;
    const bool bService = line.find(":service:OpenServiceW") != std::string::npos;
    const size_t hex = line.rfind("0x");
    if ((!bScm && !bService) || hex == std::string::npos) continue;
    const DWORD mask = static_cast<DWORD>(strtoul(line.c_str() + hex + 2, nullptr, 16));
    (bScm ? asked.scm : asked.service).push_back(mask);
  }
  return asked;
}

// Wine writes a process's debug channels to the Unix standard error it
// inherited, not to its Windows one: CTest runs this case with standard error
// going to a file (ORVO_STDERR_FILE), which the verbs inherit.
std::wstring StderrFile() {
  wchar_t path[MAX_PATH] = {};
  const DWORD n = GetEnvironmentVariableW(L"ORVO_STDERR_FILE", path, MAX_PATH);
  return n == 0 || n >= MAX_PATH ? std::wstring() : std::wstring(path);
}

// What each verb may ask for, written here and not read from the verbs' table:
// a row of that table widened by mistake must fail this test. The SCM mask is
// exact; the service may be opened with no more than the row names.
struct ExpectedRights {
  const char* word;
  DWORD scm;      // 0: the verb opens no connection at all
  DWORD service;  // the most it may ask of the service
  // Lists every service: only -install, which looks for this program under
  // another service name (the others do only when their name is not installed).
  bool mayEnumerate;
};

constexpr DWORD kQueryConfig = 0x0001;   // SERVICE_QUERY_CONFIG
constexpr DWORD kChangeConfig = 0x0002;  // SERVICE_CHANGE_CONFIG
constexpr DWORD kQueryStatus = 0x0004;   // SERVICE_QUERY_STATUS
constexpr DWORD kStart = 0x0010;         // SERVICE_START
constexpr DWORD kStop = 0x0020;          // SERVICE_STOP
constexpr DWORD kDelete = 0x00010000;    // DELETE
constexpr DWORD kScmConnect = 0x0001;    // SC_MANAGER_CONNECT
constexpr DWORD kScmCreate = 0x0002;     // SC_MANAGER_CREATE_SERVICE
constexpr DWORD kScmEnumerate = 0x0004;  // SC_MANAGER_ENUMERATE_SERVICE

// In the order they run on one installation.
const ExpectedRights kExpectedRights[] = {
    // Boundary: -help looks at no service and opens no connection.
    {"-help", 0, 0, false},
    {"-install", kScmConnect | kScmEnumerate | kScmCreate, kQueryConfig | kChangeConfig | kStart, true},
    {"-start", kScmConnect | kScmEnumerate, kQueryConfig | kQueryStatus | kStart, false},
    // Boundary: -status only reads; monitoring runs it without write rights.
    {"-status", kScmConnect | kScmEnumerate, kQueryConfig | kQueryStatus, false},
    {"-stop", kScmConnect | kScmEnumerate, kQueryConfig | kQueryStatus | kStop, false},
    {"-uninstall", kScmConnect | kScmEnumerate, kQueryConfig | kQueryStatus | kDelete, false},
};

// One connection to the SCM with the verb's rights, the service opened with no
// more than it needs, and no enumeration of every service for the letter-case
// check (-install enumerates them for this program under another name).
TEST_F(ServiceVerbsTest, EachVerbAsksOnlyForTheRightsItUses) {
  const std::wstring stderrFile = StderrFile();
  if (stderrFile.empty()) GTEST_SKIP() << "ORVO_STDERR_FILE is not set: Wine's service channel is read through CTest";
  NewInstallation("rights");
  wchar_t saved[256] = {};
  const bool hadDebug = GetEnvironmentVariableW(L"WINEDEBUG", saved, 256) > 0;
  ASSERT_TRUE(SetEnvironmentVariableW(L"WINEDEBUG", L"-all,trace+service"));
  for (const ExpectedRights& expected : kExpectedRights) {
    SCOPED_TRACE(expected.word);
    const size_t from = orvotest::ReadFileBytes(stderrFile).size();
    const ProcessResult r = inst_->Run({W(expected.word)});
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    const std::string all = orvotest::ReadFileBytes(stderrFile);
    const std::string channel = all.size() > from ? all.substr(from) : std::string();
    const AskedRights asked = ParseAskedRights(channel);
    if (expected.scm == 0) {
      EXPECT_TRUE(asked.scm.empty()) << "no connection: " << channel;
      EXPECT_TRUE(asked.service.empty()) << channel;
      continue;
    }
    ASSERT_EQ(asked.scm.size(), 1u) << "one connection: " << channel;
    EXPECT_EQ(asked.scm[0], expected.scm) << std::hex << "SCM mask 0x" << asked.scm[0];
    EXPECT_FALSE(asked.service.empty()) << channel;
    for (DWORD mask : asked.service) {
      EXPECT_EQ(mask & ~expected.service, 0u) << std::hex << "service mask 0x" << mask;
    }
    if (!expected.mayEnumerate) {
      EXPECT_EQ(channel.find(":service:EnumServicesStatus"), std::string::npos) << channel;
    }
  }
  SetEnvironmentVariableW(L"WINEDEBUG", hadDebug ? saved : nullptr);
}

// The service process's own exit code is its dwWin32ExitCode, read whole.
struct ExitCodeCase {
  const char* label;
  const char* fixtureIni;  // the recording core, told how to fail
  DWORD exitCode;
};

const ExitCodeCase kExitCodeCases[] = {
    {"normal run", "[Core]\r\nStartUpDelayMs=500\r\n", 0},
    {"start-up gives 0", "[Core]\r\nStartUpDelayMs=500\r\nStartUpResult=0\r\n", ERROR_SERVICE_SPECIFIC_ERROR},
};

class ServiceExitCodeTest : public ServiceVerbsTest, public ::testing::WithParamInterface<ExitCodeCase> {};

INSTANTIATE_TEST_SUITE_P(Runs, ServiceExitCodeTest, ::testing::ValuesIn(kExitCodeCases), orvotest::NameByLabel());

TEST_P(ServiceExitCodeTest, ServiceProcessExitCodes) {
  const ExitCodeCase& c = GetParam();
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

// ---- Verbs through pending states, and at once ------------------------------

// Runs the verbs on threads of their own, all at once; their results in order.
std::vector<ProcessResult> RunAtOnce(const Installation& inst, const std::vector<std::wstring>& verbs) {
  std::vector<ProcessResult> results(verbs.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < verbs.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = inst.Run({verbs[i]}, L"orvosrvc.exe", 120000); });
  }
  for (std::thread& t : threads) t.join();
  return results;
}

// When the SCM first showed the service in a state, read every millisecond on
// a thread of its own.
class FirstSeen {
 public:
  FirstSeen(const std::wstring& name, DWORD state) : m_state(state) {
    m_thread = std::thread([this, name] {
      UniqueScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
      UniqueScHandle service(scm ? OpenServiceW(scm.get(), name.c_str(), SERVICE_QUERY_STATUS) : nullptr);
      while (!m_stop && service) {
        SERVICE_STATUS status = {};
        if (QueryServiceStatus(service.get(), &status) && status.dwCurrentState == m_state) {
          m_seenMs = NowMs();
          m_seenLocal = orvotest::LocalTimeNow();
          return;
        }
        Sleep(1);
      }
    });
  }
  ~FirstSeen() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  // When it was seen; 0 when it never was (the reader could not open the service).
  double Wait() {
    if (m_thread.joinable()) m_thread.join();
    return m_seenMs;
  }
  // The same moment on the trace's clock (100 ns units of local time).
  ULONGLONG SeenLocal() {
    Wait();
    return m_seenLocal;
  }
  static double NowMs() {
    LARGE_INTEGER frequency = {};
    LARGE_INTEGER now = {};
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
  }

 private:
  DWORD m_state;
  std::atomic<bool> m_stop{false};
  double m_seenMs = 0;
  ULONGLONG m_seenLocal = 0;
  std::thread m_thread;
};

// How long after seen (FirstSeen::SeenLocal) the verb's process wrote its
// record of the verb's end; negative when it came first, an hour when missing.
double VerbEndedAfterMs(const Installation& inst, DWORD pid, const std::string& text, ULONGLONG seen) {
  const auto records = orvotest::FindRecords(inst.ReadLog(), "CNTService::ParseStandardArgs", text, pid);
  const ULONGLONG ended = records.empty() ? 0 : orvotest::LocalTimeOf(records.back().time);
  if (ended == 0) return 3600000.0;
  return (static_cast<double>(ended) - static_cast<double>(seen)) / 10000.0;
}

// -start and -stop answer within milliseconds of the state they wait for, also
// after a start or a clean-up of more than a second: they look again as the
// SCM tells of a change, and never pause more than 100 ms.
TEST_F(ServiceVerbsTest, StartAndStopAnswerAsTheStateComes) {
  NewInstallation("answers");
  ASSERT_TRUE(UseFixture(*inst_, L"core-scripted", L"orvocore.dll"));
  InstallService();
  // The longest the verb's own end (its record) may lag the state: its poll's
  // pause (100 ms at most) and a query, on a busy machine.
  const double kLagBoundMs = 300;
  // The answer as its caller sees it adds the process's end, which a loaded
  // Wine delays: several times the most seen.
  const double kAnswerBoundMs = 2000;
  for (const int delayMs : {1100, 1300, 1700}) {
    SCOPED_TRACE("delay " + std::to_string(delayMs));
    ASSERT_TRUE(inst_->WriteFile(L"fixture.ini", "[Core]\r\nStartUpDelayMs=" + std::to_string(delayMs) +
                                                     "\r\nCleanUpDelayMs=" + std::to_string(delayMs) + "\r\n"));
    {
      FirstSeen running(ServiceName(), SERVICE_RUNNING);
      const ProcessResult start = inst_->Run({L"-start"});
      const double endMs = FirstSeen::NowMs();
      ASSERT_EQ(start.exitCode, 0u) << start.err;
      const double seenMs = running.Wait();
      ASSERT_NE(seenMs, 0.0);
      EXPECT_LT(VerbEndedAfterMs(*inst_, start.pid, "After calling StartServiceByName", running.SeenLocal()),
                kLagBoundMs)
          << "-start saw the state late";
      EXPECT_LT(endMs - seenMs, kAnswerBoundMs) << "-start answered late";
    }
    {
      FirstSeen stopped(ServiceName(), SERVICE_STOPPED);
      const ProcessResult stop = inst_->Run({L"-stop"});
      const double endMs = FirstSeen::NowMs();
      ASSERT_EQ(stop.exitCode, 0u) << stop.err;
      const double seenMs = stopped.Wait();
      ASSERT_NE(seenMs, 0.0);
      EXPECT_LT(VerbEndedAfterMs(*inst_, stop.pid, "After calling StopServiceByName", stopped.SeenLocal()), kLagBoundMs)
          << "-stop saw the state late";
      EXPECT_LT(endMs - seenMs, kAnswerBoundMs) << "-stop answered late";
    }
  }
}

// -start while the service still stops: it waits for STOPPED, starts it again
// and answers once it runs.
TEST_F(ServiceVerbsTest, StartWhileStoppingStartsItAgain) {
  NewInstallation("restart");
  ASSERT_TRUE(UseFixture(*inst_, L"core-scripted", L"orvocore.dll"));
  ASSERT_TRUE(inst_->WriteFile(L"fixture.ini", "[Core]\r\nCleanUpDelayMs=3000\r\n"));
  InstallService();
  ASSERT_EQ(inst_->Run({L"-start"}).exitCode, 0u);
  ASSERT_EQ(orvotest::SendControl(ServiceName(), SERVICE_CONTROL_STOP), 0u);
  const auto stopping = orvotest::QueryStatus(ServiceName());
  ASSERT_TRUE(stopping);
  ASSERT_EQ(stopping->dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));

  const ProcessResult start = inst_->Run({L"-start"});
  EXPECT_EQ(start.exitCode, 0u) << start.err;
  EXPECT_EQ(start.err, "");
  const auto status = orvotest::QueryStatus(ServiceName());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_NE(status->dwProcessId, stopping->dwProcessId) << "a new run";
  ASSERT_TRUE(StopAndWait());
  EXPECT_EQ(CountRecords(inst_->ReadLog(), "AgentServerCoreStartUp", "AgentServerCoreStartUp called"), 2u);
}

// -stop while the service still starts: it lets the start end, then stops it.
// A slow debugger reader holds each status report back (the service writes a
// debugger line first), so the STOP also meets the moment before the first
// report, when the SCM refuses it.
TEST_F(ServiceVerbsTest, StopWhileStartingStopsOnceStarted) {
  orvotest::DebugOutputListener listener;
  listener.SetReplyDelay(400);
  std::string error;
  ASSERT_TRUE(listener.Start(&error)) << error;
  NewInstallation("stopstart");
  ASSERT_TRUE(UseFixture(*inst_, L"core-scripted", L"orvocore.dll"));
  ASSERT_TRUE(inst_->WriteFile(L"fixture.ini", "[Core]\r\nStartUpDelayMs=1000\r\n"));
  InstallService();
  const int rounds = 3;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ProcessResult start;
    std::thread starter([&] { start = inst_->Run({L"-start"}); });
    ASSERT_TRUE(orvotest::WaitForState(ServiceName(), SERVICE_START_PENDING, kStateWaitMs));
    const ProcessResult stop = inst_->Run({L"-stop"});
    starter.join();
    EXPECT_EQ(stop.exitCode, 0u) << stop.err;
    EXPECT_EQ(stop.err, "");
    SERVICE_STATUS_PROCESS stopped = {};
    ASSERT_TRUE(WaitStopped(&stopped));
    EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
    ASSERT_TRUE(WaitForRecordCount("COrvoSvc::Run", "Exit", round + 1));
    if (HasFailure()) return;
  }
  const auto records = inst_->ReadLog();
  EXPECT_EQ(CountRecords(records, "AgentServerCoreCleanUp", "AgentServerCoreCleanUp called"),
            static_cast<size_t>(rounds));
}

// A STOP taken while the core starts (this SCM delivers it) ends the run before
// it is seen running: -start says that the start was called off, not that it
// timed out.
TEST_F(ServiceVerbsTest, StartEndedByAStopWhileStartingSaysCancelled) {
  NewInstallation("startcancel");
  ASSERT_TRUE(UseFixture(*inst_, L"core-scripted", L"orvocore.dll"));
  ASSERT_TRUE(inst_->WriteFile(L"fixture.ini", "[Core]\r\nStartUpDelayMs=2000\r\n"));
  InstallService();
  ProcessResult start;
  std::thread starter([&] { start = inst_->Run({L"-start"}); });
  const bool starting = WaitForRecord("COrvoSvc::Run", "Before calling AgentServerCoreStartUp");
  const DWORD error = starting ? orvotest::SendControl(ServiceName(), SERVICE_CONTROL_STOP) : 0;
  starter.join();
  ASSERT_TRUE(starting);
  if (error == ERROR_SERVICE_CANNOT_ACCEPT_CTRL && !orvotest::RunningUnderWine()) {
    ASSERT_TRUE(StopAndWait());
    GTEST_SKIP() << "this SCM refuses STOP while the service starts (1061), as Windows does; Wine's delivers it";
  }
  ASSERT_EQ(error, 0u);
  EXPECT_EQ(start.exitCode, static_cast<DWORD>(ERROR_CANCELLED)) << start.err;
  EXPECT_NE(start.err.find("(Error 1223: "), std::string::npos) << start.err;
  SERVICE_STATUS_PROCESS stopped = {};
  ASSERT_TRUE(WaitStopped(&stopped));
  EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
}

// Three -stop at once: one STOP goes through, the others find the stop under
// way and wait for it; all of them reach STOPPED.
TEST_F(ServiceVerbsTest, StopsAtOnceAllReachStopped) {
  NewInstallation("stops");
  ASSERT_TRUE(UseFixture(*inst_, L"core-scripted", L"orvocore.dll"));
  ASSERT_TRUE(inst_->WriteFile(L"fixture.ini", "[Core]\r\nCleanUpDelayMs=3000\r\n"));
  InstallService();
  ASSERT_EQ(inst_->Run({L"-start"}).exitCode, 0u);
  const std::vector<ProcessResult> results = RunAtOnce(*inst_, {L"-stop", L"-stop", L"-stop"});
  for (const ProcessResult& r : results) {
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_EQ(r.err, "");
  }
  const auto status = orvotest::QueryStatus(ServiceName());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
}

// -install at once from several processes: one creates the service, and the
// others, whether they saw it or lost the race to create it, find it installed.
TEST_F(ServiceVerbsTest, InstallsAtOnceAllSucceed) {
  NewInstallation("installs");
  const std::string installed = inst_->ServiceName() + " is Installed Successfully\n";
  const std::string already = inst_->ServiceName() + " is already installed\n";
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<ProcessResult> results = RunAtOnce(*inst_, std::vector<std::wstring>(6, L"-install"));
    int created = 0;
    for (const ProcessResult& r : results) {
      EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
      EXPECT_EQ(orvotest::WithoutRefusedSettingLines(r.err), "");
      const std::string out = Lf(r.out);
      EXPECT_TRUE(out == installed || out == already) << out;
      created += out == installed;
    }
    EXPECT_EQ(created, 1);
    ASSERT_EQ(inst_->Run({L"-uninstall"}).exitCode, 0u);
    ASSERT_TRUE(WaitForGone(ServiceName()));
    if (HasFailure()) return;
  }
}

// Removed while it runs, the service is only marked for deletion and goes once
// it stops: -install says so and fails, rather than call it installed.
TEST_F(ServiceVerbsTest, InstallOfAServiceMarkedForDeletionFails) {
  NewInstallation("marked");
  InstallService();
  ASSERT_EQ(inst_->Run({L"-start"}).exitCode, 0u);
  ASSERT_EQ(inst_->Run({L"-uninstall"}).exitCode, 0u);

  const ProcessResult install = inst_->Run({L"-install"});
  EXPECT_EQ(install.exitCode, static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
  EXPECT_EQ(install.out, "");
  const std::string err = Lf(install.err);
  EXPECT_NE(err.find(inst_->ServiceName()), std::string::npos) << err;
  EXPECT_NE(err.find("1072"), std::string::npos) << err;
  EXPECT_NE(err.find("marked for deletion"), std::string::npos) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;

  // Once stopped it is gone, and a new -install makes it afresh.
  ASSERT_EQ(inst_->Run({L"-stop"}).exitCode, 0u);
  ASSERT_TRUE(WaitForGone(ServiceName()));
  const ProcessResult again = inst_->Run({L"-install"});
  EXPECT_EQ(again.exitCode, 0u);
  EXPECT_EQ(Lf(again.out), inst_->ServiceName() + " is Installed Successfully\n");
}

// An -install whose event-log source was not made (the service entry was) is
// completed by the next one, not called installed with nothing done.
TEST_F(ServiceVerbsTest, InstallCompletesAHalfInstallation) {
  NewInstallation("half");
  InstallService();
  const std::wstring key = orvotest::EventLogKey(ServiceName());
  ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str()), ERROR_SUCCESS);
  const ProcessResult again = inst_->Run({L"-install"});
  EXPECT_EQ(again.exitCode, 0u) << again.err;
  EXPECT_EQ(Lf(again.out), inst_->ServiceName() + " is Installed Successfully\n");
  EXPECT_EQ(orvotest::ReadRegString(HKEY_LOCAL_MACHINE, key, L"EventMessageFile"),
            std::optional<std::wstring>(inst_->Exe()));
  EXPECT_EQ(orvotest::ReadRegDword(HKEY_LOCAL_MACHINE, key, L"TypesSupported"), std::optional<DWORD>(7));
  // Complete now: the next one has nothing to do.
  EXPECT_EQ(Lf(inst_->Run({L"-install"}).out), inst_->ServiceName() + " is already installed\n");
}

// -status, which monitoring runs every few seconds, writes no trace record
// when it answers; when it fails, its records are written.
TEST_F(ServiceVerbsTest, StatusWritesRecordsOnlyWhenItFails) {
  NewInstallation("quiet");
  InstallService();
  for (const DWORD expected : {static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE), 0ul}) {
    if (expected == 0) {
      ASSERT_EQ(inst_->Run({L"-start"}).exitCode, 0u);
    }
    const ProcessResult status = inst_->Run({L"-status"});
    EXPECT_EQ(status.exitCode, expected) << status.err;
    EXPECT_TRUE(RecordsOf(inst_->ReadLog(), status.pid).empty()) << "records of -status, pid " << status.pid;
  }
  EXPECT_EQ(inst_->Run({L"-stop"}).exitCode, 0u);
  ASSERT_EQ(inst_->Run({L"-uninstall"}).exitCode, 0u);
  ASSERT_TRUE(WaitForGone(ServiceName()));
  const ProcessResult missing = inst_->Run({L"-status"});
  EXPECT_EQ(missing.exitCode, static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_TRUE(RecordsOf(inst_->ReadLog(), missing.pid).empty());
}

// ---- The process entry's other ways ----------------------------------------

// No versioned service name: nothing built, nothing printed on standard output,
// ERROR_INVALID_NAME; a console user who tried a verb is told what to fix.
TEST_F(ServiceVerbsTest, NoServiceNameEndsAtOnce) {
  NewInstallation("noname");
  ASSERT_TRUE(UseFixture(*inst_, L"pradel-scripted", L"pradel.dll"));
  ASSERT_TRUE(inst_->WriteFile(L"fixture.ini", "[Pradel]\r\nFail=Agent Server\r\n"));
  const ProcessResult result = inst_->Run({L"-install"});
  EXPECT_EQ(result.exitCode, static_cast<DWORD>(ERROR_INVALID_NAME));
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("[Product] Version"), std::string::npos) << result.err;
  EXPECT_EQ(Lf(result.err).find('\n'), Lf(result.err).size() - 1) << "one line: " << result.err;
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
  EXPECT_TRUE(orvotest::RecordsInOrder(
      records, {{"main", "Entry"},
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
    EXPECT_EQ(Lf(result.out), "Service Name :: " + inst_->ServiceName() + "\n");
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

// ---- Names that two installations never share ------------------------------

// A version of exactly length characters that no other test uses: a unique
// label, then "x"s.
std::string VersionOfLength(const std::string& label, size_t length) {
  std::string version = orvotest::UniqueLabel(label);
  version.resize(length, 'x');
  return version;
}

// The service name as the host made it before, cut to 63 characters: a service
// of that name must never come from an installation whose name is refused.
std::wstring CutName(const std::string& version) { return W(("Agent Server_" + version).substr(0, 63)); }

// One line on standard error that names the setting to fix, the code and the
// trace log, as every failure line does.
::testing::AssertionResult IsNamingErrorLine(const std::string& err) {
  const std::string text = Lf(err);
  if (text.find("[Product] Version") == std::string::npos || text.find("123") == std::string::npos ||
      text.find("Trace log: ") == std::string::npos || text.find('\n') != text.size() - 1) {
    return ::testing::AssertionFailure() << "standard error: " << err;
  }
  return ::testing::AssertionSuccess();
}

// A version that makes no service name of at most 63 characters: every verb,
// in any letter case, exits with ERROR_INVALID_NAME and one line on standard
// error, and nothing is registered under any other name.
struct RefusedVersionCase {
  const char* label;
  std::string version;
  bool detailRecord;  // the host got a name and refused it as too long
  bool pradelRecord;  // the naming library refused the version itself
};

std::vector<RefusedVersionCase> RefusedVersionCases() {
  return {
      // "Agent Server_" is 13 characters: 51 and more make a name over 63.
      {"51 characters", VersionOfLength("len", 51), true, false},
      {"63 characters", VersionOfLength("len", 63), true, false},
      {"64 characters", VersionOfLength("len", 64), true, false},
      {"65 characters", VersionOfLength("len", 65), true, false},
      // Longer than the host's 100-byte name buffer: the library gives 0.
      {"200 characters", VersionOfLength("len", 200), false, false},
      {"e acute", "3.0\xC3\xA9" + orvotest::UniqueLabel("e"), false, true},
      {"u umlaut", "3.0\xC3\xBC" + orvotest::UniqueLabel("u"), false, true},
      {"backslash", orvotest::UniqueLabel("bs") + "\\b", false, true},
      {"slash", orvotest::UniqueLabel("sl") + "/b", false, true},
      {"control character", orvotest::UniqueLabel("cc") + "\x01" + "b", false, true},
      {"TAB", orvotest::UniqueLabel("tab") + "\tb", false, true},
  };
}

class RefusedVersionTest : public ServiceVerbsTest, public ::testing::WithParamInterface<RefusedVersionCase> {};

INSTANTIATE_TEST_SUITE_P(Versions, RefusedVersionTest, ::testing::ValuesIn(RefusedVersionCases()),
                         orvotest::NameByLabel());

TEST_P(RefusedVersionTest, WithoutAServiceNameEveryVerbIsRefused) {
  const RefusedVersionCase& c = GetParam();
  const wchar_t* const verbs[] = {L"-install", L"-Start", L"-STOP", L"-uninstall"};
  NewInstallation("refused");
  ASSERT_TRUE(inst_->SetVersion(c.version));
  // Where the old ways would have put a service; removed at the end if one came.
  inst_->AlsoRemove(CutName(c.version));
  inst_->AlsoRemove(L"Agent Server_1.0.0");
  for (const wchar_t* verb : verbs) {
    SCOPED_TRACE(orvotest::ToUtf8(verb));
    const ProcessResult result = inst_->Run({verb});
    EXPECT_EQ(result.exitCode, static_cast<DWORD>(ERROR_INVALID_NAME));
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(IsNamingErrorLine(result.err));
    EXPECT_FALSE(orvotest::ServiceExists(CutName(c.version)));
    EXPECT_FALSE(orvotest::ServiceExists(L"Agent Server_1.0.0"));
  }
  const auto records = inst_->ReadLog();
  const auto failed = FindRecords(records, "main", "GetRegKeyNameByVersion Failed");
  EXPECT_EQ(failed.size(), std::size(verbs));
  for (const auto& record : failed) EXPECT_EQ(record.level, "ERROR");
  EXPECT_FALSE(HasRecord(records, "CNTService::CNTService", "Entry"));
  size_t detail = 0;
  size_t pradel = 0;
  for (const auto& record : records) {
    if (record.function == "main" && record.text.find("longer than 63 characters") != std::string::npos) {
      EXPECT_EQ(record.level, "ERROR");
      ++detail;
    }
    if (record.module == "pradel.dll" && record.text.find("[Product] Version") != std::string::npos) {
      EXPECT_EQ(record.level, "ERROR");
      ++pradel;
    }
  }
  EXPECT_EQ(detail, c.detailRecord ? std::size(verbs) : 0u);
  EXPECT_EQ(pradel, c.pradelRecord ? std::size(verbs) : 0u);
}

// Versions kept as written: spaces, punctuation and the longest that fits.
// Installed side by side, each is a service of its own that runs.
TEST_F(ServiceVerbsTest, VersionsNameTheServiceAsWritten) {
  const std::string beta = orvotest::UniqueLabel("beta");
  const std::string versions[] = {
      VersionOfLength("len", 50),  // the longest: a name of 63 characters
      beta + " 2.0 beta",
      beta + " 2.0_beta",
      orvotest::UniqueLabel("punct") + " (rc:1)+x!#%&'~@$^={}[];,",
  };
  std::vector<std::unique_ptr<Installation>> installations;
  for (const std::string& version : versions) {
    SCOPED_TRACE(version);
    installations.push_back(std::make_unique<Installation>(orvotest::UniqueLabel("asis")));
    Installation& inst = *installations.back();
    ASSERT_TRUE(inst.Ok()) << inst.Error();
    ASSERT_TRUE(inst.SetVersion(version));
    const std::string name = "Agent Server_" + version;
    const ProcessResult install = inst.Run({L"-install"});
    EXPECT_EQ(install.exitCode, 0u) << install.err;
    EXPECT_EQ(Lf(install.out), name + " is Installed Successfully\n");
    const auto config = orvotest::QueryConfig(W(name));
    ASSERT_TRUE(config);
    EXPECT_EQ(config->displayName, W(name));
  }
  for (size_t i = 0; i < installations.size(); ++i) {
    Installation& inst = *installations[i];
    SCOPED_TRACE(inst.Version());
    const ProcessResult start = inst.Run({L"-start"});
    EXPECT_EQ(start.exitCode, 0u) << start.err;
    const auto status = orvotest::QueryStatus(W(inst.ServiceName()));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    // Its events carry the version as written.
    UniqueHandle running(OpenEventA(SYNCHRONIZE, FALSE, inst.EventName("Global\\OrvoSrvcIsRunning").c_str()));
    EXPECT_TRUE(running) << GetLastError();
    EXPECT_EQ(inst.Run({L"-stop"}).exitCode, 0u);
    EXPECT_EQ(inst.Run({L"-uninstall"}).exitCode, 0u);
    EXPECT_TRUE(WaitForGone(W(inst.ServiceName())));
  }
}

// A second installation whose version makes no valid name never acts on the
// first installation's service, whichever name the old ways gave it.
struct SecondInstallationCase {
  const char* label;
  std::string first;  // empty: no Version setting, the default 1.0.0
  std::string second;
};

std::vector<SecondInstallationCase> SecondInstallationCases() {
  const std::string common = VersionOfLength("common", 50);
  return {
      {"the first 50 characters shared", common, common + "X"},
      {"65 characters against the default", "", VersionOfLength("long", 65)},
  };
}

class SecondInstallationTest : public ServiceVerbsTest, public ::testing::WithParamInterface<SecondInstallationCase> {};

INSTANTIATE_TEST_SUITE_P(Versions, SecondInstallationTest, ::testing::ValuesIn(SecondInstallationCases()),
                         orvotest::NameByLabel());

TEST_P(SecondInstallationTest, NeverActsOnTheFirst) {
  const SecondInstallationCase& c = GetParam();
  NewInstallation("first");
  ASSERT_TRUE(inst_->SetVersion(c.first));
  InstallService();
  ASSERT_EQ(inst_->Run({L"-start"}).exitCode, 0u);

  Installation second(orvotest::UniqueLabel("second"));
  ASSERT_TRUE(second.Ok()) << second.Error();
  ASSERT_TRUE(second.SetVersion(c.second));
  for (const wchar_t* verb : {L"-install", L"-start", L"-stop", L"-uninstall"}) {
    SCOPED_TRACE(orvotest::ToUtf8(verb));
    const ProcessResult result = second.Run({verb});
    EXPECT_EQ(result.exitCode, static_cast<DWORD>(ERROR_INVALID_NAME));
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(IsNamingErrorLine(result.err));
    const auto status = orvotest::QueryStatus(ServiceName());
    ASSERT_TRUE(status) << "the first installation's service is gone";
    EXPECT_EQ(status->dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  }
  EXPECT_EQ(inst_->Run({L"-stop"}).exitCode, 0u);
  EXPECT_EQ(inst_->Run({L"-uninstall"}).exitCode, 0u);
}

// Versions that differ only in letter case make two names, but one service for
// the SCM, which finds service names without regard to case: the second
// installation refuses every verb that would act on the first one's service.
TEST_F(ServiceVerbsTest, VersionInAnotherLetterCaseNeverActsOnTheFirst) {
  NewInstallation("casea");
  ASSERT_TRUE(inst_->SetVersion(inst_->Version() + "a"));
  InstallService();
  ASSERT_EQ(inst_->Run({L"-start"}).exitCode, 0u);

  Installation second(orvotest::UniqueLabel("caseA"));
  ASSERT_TRUE(second.Ok()) << second.Error();
  ASSERT_TRUE(second.SetVersion(inst_->Version().substr(0, inst_->Version().size() - 1) + "A"));
  for (const wchar_t* verb : {L"-install", L"-status", L"-stop", L"-start", L"-uninstall"}) {
    SCOPED_TRACE(orvotest::ToUtf8(verb));
    const ProcessResult result = second.Run({verb});
    EXPECT_EQ(result.exitCode, static_cast<DWORD>(ERROR_DUPLICATE_SERVICE_NAME));
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("differs from it only in letter case"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(inst_->ServiceName()), std::string::npos) << result.err;
    // A refused verb writes its records, -status too.
    EXPECT_TRUE(HasRecord(second.ReadLog(), "CNTService::ParseStandardArgs",
                          "Service name taken in another letter case", result.pid));
    const auto status = orvotest::QueryStatus(ServiceName());
    ASSERT_TRUE(status) << "the first installation's service is gone";
    EXPECT_EQ(status->dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  }
  // The first installation itself is not hindered.
  const ProcessResult status = inst_->Run({L"-status"});
  EXPECT_EQ(status.exitCode, 0u) << status.err;
  EXPECT_EQ(inst_->Run({L"-stop"}).exitCode, 0u);
  EXPECT_EQ(inst_->Run({L"-uninstall"}).exitCode, 0u);
}

// Started without a verb, as the SCM starts it: no name, so no dispatcher
// connection and ERROR_INVALID_NAME; standard error only for a try at a verb.
TEST_F(ServiceVerbsTest, ServiceProcessWithoutAServiceNameNeverConnects) {
  NewInstallation("noconnect");
  InstallService();
  const std::wstring installed = ServiceName();
  ASSERT_TRUE(inst_->SetVersion(inst_->Version() + std::string(51, 'x')));
  inst_->AlsoRemove(CutName(inst_->Version()));

  struct Case {
    std::vector<std::wstring> args;
    bool errLine;
  };
  const Case cases[] = {{{}, false}, {{L"install"}, false}, {{L"/install"}, true}, {{L"-bogus"}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("no argument") : orvotest::ToUtf8(c.args[0]));
    // Only the old ways reach the dispatcher: let it fail at once there.
    ASSERT_TRUE(orvotest::PrepareConsoleDispatcherFailure());
    const ProcessResult result = inst_->Run(c.args);
    EXPECT_EQ(result.exitCode, static_cast<DWORD>(ERROR_INVALID_NAME));
    EXPECT_EQ(result.out, "");
    if (c.errLine) {
      EXPECT_TRUE(IsNamingErrorLine(result.err));
    } else {
      EXPECT_EQ(result.err, "");
    }
  }

  // Through the SCM: the service it registered never starts.
  const DWORD error = orvotest::StartServiceRetrying(installed, kStateWaitMs);
  EXPECT_NE(error, 0u);
  EXPECT_TRUE(orvotest::WaitForState(installed, SERVICE_STOPPED, kStateWaitMs));
  const auto records = inst_->ReadLog();
  EXPECT_EQ(FindRecords(records, "main", "GetRegKeyNameByVersion Failed").size(), std::size(cases) + 1);
  EXPECT_FALSE(HasRecord(records, "CNTService::StartService", "Entry"));
  EXPECT_FALSE(HasRecord(records, "CNTService::ServiceMain", "Entry"));
}

// The probe takes its names where the host does, and refuses where it refuses.
struct ProbeCase {
  const char* label;
  std::string version;
  bool named;
};

std::vector<ProbeCase> ProbeCases() {
  return {
      {"50 characters", VersionOfLength("probe", 50), true},
      {"spaces", orvotest::UniqueLabel("probe") + " 2.0 beta", true},
      {"51 characters", VersionOfLength("probe", 51), false},
      {"65 characters", VersionOfLength("probe", 65), false},
  };
}

class ProbeNameTest : public ServiceVerbsTest, public ::testing::WithParamInterface<ProbeCase> {};

INSTANTIATE_TEST_SUITE_P(Versions, ProbeNameTest, ::testing::ValuesIn(ProbeCases()), orvotest::NameByLabel());

TEST_P(ProbeNameTest, UsesTheHostsServiceName) {
  const ProbeCase& c = GetParam();
  NewInstallation("probe");
  ASSERT_TRUE(inst_->SetVersion(c.version));
  ASSERT_TRUE(inst_->CopyIn(orvotest::JoinPath(orvotest::TestBinDir(), L"orvoprobe.exe"), L"orvoprobe.exe"));
  const ProcessResult install = inst_->Run({L"-install"});
  const ProcessResult status = inst_->Run({L"status"}, L"orvoprobe.exe");
  const ProcessResult control = inst_->Run({L"control", L"128"}, L"orvoprobe.exe");
  const ProcessResult name = inst_->Run({L"name"}, L"orvoprobe.exe");
  if (c.named) {
    ASSERT_EQ(install.exitCode, 0u) << install.err;
    // The name alone, for scripts.
    EXPECT_EQ(name.exitCode, 0u) << name.err;
    EXPECT_EQ(Lf(name.out), inst_->ServiceName() + "\n");
    EXPECT_NE(Lf(status.out).find("service      : " + inst_->ServiceName() + "\n"), std::string::npos) << status.out;
    EXPECT_NE(Lf(status.out).find("state        : STOPPED"), std::string::npos) << status.out;
  } else {
    ASSERT_EQ(install.exitCode, static_cast<DWORD>(ERROR_INVALID_NAME));
    for (const ProcessResult* probe : {&status, &control, &name}) {
      EXPECT_EQ(probe->exitCode, 2u);
      EXPECT_EQ(probe->out, "");
      EXPECT_NE(probe->err.find("[Product] Version"), std::string::npos) << probe->err;
    }
  }
}

// ---- Installation paths -----------------------------------------------------

// The SCM would expand a "%" in the registered path: -install refuses such a
// folder with ERROR_BAD_PATHNAME and registers nothing.
class ExpandedPathTest : public ServiceVerbsTest, public ::testing::WithParamInterface<const wchar_t*> {};

INSTANTIATE_TEST_SUITE_P(Folders, ExpandedPathTest, ::testing::Values(L"at%windir%", L"at%NoSuchVariable%", L"at%one"),
                         [](const ::testing::TestParamInfo<const wchar_t*>& info) {
                           return orvotest::TestNameOf(orvotest::ToUtf8(info.param));
                         });

TEST_P(ExpandedPathTest, InstallRefusesAPathThatTheSCMWouldExpand) {
  const wchar_t* const folder = GetParam();
  inst_.reset();
  inst_ = std::make_unique<Installation>(orvotest::UniqueLabel("pct"), std::string(),
                                         folder + W(orvotest::UniqueLabel("")));
  ASSERT_TRUE(inst_->Ok()) << inst_->Error();
  const ProcessResult result = inst_->Run({L"-install"});
  EXPECT_EQ(result.exitCode, static_cast<DWORD>(ERROR_BAD_PATHNAME));
  EXPECT_EQ(result.out, "");
  // The reason, then the verb's failure line with the system's text and the log.
  const std::string err = Lf(result.err);
  const size_t firstEnd = err.find('\n');
  ASSERT_NE(firstEnd, std::string::npos) << err;
  EXPECT_NE(err.substr(0, firstEnd).find('%'), std::string::npos) << err;
  const std::string failure = err.substr(firstEnd + 1);
  EXPECT_EQ(failure.rfind("Unable to install " + inst_->ServiceName() + ". (Error 161) " + SystemText(161), 0), 0u)
      << err;
  EXPECT_NE(failure.find(" Trace log: "), std::string::npos) << err;
  EXPECT_EQ(failure.find('\n'), failure.size() - 1) << "one line: " << err;
  EXPECT_FALSE(orvotest::ServiceExists(ServiceName()));
  EXPECT_FALSE(orvotest::RegKeyExists(HKEY_LOCAL_MACHINE, orvotest::EventLogKey(ServiceName())));
}

}  // namespace
}  // namespace servicetest
