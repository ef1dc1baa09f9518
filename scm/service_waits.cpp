/*
 * Plain arithmetic for the start and stop waits; the caller measures the elapsed time.
 */
#include "service_waits.h"

namespace {

constexpr DWORD kMinStartPauseMs = 1000;
constexpr DWORD kMaxStartPauseMs = 10000;

}  // namespace

DWORD StartWaitPauseMs(DWORD dwWaitHint) {
  // A hint of 30000 gives 3000 ms, 0 gives 1000 and 200000 gives 10000.
  DWORD dwPause = dwWaitHint / 10;
  if (dwPause < kMinStartPauseMs) dwPause = kMinStartPauseMs;
  if (dwPause > kMaxStartPauseMs) dwPause = kMaxStartPauseMs;
  return dwPause;
}

bool StartWaitExpired(DWORD dwElapsedMs, DWORD dwWaitHint) { return dwElapsedMs > dwWaitHint; }

bool StopWaitExpired(DWORD dwElapsedMs, DWORD dwWaitHint, DWORD dwWaitFloorMs) {
  const DWORD dwBound = dwWaitHint > dwWaitFloorMs ? dwWaitHint : dwWaitFloorMs;
  return dwElapsedMs > dwBound;
}

DWORD VerbPollMs(int nPoll, DWORD dwLongestMs) {
  DWORD dwPause = kFirstPollMs;
  // By default nPoll 0, 1 and 5 give 2, 4 and 64 ms; 6 reaches 128, cut to 100.
  for (int i = 0; i < nPoll && dwPause < dwLongestMs; ++i) dwPause *= 2;
  return dwPause < dwLongestMs ? dwPause : dwLongestMs;
}
