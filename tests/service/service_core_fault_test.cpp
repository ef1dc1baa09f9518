// A core that hangs, crashes or throws, driven through the real SCM: the
// service always ends STOPPED with its documented codes, writes its record and
// event, its process is gone with the documented exit code, and the next start
// with a good core runs.
//
// Built twice. service_core_fault_test installs the service built with short
// start-up and clean-up bounds (seconds); service_core_bound_test, built with
// ORVO_REAL_TIME_BOUNDS, runs one hang of each bound against the product's own
// executable and bounds (minutes).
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

// STATUS_FATAL_APP_EXIT: what abort() (std::terminate) is raised as.
constexpr DWORD kAbortExceptionCode = 0x40000015;

struct FaultCase {
  const char* label;
  std::string fixtureIni;  // the scripted core's script
  bool stopAfterRunning;   // the fault comes in the clean-up of a STOP
  DWORD win32ExitCode;     // of the final STOPPED
  DWORD specificExitCode;
  DWORD processExitCode;
  const char* recordFunction;  // the record of the fault, at LOG_ERROR
  const char* recordTextStart;
  DWORD eventId;  // "Event <id> written"
  DWORD boundMs;  // the bound the case waits for; 0 for none
};

#ifndef ORVO_REAL_TIME_BOUNDS
// The short bounds of the tests' build (service/run_bounds.cpp).
constexpr DWORD kStartBoundMs = 3000;
constexpr DWORD kCleanupBoundMs = 3000;
#else
// The product's bounds.
constexpr DWORD kStartBoundMs = 60000;
constexpr DWORD kCleanupBoundMs = 45000;
#endif

std::vector<FaultCase> FaultCases() {
  std::vector<FaultCase> cases = {
      // A hung start-up: a failed run, as the SCM's recovery sees it.
      {"start-up hangs", "[Core]\r\nStartUpHang=1\r\n", false, ERROR_SERVICE_SPECIFIC_ERROR, 12,
       ERROR_SERVICE_SPECIFIC_ERROR, "COrvoSvc::Run", "The core did not start within ", 12, kStartBoundMs},
      // A hung clean-up: the stop was asked for, so it is no failure.
      {"clean-up hangs", "[Core]\r\nCleanUpHang=1\r\n", true, 0, 0, 0, "COrvoSvc::Run",
       "AgentServerCoreCleanUp did not return within ", 13, kCleanupBoundMs},
  };
#ifndef ORVO_REAL_TIME_BOUNDS
  const std::vector<FaultCase> crashes = {
      {"access violation in start-up", "[Core]\r\nCrash=StartUp\r\n", false, ERROR_PROCESS_ABORTED, 0,
       EXCEPTION_ACCESS_VIOLATION, "ReportCrash", "Unhandled exception 0xC0000005 in orvocore.dll at offset 0x", 103,
       0},
      {"access violation in clean-up", "[Core]\r\nCrash=CleanUp\r\n", true, ERROR_PROCESS_ABORTED, 0,
       EXCEPTION_ACCESS_VIOLATION, "ReportCrash", "Unhandled exception 0xC0000005 in orvocore.dll at offset 0x", 103,
       0},
      {"access violation in a thread of the core", "[Core]\r\nCrash=Worker\r\n", false, ERROR_PROCESS_ABORTED, 0,
       EXCEPTION_ACCESS_VIOLATION, "ReportCrash", "Unhandled exception 0xC0000005 in orvocore.dll at offset 0x", 103,
       0},
      // Reported from another thread: the crashed one has no stack left.
      {"stack overflow in start-up", "[Core]\r\nCrash=StackOverflow\r\n", false, ERROR_PROCESS_ABORTED, 0,
       EXCEPTION_STACK_OVERFLOW, "ReportCrash", "Unhandled exception 0xC00000FD in orvocore.dll at offset 0x", 103, 0},
      // std::terminate in the core's own runtime ends in abort().
      {"C++ exception out of start-up", "[Core]\r\nStartUpThrow=1\r\n", false, ERROR_PROCESS_ABORTED, 0,
       kAbortExceptionCode, "ReportCrash", "Unhandled exception 0x40000015 in ", 103, 0},
  };
  cases.insert(cases.end(), crashes.begin(), crashes.end());
#endif
  return cases;
}

class ServiceCoreFaultTest : public ServiceTest, public ::testing::WithParamInterface<FaultCase> {};

INSTANTIATE_TEST_SUITE_P(Core, ServiceCoreFaultTest, ::testing::ValuesIn(FaultCases()), orvotest::NameByLabel());

TEST_P(ServiceCoreFaultTest, EndsStoppedReportedAndGoneAndTheNextStartRuns) {
  const FaultCase& c = GetParam();
  NewInstallation("fault");
  ASSERT_TRUE(UseFixture(*inst_, L"core-scripted", L"orvocore.dll"));
  ASSERT_TRUE(inst_->WriteFile(L"fixture.ini", c.fixtureIni));
#ifndef ORVO_REAL_TIME_BOUNDS
  ASSERT_TRUE(
      inst_->CopyIn(orvotest::JoinPath(orvotest::TestBinDir(), L"short-bounds\\orvosrvc.exe"), L"orvosrvc.exe"));
#endif
  InstallService();

  const DWORD begin = GetTickCount();
  ASSERT_EQ(orvotest::StartServiceRetrying(ServiceName()), 0u);
  const auto started = orvotest::QueryStatus(ServiceName());
  ASSERT_TRUE(started);
  UniqueHandle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, started->dwProcessId));
  ASSERT_TRUE(process) << GetLastError();
  if (c.stopAfterRunning) {
    ASSERT_TRUE(orvotest::WaitForState(ServiceName(), SERVICE_RUNNING, kStateWaitMs));
    ASSERT_EQ(orvotest::SendControl(ServiceName(), SERVICE_CONTROL_STOP), 0u);
  } else if (c.specificExitCode == 12) {
    // -start waits while the checkpoints go on, and answers with the run's code, not 1053.
    const orvotest::ProcessResult start = inst_->Run({L"-start"}, L"orvosrvc.exe", c.boundMs + kStateWaitMs);
    EXPECT_EQ(start.exitCode, c.win32ExitCode) << start.err;
  }

  SERVICE_STATUS_PROCESS stopped = {};
  ASSERT_TRUE(orvotest::WaitForState(ServiceName(), SERVICE_STOPPED, c.boundMs + kStateWaitMs, &stopped))
      << "state " << stopped.dwCurrentState;
  const DWORD took = GetTickCount() - begin;
  EXPECT_EQ(stopped.dwWin32ExitCode, c.win32ExitCode);
  if (c.win32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR) {
    EXPECT_EQ(stopped.dwServiceSpecificExitCode, c.specificExitCode);
  }
  if (c.boundMs != 0) {
    EXPECT_GE(took, c.boundMs) << "not given up before its bound";
  }

  // The process ends by itself, with the exception code or the run's code.
  ASSERT_EQ(WaitForSingleObject(process.get(), kStateWaitMs), WAIT_OBJECT_0) << "the process is gone";
  DWORD exitCode = 0;
  ASSERT_TRUE(GetExitCodeProcess(process.get(), &exitCode));
  EXPECT_EQ(exitCode, c.processExitCode);

  const auto records = inst_->ReadLog();
  const DWORD pid = ServicePid(records);
  ASSERT_NE(pid, 0u);
  bool found = false;
  for (const auto& record : FindRecords(records, c.recordFunction, "", pid)) {
    if (record.text.rfind(c.recordTextStart, 0) != 0) continue;
    found = true;
    EXPECT_EQ(record.level, "ERROR") << record.text;
    if (c.processExitCode != 0 && c.eventId == 103) {
      // The thread it names wrote it, or hands the report to another.
      EXPECT_NE(record.text.find(" on thread "), std::string::npos) << record.text;
    }
  }
  EXPECT_TRUE(found) << c.recordTextStart;
  EXPECT_TRUE(HasRecord(records, "ReportServiceEvent", "Event " + std::to_string(c.eventId) + " written", pid));
  EXPECT_FALSE(HasRecord(records, "COrvoSvc::Run", "Exit", pid)) << "the run never got to its end";

  // A good core again: the service starts and stops as usual.
  ASSERT_TRUE(inst_->WriteFile(L"fixture.ini", "[Core]\r\n"));
  const orvotest::ProcessResult start = inst_->Run({L"-start"});
  EXPECT_EQ(start.exitCode, 0u) << start.err;
  const orvotest::ProcessResult stop = inst_->Run({L"-stop"});
  EXPECT_EQ(stop.exitCode, 0u) << stop.err;
  ASSERT_TRUE(WaitStopped(&stopped));
  EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
}

#ifndef ORVO_REAL_TIME_BOUNDS
// A STOP while the start-up hangs: -stop waits for the bound and exits 0
// once the service is STOPPED; -start of the same run answers with the run's code.
TEST_F(ServiceTest, StopDuringAHungStartUpEndsOnceTheBoundIsReached) {
  NewInstallation("hungstop");
  ASSERT_TRUE(UseFixture(*inst_, L"core-scripted", L"orvocore.dll"));
  ASSERT_TRUE(inst_->WriteFile(L"fixture.ini", "[Core]\r\nStartUpHang=1\r\n"));
  ASSERT_TRUE(
      inst_->CopyIn(orvotest::JoinPath(orvotest::TestBinDir(), L"short-bounds\\orvosrvc.exe"), L"orvosrvc.exe"));
  InstallService();
  const orvotest::ProcessResult start = inst_->Run({L"-start"});
  EXPECT_EQ(start.exitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR)) << start.err;
  ASSERT_TRUE(WaitStopped());

  ASSERT_EQ(orvotest::StartServiceRetrying(ServiceName()), 0u);
  ASSERT_TRUE(WaitForRecordCount("AgentServerCoreStartUp", "Hangs for ever (fixture.ini [Core] StartUpHang=1)", 2));
  const orvotest::ProcessResult stop = inst_->Run({L"-stop"});
  EXPECT_EQ(stop.exitCode, 0u) << stop.err;
  SERVICE_STATUS_PROCESS stopped = {};
  ASSERT_TRUE(WaitStopped(&stopped));
  EXPECT_EQ(stopped.dwServiceSpecificExitCode, 12u);
}
#endif

}  // namespace
}  // namespace servicetest
