#pragma once
// Waiting for something another process or thread does, with a bound that a
// slow machine does not reach.
#include <windows.h>

#include <functional>

namespace orvotest {

// The bound of every wait for a state, a record or a file: far above what a
// slow 2-core machine takes, so it only ends a test that would hang.
constexpr DWORD kPollBoundMs = 30000;

// Calls done() every periodMs until it gives true (then true) or timeoutMs
// have passed since the first call (then false, after one last call).
bool PollUntil(const std::function<bool()>& done, DWORD timeoutMs = kPollBoundMs, DWORD periodMs = 20);

}  // namespace orvotest
