/*
 * Polls a condition, asking before it checks the clock, so even a zero timeout calls done() once.
 */
#include "poll.h"

namespace orvotest {

bool PollUntil(const std::function<bool()>& done, DWORD timeoutMs, DWORD periodMs) {
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  for (;;) {
    if (done()) return true;
    if (GetTickCount64() >= deadline) return false;
    Sleep(periodMs);
  }
}

}  // namespace orvotest
