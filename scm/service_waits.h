#pragma once
// When the start and stop waits look at a service again, and when they give up.
#include <windows.h>

// The stop wait gives up when the service has stayed in SERVICE_STOP_PENDING
// this long (or its own wait hint, when longer) without a new checkpoint.
constexpr DWORD kStopWaitFloorMs = 30000;
// The waits look at the state after kFirstPollMs, then twice as long each
// time up to kLongestPollMs, so that a state reached in a few milliseconds is
// seen at once and a slow one costs ten queries a second.
constexpr DWORD kFirstPollMs = 2;
constexpr DWORD kLongestPollMs = 100;
// The pause before the poll that follows nPoll earlier ones, never longer than
// dwLongestMs.
[[nodiscard]] DWORD VerbPollMs(int nPoll, DWORD dwLongestMs = kLongestPollMs);

// The start wait's pause: a tenth of the wait hint, within 1 to 10 seconds.
[[nodiscard]] DWORD StartWaitPauseMs(DWORD dwWaitHint);
// True when a start that made no new checkpoint has waited longer than its hint.
[[nodiscard]] bool StartWaitExpired(DWORD dwElapsedMs, DWORD dwWaitHint);
// True when a stop that made no new checkpoint has waited longer than the bound.
[[nodiscard]] bool StopWaitExpired(DWORD dwElapsedMs, DWORD dwWaitHint, DWORD dwWaitFloorMs);
