// CNTService through the real Service Control Manager, with testsvc.exe as the
// service: installation, the verbs, the reported states, controls and waits.
#include <windows.h>

#include <gtest/gtest.h>

#include <ctype.h>
#include <stdio.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "service_control.h"
#include "test_support.h"
#include "trace.h"

const char* const g_pszTraceModule = "framework_system_tests.exe";

namespace {

using namespace orvotest;

// An installation with testsvc.exe in it, its behaviour in testsvc.ini and a
// service name of its own ("TestSvc_" and the installation's version).
class TestServiceSetup {
 public:
  TestServiceSetup(const std::string& label, const std::string& behaviour, const std::wstring& folder = std::wstring())
      : m_inst(label, std::string(), folder), m_name("TestSvc_" + m_inst.Version()) {
    m_inst.SetProgramService(FromUtf8(m_name));
    if (!m_inst.Ok()) return;
    m_inst.CopyIn(JoinPath(TestBinDir(), L"testsvc.exe"), L"testsvc.exe");
    m_inst.WriteFile(L"testsvc.ini", "[TestSvc]\r\nName=" + m_name + "\r\n" + behaviour);
  }

  // Ends the service's OnInit or Run (see testsvc.cpp), so that it stops by
  // itself, before the installation removes it. A STOP sent while it ends
  // anyway can leave Wine's SCM thinking it still runs.
  ~TestServiceSetup() {
    Release();
    const std::optional<SERVICE_STATUS_PROCESS> status = QueryStatus(WName());
    if (status && status->dwCurrentState != SERVICE_STOPPED) WaitForState(WName(), SERVICE_STOPPED, 30000);
  }
  TestServiceSetup(const TestServiceSetup&) = delete;
  TestServiceSetup& operator=(const TestServiceSetup&) = delete;

  void Release() const {
    UniqueHandle event(OpenEventA(EVENT_MODIFY_STATE, FALSE, ("Global\\" + m_name + "_release").c_str()));
    if (event) SetEvent(event.get());
  }

  // Gives the service another name (and keeps the behaviour it was made with).
  bool Rename(const std::string& name, const std::string& behaviour = std::string()) {
    m_name = name;
    return m_inst.WriteFile(L"testsvc.ini", "[TestSvc]\r\nName=" + m_name + "\r\n" + behaviour);
  }

  bool Ok() const { return m_inst.Ok(); }
  std::string Error() const { return m_inst.Error(); }
  const std::string& Name() const { return m_name; }
  std::wstring WName() const { return FromUtf8(m_name); }
  std::wstring Exe() const { return m_inst.Exe(L"testsvc.exe"); }
  ProcessResult Run(const std::vector<std::wstring>& args) const { return m_inst.Run(args, L"testsvc.exe"); }
  std::vector<LogRecord> Log() const { return m_inst.ReadLog(); }
  std::wstring LogPath() const { return m_inst.LogPath(); }

  void PrintLog() const { printf("---- trace of %s ----\n%s", m_name.c_str(), Describe(Log()).c_str()); }

 private:
  Installation m_inst;
  std::string m_name;
};

// Reports a verb's run in a failure message.
std::string Show(const ProcessResult& r) {
  return "exit " + std::to_string(r.exitCode) + (r.timedOut ? " (timed out)" : "") + "\nstdout: [" + r.out +
         "]\nstderr: [" + r.err + "]";
}

// Tests that make their own services; each is removed at the end, and its
// trace printed when the test failed.
class ServiceTest : public ::testing::Test {
 protected:
  TestServiceSetup& Make(const std::string& label, const std::string& behaviour = std::string(),
                         const std::wstring& folder = std::wstring()) {
    m_setups.push_back(std::make_unique<TestServiceSetup>(label, behaviour, folder));
    return *m_setups.back();
  }

  void TearDown() override {
    if (HasFailure()) {
      for (const auto& setup : m_setups) setup->PrintLog();
    }
    m_setups.clear();
  }

 private:
  std::vector<std::unique_ptr<TestServiceSetup>> m_setups;
};

// The debugger lines of SetStatus from one process (any, for pid 0): their
// states, in order.
// A line not of the exact form fails the test.
struct StatusLines {
  std::vector<DWORD> states;
  std::vector<std::string> handles;
  std::vector<DWORD> tids;
};

StatusLines ParseStatusLines(const std::vector<DebugLine>& lines, DWORD pid, const std::string& name) {
  StatusLines out;
  const std::string head = "[" + name + "](";
  const std::string middle = "): CNTService::SetStatus(";
  for (const DebugLine& line : lines) {
    if ((pid != 0 && line.pid != pid) || line.text.rfind(head, 0) != 0) continue;
    const std::string& t = line.text;
    size_t p = head.size();
    const size_t tidEnd = t.find(')', p);
    const size_t handleStart = tidEnd == std::string::npos ? std::string::npos : tidEnd + middle.size();
    const size_t comma = t.find(", ", p);
    const bool formOk = tidEnd != std::string::npos && t.compare(tidEnd, middle.size(), middle) == 0 &&
                        comma != std::string::npos && comma > handleStart && t.size() >= 3 &&
                        t.compare(t.size() - 2, 2, ")\n") == 0;
    auto digits = [](const std::string& s) {
      return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
    };
    std::string tid, handle, state;
    if (formOk) {
      tid = t.substr(p, tidEnd - p);
      handle = t.substr(handleStart, comma - handleStart);
      state = t.substr(comma + 2, t.size() - 2 - (comma + 2));
    }
    EXPECT_TRUE(formOk && digits(tid) && digits(handle) && digits(state)) << "not of the form: [" << t << "]";
    if (!(formOk && digits(tid) && digits(handle) && digits(state))) continue;
    out.states.push_back(static_cast<DWORD>(std::stoul(state)));
    out.handles.push_back(handle);
    out.tids.push_back(static_cast<DWORD>(std::stoul(tid)));
  }
  return out;
}

// The process that wrote the first status line of the service.
DWORD ParseStatusPid(const std::vector<DebugLine>& lines, const std::string& name) {
  for (const DebugLine& line : lines) {
    if (line.text.rfind("[" + name + "](", 0) == 0) return line.pid;
  }
  return 0;
}

// --- Installing -------------------------------------------------------------------

struct InstallCase {
  const char* label;
  const wchar_t* folder;  // under the test's work folder
  bool quoted;
};

// One row a case, as the table reads.
// clang-format off
const InstallCase kInstallCases[] = {
    {"bare path", L"", false},
    {"path with a space", L"with space", true},
};
// clang-format on

class InstallTest : public ServiceTest, public ::testing::WithParamInterface<InstallCase> {};

INSTANTIATE_TEST_SUITE_P(Paths, InstallTest, ::testing::ValuesIn(kInstallCases), orvotest::NameByLabel());

TEST_P(InstallTest, InstallRegistersTheServiceAndItsEventSource) {
  const InstallCase& c = GetParam();
  TestServiceSetup& svc = Make("install", "", c.folder);
  ASSERT_TRUE(svc.Ok()) << svc.Error();

  const ProcessResult r = svc.Run({L"-install"});
  EXPECT_EQ(r.exitCode, 0u) << Show(r);
  EXPECT_EQ(WithoutCarriageReturns(r.out), svc.Name() + " is Installed Successfully\n");
  EXPECT_EQ(WithoutRefusedSettingLines(r.err), "");

  const std::wstring expectedPath = c.quoted ? L"\"" + svc.Exe() + L"\"" : svc.Exe();
  DWORD error = 0;
  const std::optional<ServiceConfig> config = QueryConfig(svc.WName(), &error);
  ASSERT_TRUE(config) << "QueryServiceConfig: " << error;
  // Wine quotes a bare path with a space itself when it starts the process:
  // only the stored path shows a missing quote.
  EXPECT_EQ(ToUtf8(config->binaryPath), ToUtf8(expectedPath));
  EXPECT_EQ(config->serviceType, 0x110u);
  EXPECT_EQ(config->startType, 2u);
  EXPECT_EQ(config->errorControl, 1u);
  EXPECT_EQ(config->account, L"LocalSystem");
  EXPECT_EQ(ToUtf8(config->displayName), svc.Name());

  const std::wstring key = EventLogKey(svc.WName());
  DWORD type = 0;
  const std::optional<std::wstring> file = ReadRegString(HKEY_LOCAL_MACHINE, key, L"EventMessageFile", &type);
  ASSERT_TRUE(file) << "no EventMessageFile";
  EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
  // A file name, loaded as it stands: never quoted.
  EXPECT_EQ(ToUtf8(*file), ToUtf8(svc.Exe()));
  EXPECT_EQ(ReadRegDword(HKEY_LOCAL_MACHINE, key, L"TypesSupported"), std::optional<DWORD>(7));

  const std::vector<LogRecord> log = svc.Log();
  EXPECT_TRUE(TextsInOrder(
      log, "CNTService::ParseStandardArgs",
      {"Entry", "Service Not found hence installing service.....", "Service installed successfully"}, r.pid));
  EXPECT_TRUE(TextsInOrder(log, "CNTService::Install", {"Entry", "Exit"}, r.pid));
}

// A folder under the work folder that makes <folder>\testsvc.exe exactly
// length characters long (components kept under 255 characters).
std::wstring FolderForExePath(const std::wstring& head, size_t length) {
  const size_t fixed = WorkDir().size() + 1 + std::wstring(L"\\testsvc.exe").size();
  if (length < fixed + head.size()) return std::wstring();
  std::wstring folder = head;
  size_t left = length - fixed - head.size();
  while (left > 0) {
    const size_t part = left > 200 ? 200 : left;
    if (left > 200) {
      folder += std::wstring(part - 1, L'x') + L"\\";
    } else {
      folder += std::wstring(part, L'x');
    }
    left -= part;
  }
  return folder;
}

TEST_F(ServiceTest, InstallQuotesTheLongestModulePathUncut) {
  // 259 characters: the longest path a module can have, with a space.
  const std::wstring folder = FolderForExePath(L"long 259 ", 259);
  ASSERT_FALSE(folder.empty());
  TestServiceSetup& svc = Make("longpath", "", folder);
  ASSERT_TRUE(svc.Ok()) << svc.Error();
  ASSERT_EQ(svc.Exe().size(), 259u);

  const ProcessResult r = svc.Run({L"-install"});
  EXPECT_EQ(r.exitCode, 0u) << Show(r);
  const std::wstring quoted = L"\"" + svc.Exe() + L"\"";
  const std::optional<ServiceConfig> config = QueryConfig(svc.WName());
  ASSERT_TRUE(config);
  EXPECT_EQ(ToUtf8(config->binaryPath), ToUtf8(quoted));
  EXPECT_EQ(ReadRegString(HKEY_LOCAL_MACHINE, EventLogKey(svc.WName()), L"EventMessageFile"),
            std::optional<std::wstring>(svc.Exe()));
}

TEST_F(ServiceTest, InstallRefusesAPathLongerThanItCanHold) {
  const std::wstring folder = FolderForExePath(L"long300", 300);
  ASSERT_FALSE(folder.empty());
  TestServiceSetup& svc = Make("longpath", "", folder);
  if (!svc.Ok()) GTEST_SKIP() << "cannot make a 300-character path here: " << svc.Error();

  // Past MAX_PATH a system may refuse to start the program at all.
  orvotest::StartMayFail mayFail;
  ProcessResult r = svc.Run({L"-install"});
  // Past MAX_PATH only the \\?\ form of the path may start a program.
  if (r.startError != 0) r = RunProcess(L"\\\\?\\" + svc.Exe(), {L"-install"});
  // Only the answers of a path too long to start from (Wine 8 gives 2, and
  // now and then 123 for the \\?\ form under load); any other start failure
  // is no skip.
  ASSERT_TRUE(r.ran || r.startError == ERROR_FILE_NOT_FOUND || r.startError == ERROR_PATH_NOT_FOUND ||
              r.startError == ERROR_FILENAME_EXCED_RANGE || r.startError == ERROR_INVALID_NAME)
      << "the start failed with " << r.startError;
  if (r.startError != 0) {
    GTEST_SKIP() << "this system cannot start a program from a 300-character path (error " << r.startError
                 << "; Wine 8 cannot)";
  }
  EXPECT_NE(r.exitCode, 0u) << Show(r);
  // The line is on standard error, the system's text and the trace log after it.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(WithoutCarriageReturns(r.err).rfind(
                "Unable to install " + svc.Name() + ". (Error " + std::to_string(r.exitCode) + ") ", 0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find(" Trace log: "), std::string::npos) << r.err;
  EXPECT_TRUE(HasRecord(svc.Log(), "CNTService::ParseStandardArgs", "Unable to install service", r.pid));
  EXPECT_FALSE(ServiceExists(svc.WName()));
  EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE, EventLogKey(svc.WName())));
}

TEST_F(ServiceTest, UninstallLeavesTheEventSource) {
  TestServiceSetup& svc = Make("uninstall");
  ASSERT_TRUE(svc.Ok()) << svc.Error();
  ASSERT_EQ(svc.Run({L"-install"}).exitCode, 0u);

  const ProcessResult r = svc.Run({L"-uninstall"});
  EXPECT_EQ(r.exitCode, 0u) << Show(r);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(ServiceExists(svc.WName()));
  EXPECT_TRUE(RegKeyExists(HKEY_LOCAL_MACHINE, EventLogKey(svc.WName())));
  EXPECT_TRUE(TextsInOrder(svc.Log(), "CNTService::Uninstall", {"Entry", "Exit"}, r.pid));
}

// "-uninstall" says "is not installed" only when the SCM says so (1060); any
// other failure to find the service (here a name the SCM refuses) is the
// failure line with its error.
TEST_F(ServiceTest, UninstallCallsOnlyAMissingServiceNotInstalled) {
  TestServiceSetup& svc = Make("notinstalled");
  ASSERT_TRUE(svc.Ok()) << svc.Error();
  ASSERT_TRUE(svc.Rename("TestSvc\\" + svc.Name()));
  const ProcessResult r = svc.Run({L"-uninstall"});
  EXPECT_EQ(r.exitCode, static_cast<DWORD>(ERROR_INVALID_NAME)) << Show(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(WithoutCarriageReturns(r.err).rfind("Could not remove " + svc.Name() + ". Error 123 ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(" Trace log: "), std::string::npos) << r.err;
}

// --- The verbs, one service through its life ------------------------------------

enum class After { kMissing, kStopped, kRunning };

TEST_F(ServiceTest, VerbsInAnyCaseEndInTheAskedState) {
  TestServiceSetup& svc = Make("verbs");
  ASSERT_TRUE(svc.Ok()) << svc.Error();
  const std::string n = svc.Name();
  const char* const kStartTraces[] = {"Before calling StartServiceByName", "After calling StartServiceByName"};
  const char* const kStopTraces[] = {"Before calling StopServiceByName", "After calling StopServiceByName"};
  const std::vector<std::string> start(std::begin(kStartTraces), std::end(kStartTraces));
  const std::vector<std::string> stop(std::begin(kStopTraces), std::end(kStopTraces));

  const struct {
    std::vector<std::wstring> args;
    DWORD exitCode;
    std::string out;
    bool errLine;                     // one line on stderr with the name and the exit code
    std::vector<std::string> traces;  // of ParseStandardArgs, in order
    After after;
    // One row a case, as the table reads.
    // clang-format off
  } steps[] = {
      // Not installed yet.
      {{L"-start"}, 1060, "", true, start, After::kMissing},
      {{L"-stop"}, 1060, "", true, stop, After::kMissing},
      {{L"-uninstall"}, 0, n + " is not installed\n", false,
       {"Service Not Found :: Unable to uninstall the service bcoz"}, After::kMissing},
      // Installing, twice.
      {{L"-install"}, 0, n + " is Installed Successfully\n", false,
       {"Service Not found hence installing service.....", "Service installed successfully"}, After::kStopped},
      {{L"-INSTALL", L"extra"}, 0, n + " is already installed\n", false, {"Service is Already installed"},
       After::kStopped},
      // Stopping a stopped service is where -stop leads anyway.
      {{L"-Stop"}, 0, "", false, stop, After::kStopped},
      // Starting waits for RUNNING; a second start finds it running.
      {{L"-Start", L"-stop", L"more"}, 0, "", false, start, After::kRunning},
      {{L"-start"}, 0, "", false, start, After::kRunning},
      // Stopping waits for STOPPED.
      {{L"-sToP"}, 0, "", false, stop, After::kStopped},
      {{L"-UNINSTALL"}, 0, "", false, {"Uninstall Success"}, After::kMissing},
  };
  // clang-format on
  for (const auto& s : steps) {
    std::string label;
    for (const std::wstring& a : s.args) label += ToUtf8(a) + " ";
    SCOPED_TRACE(label);
    const ProcessResult r = svc.Run(s.args);
    EXPECT_EQ(r.exitCode, s.exitCode) << Show(r);
    EXPECT_EQ(WithoutCarriageReturns(r.out), s.out);
    if (s.errLine) {
      const std::string err = WithoutCarriageReturns(r.err);
      EXPECT_NE(err.find(n), std::string::npos) << err;
      EXPECT_NE(err.find(std::to_string(s.exitCode)), std::string::npos) << err;
      EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    } else {
      EXPECT_EQ(WithoutRefusedSettingLines(r.err), "");
    }
    EXPECT_TRUE(TextsInOrder(svc.Log(), "CNTService::ParseStandardArgs", s.traces, r.pid));

    // Read at once: the verb itself waited.
    const std::optional<SERVICE_STATUS_PROCESS> status = QueryStatus(svc.WName());
    switch (s.after) {
      case After::kMissing:
        EXPECT_FALSE(status);
        break;
      case After::kStopped:
        ASSERT_TRUE(status);
        EXPECT_EQ(status->dwCurrentState, 1u);
        break;
      case After::kRunning:
        ASSERT_TRUE(status);
        EXPECT_EQ(status->dwCurrentState, 4u);
        break;
    }
  }
}

// --- A normal run: the states reported ------------------------------------------

TEST_F(ServiceTest, NormalRunReportsStartPendingRunningStopPendingStopped) {
  TestServiceSetup& svc = Make("states");
  ASSERT_TRUE(svc.Ok()) << svc.Error();
  DebugOutputListener listener;
  std::string error;
  ASSERT_TRUE(listener.Start(&error)) << error;

  ASSERT_EQ(svc.Run({L"-install"}).exitCode, 0u);
  ProcessResult r = svc.Run({L"-start"});
  ASSERT_EQ(r.exitCode, 0u) << Show(r);
  const std::optional<SERVICE_STATUS_PROCESS> running = QueryStatus(svc.WName());
  ASSERT_TRUE(running);
  const DWORD pid = running->dwProcessId;
  r = svc.Run({L"-stop"});
  ASSERT_EQ(r.exitCode, 0u) << Show(r);

  const std::string stopped = "1)\n";
  ASSERT_TRUE(listener.WaitFor([&](const DebugLine& l) {
    return l.pid == pid && l.text.size() > stopped.size() &&
           l.text.compare(l.text.size() - stopped.size(), stopped.size(), stopped) == 0;
  }));
  const StatusLines lines = ParseStatusLines(listener.Lines(), pid, svc.Name());
  EXPECT_EQ(lines.states, (std::vector<DWORD>{2, 4, 3, 1}));
  for (const std::string& handle : lines.handles) {
    EXPECT_EQ(handle, lines.handles.front());
    EXPECT_NE(handle, "0");
  }

  std::vector<LogRecord> log;
  EXPECT_TRUE(WaitForRecord(svc.LogPath(), "CNTService::ServiceMain", "Exit", pid, 30000, &log));
  // Start and RUNNING come from the service-main thread, as does the final STOPPED.
  const std::vector<LogRecord> main = FindRecords(log, "CNTService::ServiceMain", "Entry", pid);
  ASSERT_EQ(main.size(), 1u) << Describe(log);
  if (lines.tids.size() == 4) {
    EXPECT_EQ(lines.tids[0], main[0].tid);
    EXPECT_EQ(lines.tids[1], main[0].tid);
    EXPECT_EQ(lines.tids[3], main[0].tid);
  }
  EXPECT_TRUE(RecordsInOrder(log,
                             {{"CNTService::ServiceMain", "Entry"},
                              {"CNTService::Initialize", "Entry"},
                              {"TestSvc::OnInit", "reached OnInit"},
                              {"CNTService::Initialize", "Exit"},
                              {"TestSvc::Run", "reached Run"},
                              {"CNTService::Handler", "Entry"},
                              {"TestSvc::OnStop", "reached OnStop"},
                              {"TestSvc::Run", "Run ends"},
                              {"CNTService::ServiceMain", "Exit"}},
                             pid));
}

// --- How a start ends ----------------------------------------------------------

struct StartCase {
  const char* label;
  std::string behaviour;
  DWORD exitCode;              // of -start: 0 or the error
  DWORD state;                 // right after -start
  bool runs;                   // Run was reached
  std::vector<DWORD> states;   // reported, in order; empty: not checked
  DWORD specificExitCode = 0;  // with 1066 (ERROR_SERVICE_SPECIFIC_ERROR)
};

class StartTest : public ServiceTest {
 protected:
  void SetUp() override {
    // A slow reader keeps each status line's writer waiting a little, as a
    // debugger does: what the service reports must not depend on its speed.
    m_listener.SetReplyDelay(200);
    std::string error;
    ASSERT_TRUE(m_listener.Start(&error)) << error;
  }

  void Check(const StartCase& c) {
    SCOPED_TRACE(c.label);
    TestServiceSetup& svc = Make("start", c.behaviour);
    ASSERT_TRUE(svc.Ok()) << svc.Error();
    ASSERT_EQ(svc.Run({L"-install"}).exitCode, 0u);

    const ProcessResult r = svc.Run({L"-start"});
    EXPECT_EQ(r.exitCode, c.exitCode) << Show(r);
    const std::optional<SERVICE_STATUS_PROCESS> status = QueryStatus(svc.WName());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->dwCurrentState, c.state);
    if (c.state == SERVICE_STOPPED) {
      EXPECT_EQ(status->dwWin32ExitCode, c.exitCode);
      if (c.exitCode == ERROR_SERVICE_SPECIFIC_ERROR) {
        EXPECT_EQ(status->dwServiceSpecificExitCode, c.specificExitCode);
      }
    }

    if (!c.states.empty()) {
      // Every line that will come has come once the process that wrote them
      // has ended (or, for a service still running, once the last one is in).
      const std::string head = "[" + svc.Name() + "](";
      ASSERT_TRUE(m_listener.WaitFor([&](const DebugLine& l) { return l.text.rfind(head, 0) == 0; }));
      const DWORD pid = ParseStatusPid(m_listener.Lines(), svc.Name());
      if (c.state == SERVICE_STOPPED) {
        UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, pid));
        if (process) WaitForSingleObject(process.get(), 30000);
      }
      StatusLines lines;
      orvotest::PollUntil(
          [&] {
            lines = ParseStatusLines(m_listener.Lines(), pid, svc.Name());
            return lines.states.size() >= c.states.size();
          },
          c.state == SERVICE_STOPPED ? 2000u : orvotest::kPollBoundMs, 50);
      EXPECT_EQ(lines.states, c.states);
    }

    const std::vector<LogRecord> log = svc.Log();
    EXPECT_EQ(HasRecord(log, "TestSvc::Run", "reached Run"), c.runs);
    if (c.state == SERVICE_STOPPED) {
      // The service-main thread finished before its process ended.
      EXPECT_TRUE(HasRecord(log, "CNTService::ServiceMain", "Exit"));
      // A failed start is a failed run: one event, before the final STOPPED.
      EXPECT_EQ(FindRecords(log, "ReportRunFailure", "Entry").size(), 1u);
      EXPECT_TRUE(TextsInOrder(log, "ReportServiceEvent", {"Entry", "Exit"}));
    }
  }

  DebugOutputListener m_listener;
};

// Its result, all 32 bits, whatever last error it leaves. STOPPED comes twice:
// from Initialize, then from ServiceMain.
// One row a case, as the table reads.
// clang-format off
const StartCase kFailedOnInitCases[] = {
    {"OnInit fails with an error", "OnInitWin32=0xE0000123\r\n", 0xE0000123u, 1, false, {2, 1, 1}},
    {"OnInit fails with another last error left", "OnInitWin32=0xE0000123\r\nOnInitLastError=5\r\n",
     0xE0000123u, 1, false, {2, 1, 1}},
    {"OnInit fails with no last error", "OnInitWin32=1066\r\nOnInitSpecific=42\r\nOnInitLastError=0\r\n", 1066, 1,
     false, {2, 1, 1}, 42},
};
// clang-format on

// One row a case, as the table reads.
// clang-format off
const StartCase kProgressCases[] = {
    // A last error that a successful OnInit leaves behind does not count.
    {"OnInit succeeds with an error left", "OnInitLastError=5\r\n", 0, 4, true, {2, 4}},
    // A slow start that makes progress is waited for...
    {"slow start with checkpoints", "StartPendingMs=3000\r\nStartWaitHintMs=1000\r\n", 0, 4, true, {}},
    // ...one that makes none is given up after its hint.
    {"slow start without checkpoints", "StartPendingMs=15000\r\nStartWaitHintMs=1000\r\nStartCheckPoints=0\r\n",
     1053, 2, false, {}},
};
// clang-format on

class StartCaseTest : public StartTest, public ::testing::WithParamInterface<StartCase> {};

INSTANTIATE_TEST_SUITE_P(FailedOnInitReportsStoppedTwiceWithItsErrorAndNeverRuns, StartCaseTest,
                         ::testing::ValuesIn(kFailedOnInitCases), orvotest::NameByLabel());
INSTANTIATE_TEST_SUITE_P(StartWaitsWhileTheServiceMakesProgress, StartCaseTest, ::testing::ValuesIn(kProgressCases),
                         orvotest::NameByLabel());

TEST_P(StartCaseTest, EndsAsTheServiceMakesIt) { Check(GetParam()); }

// --- The stop wait gives up on a service stuck in STOP_PENDING ------------------

TEST_F(ServiceTest, StopWaitGivesUpOnAServiceStuckStopping) {
  TestServiceSetup& svc = Make("stuck", "StopPendingForever=1\r\n");
  ASSERT_TRUE(svc.Ok()) << svc.Error();
  ASSERT_EQ(svc.Run({L"-install"}).exitCode, 0u);
  ASSERT_EQ(StartServiceRetrying(svc.WName()), 0u);
  ASSERT_TRUE(WaitForState(svc.WName(), SERVICE_RUNNING));

  // A 2 s floor instead of 30 s; the service gives no wait hint.
  const StepResult stopped = StopServiceByName(svc.Name().c_str(), 2000);
  EXPECT_EQ(stopped.dwWin32, static_cast<DWORD>(ERROR_SERVICE_REQUEST_TIMEOUT));
  const std::optional<SERVICE_STATUS_PROCESS> status = QueryStatus(svc.WName());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->dwCurrentState, 3u);
  EXPECT_FALSE(HasRecord(svc.Log(), "TestSvc::Run", "Run ends"));

  // Once Run ends after all, the final STOPPED still gets through.
  svc.Release();
  EXPECT_TRUE(WaitForState(svc.WName(), SERVICE_STOPPED));
}

// --- From a console, with no verb: the dispatcher call fails ---------------------

struct ConsoleCase {
  const char* label;
  std::vector<std::wstring> args;
  std::string parseTrace;  // what ParseStandardArgs says before it gives 0
};

// One row a case, as the table reads.
// clang-format off
const ConsoleCase kConsoleCases[] = {
    {"no argument", {}, "No Arguments hence returning"},
    {"unknown word", {L"-bogus", L"-install"}, "Exit"},
};
// clang-format on

class ConsoleRunTest : public ServiceTest, public ::testing::WithParamInterface<ConsoleCase> {};

INSTANTIATE_TEST_SUITE_P(Arguments, ConsoleRunTest, ::testing::ValuesIn(kConsoleCases), orvotest::NameByLabel());

TEST_P(ConsoleRunTest, WithoutAVerbReportsTheDispatcherFailure) {
  const ConsoleCase& c = GetParam();
  TestServiceSetup& svc = Make("console");
  ASSERT_TRUE(svc.Ok()) << svc.Error();
  ASSERT_TRUE(PrepareConsoleDispatcherFailure());
  const ProcessResult r = svc.Run(c.args);
  EXPECT_EQ(r.exitCode, 0u) << Show(r);
  EXPECT_EQ(r.out, "Service Name :: " + svc.Name());

  const std::vector<LogRecord> log = svc.Log();
  EXPECT_TRUE(TextsInOrder(log, "CNTService::ParseStandardArgs", {"Entry", c.parseTrace}, r.pid));
  EXPECT_TRUE(TextsInOrder(log, "CNTService::StartService",
                           {"Entry", "Before calling StartServiceCtrlDispatcher", "StartServiceCtrlDispatcher Failed",
                            "Last:1063", "After calling StartServiceCtrlDispatcher", "Exit"},
                           r.pid));
  for (const char* text : {"StartServiceCtrlDispatcher Failed", "Last:1063"}) {
    for (const LogRecord& record : FindRecords(log, "CNTService::StartService", text, r.pid)) {
      EXPECT_EQ(record.level, "TRACE") << text;
    }
  }
  EXPECT_FALSE(ServiceExists(svc.WName()));
}

// --- Controls that reach a running service ---------------------------------------

struct ControlCase {
  const char* label;
  DWORD code;
  const char* reached;  // the test service's record; "" for none
  DWORD refusedWith;    // the SCM's error when it must not deliver it, else 0
};

void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.label; }

// One running service for the whole table, listened to for status lines.
class ControlTest : public ::testing::TestWithParam<ControlCase> {
 protected:
  static void SetUpTestSuite() {
    s_svc = new TestServiceSetup("controls", "");
    if (!s_svc->Ok()) return;
    if (s_svc->Run({L"-install"}).exitCode != 0) return;
    if (StartServiceRetrying(s_svc->WName()) != 0) return;
    WaitForState(s_svc->WName(), SERVICE_RUNNING);
  }
  static void TearDownTestSuite() {
    delete s_svc;
    s_svc = nullptr;
  }
  void TearDown() override {
    if (HasFailure()) s_svc->PrintLog();
  }

  // The test service's own records after index from, of its process.
  static std::vector<std::string> ReachedSince(const std::vector<LogRecord>& log, size_t from, DWORD pid) {
    std::vector<std::string> out;
    for (size_t i = from; i < log.size(); ++i) {
      if (log[i].pid == pid && log[i].function.rfind("TestSvc::", 0) == 0) out.push_back(log[i].text);
    }
    return out;
  }

  static TestServiceSetup* s_svc;
};
TestServiceSetup* ControlTest::s_svc = nullptr;

// A control the service handles and that marks the end of what came before.
constexpr DWORD kBarrier = 200;

TEST_P(ControlTest, ReachesItsHandlerAndTheStatusStays) {
  const ControlCase& c = GetParam();
  ASSERT_TRUE(s_svc->Ok()) << s_svc->Error();
  std::optional<SERVICE_STATUS_PROCESS> before = QueryStatus(s_svc->WName());
  ASSERT_TRUE(before && before->dwCurrentState == SERVICE_RUNNING) << "the service does not run";
  const DWORD pid = before->dwProcessId;
  const size_t from = s_svc->Log().size();

  SERVICE_STATUS status = {};
  const DWORD error = SendControl(s_svc->WName(), c.code, &status);
  EXPECT_EQ(error, c.refusedWith);
  if (error == 0) {
    EXPECT_EQ(status.dwCurrentState, 4u);
    // STOP | SHUTDOWN | PRESHUTDOWN.
    EXPECT_EQ(status.dwControlsAccepted, 0x105u);
    EXPECT_EQ(status.dwWin32ExitCode, 0u);
  }

  ASSERT_EQ(SendControl(s_svc->WName(), kBarrier), 0u);
  std::vector<LogRecord> log;
  ASSERT_TRUE(WaitForRecord(s_svc->LogPath(), "TestSvc::OnUserControl", "reached OnUserControl 200", pid, 30000, &log));
  std::vector<std::string> expected;
  if (c.reached[0] && error == 0) expected.push_back(c.reached);
  expected.push_back("reached OnUserControl 200");
  EXPECT_EQ(ReachedSince(log, from, pid), expected);
  // Each control went through the handler once, in and out, one after the
  // other: the barrier's exit may still be on its way, so wait for it.
  const size_t calls = error == 0 ? 2u : 1u;
  std::vector<std::string> handler;
  orvotest::PollUntil([&] {
    log = s_svc->Log();
    handler.clear();
    for (size_t i = from; i < log.size(); ++i) {
      if (log[i].pid == pid && log[i].function == "CNTService::Handler") handler.push_back(log[i].text);
    }
    return handler.size() >= 2 * calls;
  });
  std::vector<std::string> inAndOut;
  for (size_t i = 0; i < calls; ++i) {
    inAndOut.push_back("Entry");
    inAndOut.push_back("Exit");
  }
  EXPECT_EQ(handler, inAndOut);

  const std::optional<SERVICE_STATUS_PROCESS> after = QueryStatus(s_svc->WName());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->dwCurrentState, 4u);
}

INSTANTIATE_TEST_SUITE_P(Codes, ControlTest,
                         ::testing::Values(
                             // Delivered by every SCM.
                             ControlCase{"interrogate", 4, "reached OnInterrogate", 0},
                             ControlCase{"user 128", 128, "reached OnUserControl 128", 0},
                             ControlCase{"user 130", 130, "reached OnUserControl 130", 0},
                             ControlCase{"user 255", 255, "reached OnUserControl 255", 0},
                             // The service accepts no pause or continue: the SCM keeps these from it
                             // (and the handler's routing of them is checked in-process).
                             ControlCase{"pause", 2, "reached OnPause", 1052},
                             ControlCase{"continue", 3, "reached OnContinue", 1052},
                             ControlCase{"paramchange 6", 6, "", 1052},
                             // Only the system sends SHUTDOWN and PRESHUTDOWN; ControlService refuses them
                             // (their routing to the stop path is checked in-process).
                             ControlCase{"shutdown 5", 5, "reached OnStop", 87},
                             ControlCase{"preshutdown 15", 15, "reached OnStop", 87},
                             // Reserved for the system, not a control at all.
                             ControlCase{"reserved 127", 127, "", 87}),
                         orvotest::NameByLabel());

}  // namespace
