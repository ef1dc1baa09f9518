#pragma once
// The run's own work once the service runs: the look at who may write the
// installation, and the read of the preshutdown timeout that gives the
// clean-up bound. None of it is the core's, and each
// step is a round trip to the SCM or the server (bench/README.md has what
// they cost together) that may also wait on the loader lock, which a thread of the core
// can hold. So it runs on a thread of its own, and nothing that ends the run
// ever waits for it: a STOP, the exit event or a shutdown that comes first
// skips the look, and has the timeout read
// at once. Until it is read the clean-up bound follows the preshutdown timeout
// that -install sets; a read that comes while the core cleans up is handed on.
#include <windows.h>

#include <stddef.h>

#include <memory>

class AfterRunningWork {
 public:
  AfterRunningWork() = default;
  AfterRunningWork(const AfterRunningWork&) = delete;
  AfterRunningWork& operator=(const AfterRunningWork&) = delete;
  // Does not wait for the thread: it holds what it writes to itself.
  ~AfterRunningWork();

  // Starts the thread for the service pszServiceName, which begins
  // dwDelayMs later unless the run ends first. False (traced) when no thread
  // could be made: nothing is done, and the bound follows the default.
  bool Start(const char* pszServiceName, DWORD dwDelayMs);
  // The run ends: what has not begun is skipped. Never waits.
  void Skip();
  // Signalled once the work is over (done or skipped); null when no work was
  // started. For a run that waits for it only as long as nothing ends it.
  [[nodiscard]] HANDLE DoneEvent() const;
  // The clean-up bound, as read once the service ran, or the default one when
  // it was not read (yet); pszText (cbText bytes) receives it as a text.
  [[nodiscard]] DWORD CleanupBoundMs(char* pszText, size_t cbText);
  // From now to UnfollowCleanupBound, a bound read later is handed to pfnRead
  // on the work's thread (pszText: as CleanupBoundMs gives it).
  using BoundRead = void (*)(void* pvContext, DWORD dwBoundMs, const char* pszText);
  void FollowCleanupBound(BoundRead pfnRead, void* pvContext);
  // Once it returns, pfnRead is not running and is never called again.
  void UnfollowCleanupBound();

  struct Shared;

 private:
  std::shared_ptr<Shared> m_shared;
};
