// The SCM helpers below the trace library: this program links no companion,
// so a helper that reached for one would not build here.
#include <windows.h>

#include <gtest/gtest.h>

#include "service_open.h"
#include "service_state.h"
#include "service_waits.h"

namespace {

// --- State names ------------------------------------------------------------------

TEST(ServiceState, NamesAsScShowsThem) {
  // The Windows state codes run from 1 (SERVICE_STOPPED) to 7 (SERVICE_PAUSED), so 0 and 8 probe
  // just outside both ends, where a table lookup without a range check would read past its names.
  const struct {
    DWORD state;
    const char* name;
  } cases[] = {
      {SERVICE_STOPPED, "STOPPED"},
      {SERVICE_START_PENDING, "START_PENDING"},
      {SERVICE_STOP_PENDING, "STOP_PENDING"},
      {SERVICE_RUNNING, "RUNNING"},
      {SERVICE_CONTINUE_PENDING, "CONTINUE_PENDING"},
      {SERVICE_PAUSE_PENDING, "PAUSE_PENDING"},
      {SERVICE_PAUSED, "PAUSED"},
      {0, "UNKNOWN"},
      {8, "UNKNOWN"},
  };
  for (const auto& c : cases) EXPECT_STREQ(ServiceStateName(c.state), c.name) << c.state;
}

// --- The wait rules of -start and -stop --------------------------------------

TEST(ServiceWaits, PollsDoubleFromTheFirstUpToTheLongest) {
  // The pause is 2 ms doubled once per earlier poll, then capped: poll 5 gives 2 * 32 = 64, poll 6
  // would give 128 and is cut to 100. Poll 50 would overflow a 32-bit DWORD if simply doubled, so
  // the cap has to hold there too.
  const struct {
    int poll;
    DWORD longest;
    DWORD pause;
  } cases[] = {
      {0, kLongestPollMs, 2},
      {1, kLongestPollMs, 4},
      {5, kLongestPollMs, 64},
      {6, kLongestPollMs, 100},
      {50, kLongestPollMs, 100},
      // A shorter longest pause, and one below the first.
      {3, 10, 10},
      {0, 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VerbPollMs(c.poll, c.longest), c.pause) << "poll " << c.poll << ", longest " << c.longest;
  }
}

TEST(ServiceWaits, StartPauseIsATenthOfTheHintWithinOneToTenSeconds) {
  // A hint of 9999 gives 999 by division and is raised to 1000; 10010 gives 1001 unchanged; 100010
  // gives 10001 and is cut to 10000. The largest DWORD must end at the same upper bound.
  const struct {
    DWORD hint;
    DWORD pause;
  } cases[] = {
      {0, 1000},     {5000, 1000},    {9999, 1000},    {10000, 1000},   {10010, 1001},        {50000, 5000},
      {99990, 9999}, {100000, 10000}, {100010, 10000}, {200000, 10000}, {0xFFFFFFFFu, 10000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StartWaitPauseMs(c.hint), c.pause) << "hint " << c.hint;
  }
}

TEST(ServiceWaits, StartGivesUpOnlyAfterMoreThanTheHint) {
  // Elapsed time equal to the hint is still in time, so a zero hint expires at 1 ms, not at 0. The
  // last row holds both values at the DWORD maximum, where adding a margin to the hint would wrap
  // round and expire too early.
  const struct {
    DWORD elapsed;
    DWORD hint;
    bool expired;
  } cases[] = {
      {0, 0, false},       {1, 0, true},       {4999, 5000, false},
      {5000, 5000, false}, {5001, 5000, true}, {0xFFFFFFFFu, 0xFFFFFFFFu, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StartWaitExpired(c.elapsed, c.hint), c.expired) << c.elapsed << " ms, hint " << c.hint;
  }
}

TEST(ServiceWaits, StopGivesUpAfterTheLongerOfFloorAndHint) {
  // The bound is the larger of hint and floor, and reaching it exactly is not yet expiry. At 30001
  // ms a hint of 29999 leaves the 30000 floor in force, while 40000 replaces it.
  const struct {
    DWORD elapsed;
    DWORD hint;
    DWORD floor;
    bool expired;
  } cases[] = {
      // The default 30 s floor.
      {30000, 0, 30000, false},
      {30001, 0, 30000, true},
      {30001, 29999, 30000, true},
      // A longer hint moves the bound.
      {30001, 40000, 30000, false},
      {40000, 40000, 30000, false},
      {40001, 40000, 30000, true},
      // A lowered floor.
      {2000, 0, 2000, false},
      {2001, 0, 2000, true},
      {2001, 5000, 2000, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StopWaitExpired(c.elapsed, c.hint, c.floor), c.expired)
        << c.elapsed << " ms, hint " << c.hint << ", floor " << c.floor;
  }
}

// --- Opening a service -----------------------------------------------------------

TEST(OpenServiceByName, AMissingServiceGivesItsErrorWithTheScmOpen) {
  OpenedService opened;
  DWORD dwError = 0;
  // Cleared first, so that a code left by an earlier call can't satisfy the last-error check
  // below.
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(
      OpenServiceByName("orvo unit no such service", SC_MANAGER_CONNECT, SERVICE_QUERY_STATUS, &opened, &dwError));
  // Read before any further expectation runs, since the test framework's own calls may change the
  // last error.
  const DWORD dwLast = GetLastError();
  EXPECT_EQ(dwError, static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_EQ(dwLast, static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  // The handle that did open stays in the result after the failure, which lets a caller tell a
  // missing service from an unreachable SCM.
  EXPECT_TRUE(opened.hSCM) << "the SCM was opened: the service is what failed";
  EXPECT_FALSE(opened.hService);
}

}  // namespace
