// Many runs of the real service, each ended at an arbitrary moment: by a STOP
// sent at once or after a short random delay, or by the exit-from-outer-module
// event. Every run must end in STOPPED, none may hang, and every core that
// started must be cleaned up once.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "service_fixture.h"
#include "unique_handles.h"

namespace servicetest {
namespace {

using orvotest::FindRecords;

// ORVO_SOAK_SCALE=<percent> shortens the soak (CI on a slow machine).
int Scaled(int cycles) {
  wchar_t value[16] = {};
  if (GetEnvironmentVariableW(L"ORVO_SOAK_SCALE", value, 16) == 0) return cycles;
  const int percent = _wtoi(value);
  const int scaled = cycles * percent / 100;
  return scaled > 0 ? scaled : 1;
}

// ORVO_SOAK_SEED=<number> repeats a soak's random delays; otherwise they come
// from the clock (a fresh Wine prefix gives every run the same process ids).
unsigned Seed() {
  wchar_t value[16] = {};
  if (GetEnvironmentVariableW(L"ORVO_SOAK_SEED", value, 16) != 0) {
    return static_cast<unsigned>(wcstoul(value, nullptr, 10));
  }
  LARGE_INTEGER now = {};
  QueryPerformanceCounter(&now);
  return static_cast<unsigned>(now.QuadPart) ^ GetCurrentProcessId();
}

class ServiceSoakTest : public ServiceTest {
 protected:
  void SetUp() override {
    NewInstallation("soak");
    InstallService();
  }

  // Every run of the log: one start-up and one clean-up of the core each,
  // and a process that got to its end.
  void ExpectEveryRunCleanedUp(int runs) {
    const auto records = inst_->ReadLog();
    // Threads and processes wrote at once: every line is a whole record.
    const std::string bytes = orvotest::ReadFileBytes(inst_->LogPath());
    EXPECT_EQ(static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n')), records.size());
    EXPECT_EQ(FindRecords(records, "COrvoSvc::Run", "Entry").size(), static_cast<size_t>(runs));
    EXPECT_EQ(FindRecords(records, "AgentServerCoreStartUp", "AgentServerCoreStartUp called").size(),
              static_cast<size_t>(runs));
    EXPECT_EQ(FindRecords(records, "AgentServerCoreCleanUp", "AgentServerCoreCleanUp called").size(),
              static_cast<size_t>(runs));
    EXPECT_EQ(FindRecords(records, "COrvoSvc::Run", "AgentServerCoreCleanUp Failed").size(), 0u);
    EXPECT_EQ(FindRecords(records, "COrvoSvc::Run", "Exit").size(), static_cast<size_t>(runs));
  }
};

TEST_F(ServiceSoakTest, StopAtAnyMomentAlwaysEndsInStopped) {
  const int cycles = Scaled(200);
  const unsigned seed = Seed();
  // Printed, so that a failed soak can be run again with the same delays.
  printf("soak seed %u (ORVO_SOAK_SEED=%u repeats it)\n", seed, seed);
  RecordProperty("seed", std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delayMs(0, 50);
  for (int cycle = 0; cycle < cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    ASSERT_EQ(orvotest::StartServiceRetrying(ServiceName()), 0u);
    // A quarter of the STOPs go out at once, the others after 0 to 50 ms.
    if (cycle % 4 != 0) Sleep(static_cast<DWORD>(delayMs(random)));
    ASSERT_TRUE(StopAndWait());
    const auto status = orvotest::QueryStatus(ServiceName());
    ASSERT_TRUE(status);
    ASSERT_EQ(status->dwWin32ExitCode, 0u);
  }
  // The last process may still be writing its final records.
  ASSERT_TRUE(WaitForRecordCount("COrvoSvc::Run", "Exit", cycles));
  ExpectEveryRunCleanedUp(cycles);
}

TEST_F(ServiceSoakTest, ExitEventEndsEveryRun) {
  const int cycles = Scaled(50);
  const std::string name = inst_->EventName("OrvoSrvcExitFromOuterModuleEvent");
  for (int cycle = 0; cycle < cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    ASSERT_EQ(orvotest::StartServiceRetrying(ServiceName()), 0u);
    // OnInit makes the event before the service can be seen to run, and the
    // run holds it until its end; a peer opens it by name.
    UniqueHandle exitEvent;
    orvotest::PollUntil(
        [&] {
          exitEvent.reset(OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str()));
          return exitEvent.valid();
        },
        kStateWaitMs, 2);
    ASSERT_TRUE(exitEvent);
    ASSERT_TRUE(SetEvent(exitEvent.get()));
    exitEvent.reset();
    SERVICE_STATUS_PROCESS stopped = {};
    ASSERT_TRUE(WaitStopped(&stopped));
    ASSERT_EQ(stopped.dwWin32ExitCode, 0u);
    // The run clears the signal it leaves and lets the event go before the
    // next run makes it again.
    ASSERT_TRUE(WaitForRecordCount("COrvoSvc::Run", "Exit", cycle + 1));
  }
  ExpectEveryRunCleanedUp(cycles);
  EXPECT_EQ(FindRecords(inst_->ReadLog(), "WaitForServiceClosure", "Exit Event Signalled").size(),
            static_cast<size_t>(cycles));
}

}  // namespace
}  // namespace servicetest
