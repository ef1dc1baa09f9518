// CNTService through the real Service Control Manager, with testsvc.exe as the
// service: installation, the verbs, the reported states, controls and waits.
#include <windows.h>

#include <gtest/gtest.h>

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
  TestServiceSetup(const std::string& label, const std::string& behaviour,
                   const std::wstring& folder = std::wstring())
      : m_inst(label, std::string(), folder), m_name("TestSvc_" + m_inst.Version()) {
    m_inst.AlsoRemove(FromUtf8(m_name));
    if (!m_inst.Ok()) return;
    m_inst.CopyIn(JoinPath(TestBinDir(), L"testsvc.exe"), L"testsvc.exe");
    m_inst.WriteFile(L"testsvc.ini", "[TestSvc]\r\nName=" + m_name + "\r\n" + behaviour);
  }

  bool Ok() const { return m_inst.Ok(); }
  std::string Error() const { return m_inst.Error(); }
  const std::string& Name() const { return m_name; }
  std::wstring WName() const { return FromUtf8(m_name); }
  std::wstring Exe() const { return m_inst.Exe(L"testsvc.exe"); }
  ProcessResult Run(const std::vector<std::wstring>& args) const { return m_inst.Run(args, L"testsvc.exe"); }
  std::vector<LogRecord> Log() const { return m_inst.ReadLog(); }

  void PrintLog() const {
    printf("---- trace of %s ----\n%s", m_name.c_str(), Describe(Log()).c_str());
  }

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

// --- Installing -------------------------------------------------------------------

TEST_F(ServiceTest, InstallRegistersTheServiceAndItsEventSource) {
  const struct {
    const char* label;
    std::wstring folder;  // under the test's work folder
    bool quoted;
  } cases[] = {
      {"bare path", L"", false},
      {"path with a space", L"with space", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TestServiceSetup& svc = Make("install", "", c.folder);
    ASSERT_TRUE(svc.Ok()) << svc.Error();

    const ProcessResult r = svc.Run({L"-install"});
    EXPECT_EQ(r.exitCode, 0u) << Show(r);
    EXPECT_EQ(r.out, svc.Name() + " is Installed Successfully\n");
    EXPECT_EQ(r.err, "");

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
    EXPECT_EQ(ToUtf8(*file), ToUtf8(expectedPath));
    EXPECT_EQ(ReadRegDword(HKEY_LOCAL_MACHINE, key, L"TypesSupported"), std::optional<DWORD>(7));

    const std::vector<LogRecord> log = svc.Log();
    EXPECT_TRUE(TextsInOrder(log, "CNTService::ParseStandardArgs",
                             {"Entry", "Service Not found hence installing service.....",
                              "Service installed successfully"},
                             r.pid));
    EXPECT_TRUE(TextsInOrder(log, "CNTService::Install", {"Entry", "Exit"}, r.pid));
  }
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
    bool errLine;  // one line on stderr with the name and the exit code
    std::vector<std::string> traces;  // of ParseStandardArgs, in order
    After after;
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
  for (const auto& s : steps) {
    std::string label;
    for (const std::wstring& a : s.args) label += ToUtf8(a) + " ";
    SCOPED_TRACE(label);
    const ProcessResult r = svc.Run(s.args);
    EXPECT_EQ(r.exitCode, s.exitCode) << Show(r);
    EXPECT_EQ(r.out, s.out);
    if (s.errLine) {
      EXPECT_NE(r.err.find(n), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(std::to_string(s.exitCode)), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    } else {
      EXPECT_EQ(r.err, "");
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

  const std::vector<LogRecord> log = svc.Log();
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

TEST_F(ServiceTest, StartOutcomes) {
  DebugOutputListener listener;
  std::string error;
  ASSERT_TRUE(listener.Start(&error)) << error;

  const struct {
    const char* label;
    std::string behaviour;
    DWORD exitCode;  // of -start: 0 or the error
    DWORD state;     // right after -start
    bool runs;       // Run was reached
    std::vector<DWORD> states;  // reported, in order; empty: not checked
  } cases[] = {
      // OnInit fails: its last error, all 32 bits, or 1066 when it left none;
      // STOPPED comes twice (Initialize, then ServiceMain).
      {"OnInit fails with an error", "OnInitResult=0\r\nOnInitLastError=0xE0000123\r\n", 0xE0000123u, 1, false,
       {2, 1, 1}},
      {"OnInit fails with no error", "OnInitResult=0\r\nOnInitLastError=0\r\n", 1066, 1, false, {2, 1, 1}},
      // OnInit succeeds but leaves a last error behind: it must not count.
      {"OnInit succeeds with an error left", "OnInitLastError=5\r\n", 0, 4, true, {2, 4}},
      // A slow start that makes progress is waited for.
      {"slow start with checkpoints", "StartPendingMs=3000\r\nStartWaitHintMs=1000\r\n", 0, 4, true, {}},
      // One that makes none is given up after its hint.
      {"slow start without checkpoints",
       "StartPendingMs=15000\r\nStartWaitHintMs=1000\r\nStartCheckPoints=0\r\n", 1053, 2, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TestServiceSetup& svc = Make("start", c.behaviour);
    ASSERT_TRUE(svc.Ok()) << svc.Error();
    ASSERT_EQ(svc.Run({L"-install"}).exitCode, 0u);

    const ProcessResult r = svc.Run({L"-start"});
    EXPECT_EQ(r.exitCode, c.exitCode) << Show(r);
    SERVICE_STATUS_PROCESS status = {};
    const std::optional<SERVICE_STATUS_PROCESS> now = QueryStatus(svc.WName());
    ASSERT_TRUE(now);
    status = *now;
    EXPECT_EQ(status.dwCurrentState, c.state);
    if (c.state == 1) {
      EXPECT_EQ(status.dwWin32ExitCode, c.exitCode);
    }
    if (!c.states.empty()) {
      const DWORD last = c.states.back();
      // Wait for the final count of the last state before comparing.
      const size_t wanted = static_cast<size_t>(std::count(c.states.begin(), c.states.end(), last));
      const DWORD startTick = GetTickCount();
      StatusLines lines;
      do {
        lines = ParseStatusLines(listener.Lines(), 0, svc.Name());
        if (static_cast<size_t>(std::count(lines.states.begin(), lines.states.end(), last)) >= wanted) break;
        Sleep(50);
      } while (GetTickCount() - startTick < 30000);
      EXPECT_EQ(lines.states, c.states);
    }
    EXPECT_EQ(HasRecord(svc.Log(), "TestSvc::Run", "reached Run"), c.runs);
  }
}

}  // namespace
