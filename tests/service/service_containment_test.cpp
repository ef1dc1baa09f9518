// A core that holds the loader lock (its DllMain hangs as it is loaded or
// unloaded, overflows its stack there, or one of its threads keeps the lock),
// a tiny preshutdown timeout, and another process that keeps the trace log's
// lock while it moves the lock's count: through the real SCM, the service
// still reports its end, its process is gone with the documented code, a STOP
// is acted on whatever the run's own work is doing, and the verbs answer.
#include <windows.h>

#include <stdio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_lock_holder.h"
#include "service_fixture.h"
#include "unique_handles.h"

namespace servicetest {
namespace {

using orvotest::FindRecords;
using orvotest::HasRecord;

// The short start-up bound of the tests' build, the clean-up bound of a 4 s
// preshutdown timeout, and the one of the timeout -install sets, which a run
// that could not read its own follows.
constexpr DWORD kStartBoundMs = 3000;
constexpr DWORD kCleanupBoundMs = 3000;
constexpr DWORD kDefaultCleanupBoundMs = 45000;
constexpr DWORD kPreshutdownMs = 4000;
// A bound ends the run within this (kBoundEndMs in framework/status_reporter.h).
constexpr DWORD kBoundEndMs = 5000;
// A loaded machine's slack on top of a bound.
constexpr DWORD kSlackMs = 15000;
constexpr char kGateName[] = "Global\\orvo-contain-gate";

// The index of the first record of pid with that function (and text, when
// given) in the log, or records.size().
size_t IndexOf(const std::vector<orvotest::LogRecord>& records, const std::string& function, const std::string& text) {
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].function == function && (text.empty() || records[i].text == text)) return i;
  }
  return records.size();
}

struct ContainCase {
  const char* label;
  std::string fixtureIni;
  // How the run is driven: -start answers startCode; or the service is
  // started, seen RUNNING and, once waitRecord is traced, sent a STOP.
  bool stopAfterRunning;
  DWORD startCode;
  const char* waitRecordFunction;
  const char* waitRecordText;
  // The final STOPPED the service reports (none required for a crash, or for
  // an end whose report may need a lock the core holds).
  bool reportsStopped;
  DWORD win32ExitCode;
  DWORD specificExitCode;
  DWORD processExitCode;
  // The record that names what hung; null for none. Required unless optional.
  const char* recordTextStart;
  bool recordOptional;
  DWORD boundMs;  // the bound the case waits for (0: none)
  DWORD preshutdownMs;
};

std::vector<ContainCase> ContainCases() {
  const std::string gate = std::string("FaultGate=") + kGateName + "\r\n";
  return {
      // The start-up bound ends it, with the start-up's code; the record names the load.
      {"DllMain hangs as the core is loaded", "[Core]\r\nDllMainHang=Attach\r\n", false, ERROR_SERVICE_SPECIFIC_ERROR,
       nullptr, nullptr, true, ERROR_SERVICE_SPECIFIC_ERROR, 12, ERROR_SERVICE_SPECIFIC_ERROR,
       "The load of orvocore.dll (its DllMain) did not return within 3 s: ", false, kStartBoundMs, 0},
      // The clean-up bound ends it, as a clean stop; the record names the unload.
      {"DllMain hangs as the core is unloaded", "[Core]\r\nDllMainHang=Detach\r\n", true, 0, "AfterRunningWork",
       "Exit", true, 0, 0, 0,
       "The unload of orvocore.dll (its DllMain) did not return within 3 s (preshutdown timeout 4 s): ", false,
       kCleanupBoundMs, kPreshutdownMs},
      // A crash: the checkpoint thread ran before the load, so START_PENDING
      // went out and the SCM's client sees the process end (1067). The report
      // needs the loader lock that the overflowing DllMain holds.
      {"DllMain overflows its stack as the core is loaded", "[Core]\r\nCrash=AttachOverflow\r\n" + gate, false,
       ERROR_PROCESS_ABORTED, nullptr, nullptr, false, 0, 0, EXCEPTION_STACK_OVERFLOW, nullptr, true, 0, 0},
      // A thread of the core takes the loader lock once the service ran 20 ms:
      // the run's own work after RUNNING may not get far, the STOP is acted on
      // all the same, and the clean-up (whose worker cannot end without the
      // lock) is ended by the bound: the service's own when it could be read
      // still, else the one of the timeout -install sets.
      {"a thread of the core keeps the loader lock 20 ms after start-up", "[Core]\r\nLoaderLockAfterMs=20\r\n", true,
       0, "AgentServerCoreStartUp", "A thread of the core takes the loader lock", true, 0, 0, 0,
       "AgentServerCoreCleanUp did not return within ", false, kCleanupBoundMs, kPreshutdownMs},
      // The same once the run's work is done: the service's own bound holds.
      {"a thread of the core keeps the loader lock 2 s after start-up", "[Core]\r\nLoaderLockAfterMs=2000\r\n", true, 0,
       "AgentServerCoreStartUp", "A thread of the core takes the loader lock", true, 0, 0, 0,
       "AgentServerCoreCleanUp did not return within 3 s (preshutdown timeout 4 s): ", false, kCleanupBoundMs,
       kPreshutdownMs},
      // A clean-up that hangs holding the process heap's lock: the report may
      // need the heap (then the SCM keeps STOP_PENDING, as for a crash), but
      // the process ends, with the clean stop's code, within the bound's end.
      {"the clean-up hangs holding the heap's lock", "[Core]\r\nCleanUpHangHeapLocked=1\r\n", true, 0,
       "AfterRunningWork", "Exit", false, 0, 0, 0, "AgentServerCoreCleanUp did not return within 3 s", true,
       kCleanupBoundMs, kPreshutdownMs},
      // A preshutdown timeout of nothing: the floor of the clean-up bound lets
      // a healthy clean-up of 300 ms end as usual.
      {"a preshutdown timeout of 1 ms", "[Core]\r\nCleanUpDelayMs=300\r\n", true, 0, "AfterRunningWork", "Exit", true,
       0, 0, 0, nullptr, false, 0, 1},
      {"a preshutdown timeout of 0 ms", "[Core]\r\nCleanUpDelayMs=300\r\n", true, 0, "AfterRunningWork", "Exit", true,
       0, 0, 0, nullptr, false, 0, 0xFFFFFFFF},
  };
}

class ServiceContainmentTest : public ServiceTest, public ::testing::WithParamInterface<ContainCase> {};

INSTANTIATE_TEST_SUITE_P(Contain, ServiceContainmentTest, ::testing::ValuesIn(ContainCases()),
                         orvotest::NameByLabel());

TEST_P(ServiceContainmentTest, EndsReportedAndGoneAndTheNextStartRuns) {
  const ContainCase& c = GetParam();
  NewInstallation("contain");
  ASSERT_TRUE(UseFixture(*inst_, L"core-scripted", L"orvocore.dll"));
  ASSERT_TRUE(inst_->WriteFile(L"fixture.ini", c.fixtureIni));
  ASSERT_TRUE(
      inst_->CopyIn(orvotest::JoinPath(orvotest::TestBinDir(), L"short-bounds\\orvosrvc.exe"), L"orvosrvc.exe"));
  InstallService();
  if (c.preshutdownMs != 0) {
    // 0xFFFFFFFF stands for 0 in the table.
    const DWORD timeoutMs = c.preshutdownMs == 0xFFFFFFFF ? 0 : c.preshutdownMs;
    if (!orvotest::SetPreshutdownTimeout(ServiceName(), timeoutMs)) {
      GTEST_SKIP() << "the SCM refuses a preshutdown timeout of " << timeoutMs << " ms: " << GetLastError();
    }
  }
  UniqueHandle gate(CreateEventA(nullptr, TRUE, FALSE, kGateName));
  ASSERT_TRUE(gate) << GetLastError();

  const DWORD begin = GetTickCount();
  ASSERT_EQ(orvotest::StartServiceRetrying(ServiceName()), 0u);
  const auto started = orvotest::QueryStatus(ServiceName());
  ASSERT_TRUE(started);
  UniqueHandle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, started->dwProcessId));
  ASSERT_TRUE(process) << GetLastError();
  ASSERT_TRUE(SetEvent(gate.get()));
  DWORD stopAt = begin;
  if (c.stopAfterRunning) {
    ASSERT_TRUE(orvotest::WaitForState(ServiceName(), SERVICE_RUNNING, kStateWaitMs));
    ASSERT_TRUE(WaitForRecord(c.waitRecordFunction, c.waitRecordText));
    stopAt = GetTickCount();
    const DWORD dwStop = orvotest::SendControl(ServiceName(), SERVICE_CONTROL_STOP);
    EXPECT_EQ(dwStop, 0u);
  } else {
    const orvotest::ProcessResult start = inst_->Run({L"-start"}, L"orvosrvc.exe", c.boundMs + kStateWaitMs);
    EXPECT_EQ(start.exitCode, c.startCode) << start.out << start.err;
  }

  SERVICE_STATUS_PROCESS last = {};
  if (c.reportsStopped) {
    ASSERT_TRUE(orvotest::WaitForState(ServiceName(), SERVICE_STOPPED, kDefaultCleanupBoundMs + kStateWaitMs, &last))
        << "state " << last.dwCurrentState;
    EXPECT_EQ(last.dwWin32ExitCode, c.win32ExitCode);
    if (c.win32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR) {
      EXPECT_EQ(last.dwServiceSpecificExitCode, c.specificExitCode);
    }
    EXPECT_GE(GetTickCount() - stopAt, c.boundMs) << "not given up before its bound";
  }
  // Gone within the bound's fixed end, whatever the core holds.
  ASSERT_EQ(WaitForSingleObject(process.get(), kDefaultCleanupBoundMs + kBoundEndMs + kSlackMs), WAIT_OBJECT_0)
      << "the process is gone";
  DWORD exitCode = 0;
  ASSERT_TRUE(GetExitCodeProcess(process.get(), &exitCode));
  EXPECT_EQ(exitCode, c.processExitCode) << std::hex << exitCode;

  const auto records = inst_->ReadLog();
  const DWORD pid = started->dwProcessId;
  if (c.recordTextStart != nullptr) {
    bool found = false;
    for (const auto& record : FindRecords(records, "COrvoSvc::Run", "", pid)) {
      if (record.text.rfind(c.recordTextStart, 0) != 0) continue;
      found = true;
      EXPECT_EQ(record.level, "ERROR") << record.text;
    }
    if (!c.recordOptional) {
      EXPECT_TRUE(found) << c.recordTextStart;
    }
  } else if (c.reportsStopped) {
    // Nothing hung: the run ended as a STOP ends it.
    EXPECT_TRUE(HasRecord(records, "COrvoSvc::Run", "After calling AgentServerCoreCleanUp", pid));
    for (const auto& record : FindRecords(records, "COrvoSvc::Run", "", pid)) {
      EXPECT_EQ(record.text.find("did not return"), std::string::npos) << record.text;
    }
  }

  // A good core again: the service starts and stops as usual.
  ASSERT_TRUE(inst_->WriteFile(L"fixture.ini", "[Core]\r\n"));
  const orvotest::ProcessResult start = inst_->Run({L"-start"});
  EXPECT_EQ(start.exitCode, 0u) << start.err;
  const orvotest::ProcessResult stop = inst_->Run({L"-stop"});
  EXPECT_EQ(stop.exitCode, 0u) << stop.err;
  ASSERT_TRUE(WaitStopped(&last));
  EXPECT_EQ(last.dwWin32ExitCode, 0u);
}

// A STOP right after RUNNING is acted on before the run's own work after
// RUNNING: a thread of the core holds the loader lock from before RUNNING
// until its clean-up is called, so that work cannot even begin until the stop
// has reached the core; the order of the records shows it.
TEST_F(ServiceTest, StopRightAfterRunningIsNotHeldUpByTheRunsOwnWork) {
  NewInstallation("stopfirst");
  ASSERT_TRUE(UseFixture(*inst_, L"core-scripted", L"orvocore.dll"));
  ASSERT_TRUE(inst_->WriteFile(L"fixture.ini", "[Core]\r\nLoaderLock=UntilCleanUp\r\n"));
  InstallService();
  ASSERT_EQ(orvotest::StartServiceRetrying(ServiceName()), 0u);
  ASSERT_TRUE(orvotest::WaitForState(ServiceName(), SERVICE_RUNNING, kStateWaitMs));
  const auto running = orvotest::QueryStatus(ServiceName());
  ASSERT_TRUE(running);
  UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, running->dwProcessId));
  ASSERT_TRUE(process) << GetLastError();
  EXPECT_EQ(orvotest::SendControl(ServiceName(), SERVICE_CONTROL_STOP), 0u);
  SERVICE_STATUS_PROCESS stopped = {};
  ASSERT_TRUE(WaitStopped(&stopped));
  EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
  ASSERT_EQ(WaitForSingleObject(process.get(), kStateWaitMs), WAIT_OBJECT_0);

  const auto records = RecordsOf(inst_->ReadLog(), running->dwProcessId);
  const size_t cleanUp = IndexOf(records, "COrvoSvc::Run", "Before calling AgentServerCoreCleanUp");
  const size_t called = IndexOf(records, "AgentServerCoreCleanUp", "AgentServerCoreCleanUp called");
  const size_t work = IndexOf(records, "AfterRunningWork", "");
  ASSERT_LT(cleanUp, records.size()) << "never cleaned up";
  ASSERT_LT(called, records.size());
  EXPECT_LT(cleanUp, work) << "the run's own work came before the clean-up";
  EXPECT_LT(called, work) << "the run's own work came before the clean-up";
  EXPECT_EQ(IndexOf(records, "AfterRunningWork", "Exit"), records.size()) << "the work was not skipped";
  EXPECT_TRUE(HasRecord(records, "COrvoSvc::Run", "After calling AgentServerCoreCleanUp", running->dwProcessId));
}

// Another process holds the trace log's order lock and raises its take count
// every 100 ms without letting go, as if a queue of writers were at work:
// every writer still waits once, boundedly, then writes its records marked.
// The verbs answer and the service starts and stops in bounded time.
TEST_F(ServiceTest, LogLockHolderThatMovesItsCountStallsNoVerb) {
  // Each process pays one bounded wait of 2 s, and a loaded machine.
  constexpr DWORD kVerbBoundMs = 15000;
  NewInstallation("creep");
  InstallService();
  ASSERT_TRUE(
      inst_->CopyIn(orvotest::JoinPath(orvotest::TestBinDir(), L"companion_helper.exe"), L"companion_helper.exe"))
      << inst_->Error();
  orvotest::LogLockHolder holder =
      orvotest::LogLockHolder::Creeping(inst_->Exe(L"companion_helper.exe"), inst_->LogPath(), 100);
  ASSERT_TRUE(holder.Held()) << holder.Error();

  DWORD begin = GetTickCount();
  const orvotest::ProcessResult start = inst_->Run({L"-start"}, L"orvosrvc.exe", kStateWaitMs);
  const DWORD startMs = GetTickCount() - begin;
  EXPECT_EQ(start.exitCode, 0u) << start.err;
  EXPECT_LT(startMs, kVerbBoundMs);
  printf("-start with a holder that moves the count: %lu ms\n", startMs);
  begin = GetTickCount();
  const orvotest::ProcessResult status = inst_->Run({L"-status"}, L"orvosrvc.exe", kStateWaitMs);
  EXPECT_EQ(status.exitCode, 0u) << status.err;
  EXPECT_LT(GetTickCount() - begin, kVerbBoundMs);
  begin = GetTickCount();
  const orvotest::ProcessResult stop = inst_->Run({L"-stop"}, L"orvosrvc.exe", kStateWaitMs);
  const DWORD stopMs = GetTickCount() - begin;
  EXPECT_EQ(stop.exitCode, 0u) << stop.err;
  EXPECT_LT(stopMs, kVerbBoundMs);
  printf("-stop with a holder that moves the count: %lu ms\n", stopMs);
  SERVICE_STATUS_PROCESS stopped = {};
  ASSERT_TRUE(WaitStopped(&stopped));
  EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
  ASSERT_TRUE(holder.Release());

  // Written, marked, and whole.
  size_t torn = 0;
  const auto records = orvotest::ParseWholeLines(orvotest::ReadFileBytes(inst_->LogPath()), &torn);
  EXPECT_EQ(torn, 0u);
  size_t marked = 0;
  for (const auto& record : records) {
    if (record.text.rfind("[log lock busy] ", 0) == 0) ++marked;
  }
  EXPECT_GT(marked, 0u);
  EXPECT_TRUE(HasRecord(records, "COrvoSvc::Run", "[log lock busy] After calling AgentServerCoreCleanUp",
                        ServicePid(records)));
}

}  // namespace
}  // namespace servicetest
