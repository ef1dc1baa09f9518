#pragma once
// How long the run waits for the core before it takes it for hung
// (docs/OPERATING.md gives the reasons). The start-up bound is a fixed value
// of the product, defined on its own in start_bound.cpp, which every program
// of the service links; the tests' build of the service that waits for it
// links tests/service/short_start_bound.cpp instead. The clean-up bound follows
// the service's own preshutdown timeout, which -install sets and an operator
// changes with sc.exe.
#include <windows.h>

#include <stddef.h>

// From the start of the run to a core that runs: options, loading the core and
// AgentServerCoreStartUp together.
extern const DWORD g_dwCoreStartBoundMs;

// The bound as a text for the trace and the warning event.
constexpr size_t kBoundTextChars = 96;

// The clean-up bound is never shorter: a preshutdown timeout of a few
// milliseconds must not cut off a healthy clean-up at an ordinary STOP.
constexpr DWORD kCleanupBoundFloorMs = 3000;

// AgentServerCoreCleanUp and the core's unload, from the call to the return:
// the preshutdown timeout of the service pszServiceName less what the rest of
// the stop needs, a quarter of it up to 15 s, so that at a shutdown the service
// still reports STOPPED itself; kCleanupBoundFloorMs at least. A timeout that
// cannot be read counts as the one -install sets. pszText (cbText bytes)
// receives "<bound> s (preshutdown timeout <t> s)" (", its floor" after the
// bound where the floor holds; milliseconds where a value is not whole).
[[nodiscard]] DWORD CoreCleanupBoundMs(const char* pszServiceName, char* pszText, size_t cbText);

// The same from a known timeout.
[[nodiscard]] DWORD CleanupBoundForPreshutdownMs(DWORD dwPreshutdownTimeoutMs);

// The bound of the timeout -install sets, for a run that ends before it read
// the service's own: "<bound> s (preshutdown timeout not read yet: <t> s by default)".
[[nodiscard]] DWORD DefaultCleanupBoundMs(char* pszText, size_t cbText);
