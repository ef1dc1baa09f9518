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
  DWORD win32ExitCode;     // of the final STOPPED (a bound); unused for a crash
  DWORD specificExitCode;
  DWORD processExitCode;
  const char* recordFunction;  // the record of the fault, at LOG_ERROR
  const char* recordTextStart;
  DWORD eventId;                // "Event <id> written"
  DWORD boundMs;                // the bound the case waits for; 0 for none
  DWORD preshutdownMs = 0;      // the service's preshutdown timeout; 0 leaves -install's
  bool recordOptional = false;  // the crash holds a lock the record may need
};

#ifndef ORVO_REAL_TIME_BOUNDS
// The short start-up bound of the tests' build (service/run_bounds.cpp), and
// the clean-up bound of a 4 s preshutdown timeout.
constexpr DWORD kStartBoundMs = 3000;
constexpr DWORD kCleanupBoundMs = 3000;
constexpr DWORD kPreshutdownMs = 4000;
#else
// The product's bounds, the clean-up one from -install's preshutdown timeout.
constexpr DWORD kStartBoundMs = 60000;
constexpr DWORD kCleanupBoundMs = 45000;
constexpr DWORD kPreshutdownMs = 0;
#endif
// A crashed process is gone within this: the report's hand-off and the
// system's handling are bounded by seconds.
constexpr DWORD kCrashEndMs = 20000;

bool IsCrash(const FaultCase& c) { return c.eventId == 103; }

std::vector<FaultCase> FaultCases() {
  std::vector<FaultCase> cases = {
      // A hung start-up: a failed run, as the SCM's recovery sees it.
      {"start-up hangs", "[Core]\r\nStartUpHang=1\r\n", false, ERROR_SERVICE_SPECIFIC_ERROR, 12,
       ERROR_SERVICE_SPECIFIC_ERROR, "COrvoSvc::Run", "The core did not start within ", 12, kStartBoundMs},
      // A hung clean-up: the stop was asked for, so it is no failure.
      {"clean-up hangs", "[Core]\r\nCleanUpHang=1\r\n", true, 0, 0, 0, "COrvoSvc::Run",
       "AgentServerCoreCleanUp did not return within ", 13, kCleanupBoundMs, kPreshutdownMs},
  };
#ifndef ORVO_REAL_TIME_BOUNDS
  const std::string gate = "FaultGate=Global\\orvo-fault-gate\r\n";
  const char* const kInCore = "Unhandled exception 0xC0000005 in orvocore.dll at offset 0x";
  const std::vector<FaultCase> more = {
      // The bound fires at the bound: a start-up half a second past it is ended.
      {"start-up just past its bound", "[Core]\r\nStartUpDelayMs=3500\r\n", false, ERROR_SERVICE_SPECIFIC_ERROR, 12,
       ERROR_SERVICE_SPECIFIC_ERROR, "COrvoSvc::Run", "The core did not start within ", 12, kStartBoundMs},
      {"access violation in start-up", "[Core]\r\nCrash=StartUp\r\n" + gate, false, 0, 0, EXCEPTION_ACCESS_VIOLATION,
       "ReportCrash", kInCore, 103, 0},
      {"access violation in clean-up", "[Core]\r\nCrash=CleanUp\r\n" + gate, true, 0, 0, EXCEPTION_ACCESS_VIOLATION,
       "ReportCrash", kInCore, 103, 0},
      {"access violation in a thread of the core", "[Core]\r\nCrash=Worker\r\n" + gate, false, 0, 0,
       EXCEPTION_ACCESS_VIOLATION, "ReportCrash", kInCore, 103, 0},
      // A fault that holds the heap's lock, as one inside a corrupted heap does.
      {"fault in a thread of the core holding the heap", "[Core]\r\nCrash=WorkerHeapLocked\r\n" + gate, false, 0, 0,
       EXCEPTION_ACCESS_VIOLATION, "ReportCrash", kInCore, 103, 0, 0, true},
      // Reported from another thread: the crashed one has no stack left.
      {"stack overflow in start-up", "[Core]\r\nCrash=StackOverflow\r\n" + gate, false, 0, 0, EXCEPTION_STACK_OVERFLOW,
       "ReportCrash", "Unhandled exception 0xC00000FD in orvocore.dll at offset 0x", 103, 0},
      {"stack overflow in start-up with small frames", "[Core]\r\nCrash=SmallFrameOverflow\r\n" + gate, false, 0, 0,
       EXCEPTION_STACK_OVERFLOW, "ReportCrash", "Unhandled exception 0xC00000FD in orvocore.dll at offset 0x", 103, 0},
      {"stack overflow in a thread of the core", "[Core]\r\nCrash=WorkerOverflow\r\n" + gate, false, 0, 0,
       EXCEPTION_STACK_OVERFLOW, "ReportCrash", "Unhandled exception 0xC00000FD in orvocore.dll at offset 0x", 103, 0},
      // std::terminate in the core's own runtime ends in abort(): the place is
      // the core's, not where the exception was raised.
      {"C++ exception out of start-up", "[Core]\r\nStartUpThrow=1\r\n" + gate, false, 0, 0, kAbortExceptionCode,
       "ReportCrash", "Unhandled exception 0x40000015 in orvocore.dll at offset 0x", 103, 0},
      {"abort in start-up", "[Core]\r\nStartUpAbort=1\r\n" + gate, false, 0, 0, kAbortExceptionCode, "ReportCrash",
       "Unhandled exception 0x40000015 in orvocore.dll at offset 0x", 103, 0},
  };
  cases.insert(cases.end(), more.begin(), more.end());
#endif
  return cases;
}

// Wine's SCM never notices a process that ended without reporting STOPPED;
// Windows' records 1067 itself.
bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

class ServiceCoreFaultTest : public ServiceTest, public ::testing::WithParamInterface<FaultCase> {};

INSTANTIATE_TEST_SUITE_P(Core, ServiceCoreFaultTest, ::testing::ValuesIn(FaultCases()), orvotest::NameByLabel());

TEST_P(ServiceCoreFaultTest, EndsReportedAndGoneAndTheNextStartRuns) {
  const FaultCase& c = GetParam();
  NewInstallation("fault");
  ASSERT_TRUE(UseFixture(*inst_, L"core-scripted", L"orvocore.dll"));
  ASSERT_TRUE(inst_->WriteFile(L"fixture.ini", c.fixtureIni));
#ifndef ORVO_REAL_TIME_BOUNDS
  ASSERT_TRUE(
      inst_->CopyIn(orvotest::JoinPath(orvotest::TestBinDir(), L"short-bounds\\orvosrvc.exe"), L"orvosrvc.exe"));
#endif
  InstallService();
  if (c.preshutdownMs != 0) {
    ASSERT_TRUE(orvotest::SetPreshutdownTimeout(ServiceName(), c.preshutdownMs)) << GetLastError();
  }
  // The fault waits for it: the process is taken first, so that it cannot end unseen.
  UniqueHandle gate(CreateEventW(nullptr, TRUE, FALSE, L"Global\\orvo-fault-gate"));
  ASSERT_TRUE(gate) << GetLastError();

  const DWORD begin = GetTickCount();
  ASSERT_EQ(orvotest::StartServiceRetrying(ServiceName()), 0u);
  if (c.stopAfterRunning) {
    ASSERT_TRUE(orvotest::WaitForState(ServiceName(), SERVICE_RUNNING, kStateWaitMs));
  }
  const auto started = orvotest::QueryStatus(ServiceName());
  ASSERT_TRUE(started);
  UniqueHandle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, started->dwProcessId));
  ASSERT_TRUE(process) << GetLastError();
  ASSERT_TRUE(SetEvent(gate.get()));
  if (c.stopAfterRunning) {
    // The STOP reaches the service; a clean-up that faults at once can end the
    // process before the SCM has read the handler's answer (109, broken pipe).
    const DWORD dwStop = orvotest::SendControl(ServiceName(), SERVICE_CONTROL_STOP);
    ASSERT_TRUE(dwStop == 0 || dwStop == ERROR_BROKEN_PIPE) << dwStop;
  } else if (c.specificExitCode == 12) {
    // -start waits while the checkpoints go on, and answers with the run's code, not 1053.
    const orvotest::ProcessResult start = inst_->Run({L"-start"}, L"orvosrvc.exe", c.boundMs + kStateWaitMs);
    EXPECT_EQ(start.exitCode, c.win32ExitCode) << start.err;
  }

  SERVICE_STATUS_PROCESS last = {};
  if (!IsCrash(c)) {
    ASSERT_TRUE(orvotest::WaitForState(ServiceName(), SERVICE_STOPPED, c.boundMs + kStateWaitMs, &last))
        << "state " << last.dwCurrentState;
    const DWORD took = GetTickCount() - begin;
    EXPECT_EQ(last.dwWin32ExitCode, c.win32ExitCode);
    if (c.win32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR) {
      EXPECT_EQ(last.dwServiceSpecificExitCode, c.specificExitCode);
    }
    EXPECT_GE(took, c.boundMs) << "not given up before its bound";
  }

  // The process ends by itself, with the exception code or the run's code;
  // a crashed one within seconds.
  ASSERT_EQ(WaitForSingleObject(process.get(), IsCrash(c) ? kCrashEndMs : kStateWaitMs), WAIT_OBJECT_0)
      << "the process is gone";
  DWORD exitCode = 0;
  ASSERT_TRUE(GetExitCodeProcess(process.get(), &exitCode));
  EXPECT_EQ(exitCode, c.processExitCode) << std::hex << exitCode;

  if (IsCrash(c)) {
    // A crash is the SCM's to record: no STOPPED came from the process.
    const auto after = orvotest::QueryStatus(ServiceName());
    ASSERT_TRUE(after);
    if (UnderWine()) {
      EXPECT_NE(after->dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED)) << "the filter reported STOPPED";
      EXPECT_EQ(after->dwProcessId, started->dwProcessId);
    } else if (after->dwCurrentState == SERVICE_STOPPED) {
      EXPECT_EQ(after->dwWin32ExitCode, static_cast<DWORD>(ERROR_PROCESS_ABORTED));
    }
    // The verbs see through the ended process.
    const orvotest::ProcessResult status = inst_->Run({L"-status"});
    EXPECT_NE(status.out.find("(its process has ended)"), std::string::npos) << status.out;
    const orvotest::ProcessResult stop = inst_->Run({L"-stop"});
    EXPECT_EQ(stop.exitCode, 0u) << stop.err;
  }

  const auto records = inst_->ReadLog();
  const DWORD pid = ServicePid(records);
  ASSERT_NE(pid, 0u);
  bool found = false;
  for (const auto& record : FindRecords(records, c.recordFunction, "", pid)) {
    if (record.text.rfind(c.recordTextStart, 0) != 0) continue;
    found = true;
    EXPECT_EQ(record.level, "ERROR") << record.text;
    if (IsCrash(c)) {
      // The thread it names, and the raising address in full beside the place.
      EXPECT_NE(record.text.find(" on thread "), std::string::npos) << record.text;
      const size_t raised = record.text.find("(raised at 0x");
      ASSERT_NE(raised, std::string::npos) << record.text;
      const size_t digits = record.text.find(' ', raised + 13);
      EXPECT_EQ(digits - (raised + 13), sizeof(void*) * 2) << record.text;
    }
    if (c.preshutdownMs != 0) {
      EXPECT_NE(record.text.find("within 3 s (preshutdown timeout 4 s)"), std::string::npos) << record.text;
    } else if (c.eventId == 13) {
      EXPECT_NE(record.text.find("within 45 s (preshutdown timeout 60 s)"), std::string::npos) << record.text;
    }
  }
  if (!c.recordOptional || found) {
    EXPECT_TRUE(found) << c.recordTextStart;
    EXPECT_TRUE(HasRecord(records, "ReportServiceEvent", "Event " + std::to_string(c.eventId) + " written", pid));
  }
  EXPECT_FALSE(HasRecord(records, "COrvoSvc::Run", "Exit", pid)) << "the run never got to its end";

  // A good core again: the service starts and stops as usual.
  ASSERT_TRUE(inst_->WriteFile(L"fixture.ini", "[Core]\r\n"));
  const orvotest::ProcessResult start = inst_->Run({L"-start"});
  EXPECT_EQ(start.exitCode, 0u) << start.err;
  const orvotest::ProcessResult stop = inst_->Run({L"-stop"});
  EXPECT_EQ(stop.exitCode, 0u) << stop.err;
  ASSERT_TRUE(WaitStopped(&last));
  EXPECT_EQ(last.dwWin32ExitCode, 0u);
  if (IsCrash(c)) {
    const orvotest::ProcessResult uninstall = inst_->Run({L"-uninstall"});
    EXPECT_EQ(uninstall.exitCode, 0u) << uninstall.err;
    EXPECT_TRUE(WaitForGone(ServiceName()));
  }
}

#ifndef ORVO_REAL_TIME_BOUNDS
// A watcher ended from outside (TerminateThread, as a faulty core might do):
// nothing asked the run to end, so it is a failure with a code of its own and
// an error event; the core is still cleaned up.
TEST_F(ServiceTest, AWatcherEndedFromOutsideFailsTheRun) {
  NewInstallation("killwatch");
  ASSERT_TRUE(UseFixture(*inst_, L"core-scripted", L"orvocore.dll"));
  ASSERT_TRUE(inst_->WriteFile(L"fixture.ini", "[Core]\r\n"));
  InstallService();
  ASSERT_EQ(StartAndSettle(), static_cast<DWORD>(SERVICE_RUNNING));
  const auto running = orvotest::QueryStatus(ServiceName());
  ASSERT_TRUE(running);
  UniqueHandle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, running->dwProcessId));
  ASSERT_TRUE(process) << GetLastError();
  ASSERT_TRUE(WaitForRecord("WaitForServiceClosure", "Entry"));
  const auto watchers = FindRecords(inst_->ReadLog(), "WaitForServiceClosure", "Entry", running->dwProcessId);
  ASSERT_EQ(watchers.size(), 1u);
  UniqueHandle watcher(OpenThread(THREAD_TERMINATE, FALSE, watchers[0].tid));
  ASSERT_TRUE(watcher) << GetLastError();
  ASSERT_TRUE(TerminateThread(watcher.get(), 0));

  SERVICE_STATUS_PROCESS stopped = {};
  ASSERT_TRUE(WaitStopped(&stopped));
  EXPECT_EQ(stopped.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(stopped.dwServiceSpecificExitCode, 14u);
  ASSERT_EQ(WaitForSingleObject(process.get(), kStateWaitMs), WAIT_OBJECT_0);
  DWORD exitCode = 0;
  ASSERT_TRUE(GetExitCodeProcess(process.get(), &exitCode));
  EXPECT_EQ(exitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  const auto records = inst_->ReadLog();
  EXPECT_TRUE(HasRecord(records, "ReportServiceEvent", "Event 14 written", running->dwProcessId));
  EXPECT_TRUE(HasRecord(records, "AgentServerCoreCleanUp", "AgentServerCoreCleanUp called", running->dwProcessId));
}

// The core is unloaded before the final report, wherever its clean-up
// returned: its detach runs with the process whole (a null reserved argument).
TEST_F(ServiceTest, TheCoreIsUnloadedBeforeStopped) {
  const struct {
    const char* label;
    const char* script;
  } cases[] = {
      {"normal", "[Core]\r\n"},
      {"clean-up gives 0", "[Core]\r\nCleanUpResult=0\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    NewInstallation("unload");
    ASSERT_TRUE(UseFixture(*inst_, L"core-scripted", L"orvocore.dll"));
    ASSERT_TRUE(inst_->WriteFile(L"fixture.ini", c.script));
    InstallService();
    ASSERT_EQ(StartAndSettle(), static_cast<DWORD>(SERVICE_RUNNING));
    const auto running = orvotest::QueryStatus(ServiceName());
    ASSERT_TRUE(running);
    UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, running->dwProcessId));
    ASSERT_TRUE(process) << GetLastError();
    ASSERT_TRUE(StopAndWait());
    ASSERT_EQ(WaitForSingleObject(process.get(), kStateWaitMs), WAIT_OBJECT_0);
    const auto records = RecordsOf(inst_->ReadLog(), running->dwProcessId);
    size_t detached = records.size();
    size_t afterCleanUp = records.size();
    for (size_t i = 0; i < records.size(); ++i) {
      if (records[i].function == "DllMain" && records[i].text == "Detached by FreeLibrary") detached = i;
      if (records[i].function == "COrvoSvc::Run" && records[i].text == "After calling AgentServerCoreCleanUp") {
        afterCleanUp = i;
      }
      EXPECT_NE(records[i].text, "Detached as the process ends");
    }
    ASSERT_LT(detached, records.size()) << "never unloaded";
    EXPECT_LT(detached, afterCleanUp) << "unloaded after the run's end";
  }
}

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
