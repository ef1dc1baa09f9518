#include "after_running.h"

#include <process.h>

#include "lock_guards.h"
#include "run_bounds.h"
#include "service_name_length.h"
#include "text_buffers.h"
#include "trace.h"
#include "unique_handles.h"
#include "write_access.h"

struct AfterRunningWork::Shared {
  char szServiceName[kServiceNameChars] = {};
  DWORD dwDelayMs = 0;
  UniqueHandle hSkip;  // manual reset: the run ends
  UniqueHandle hDone;  // manual reset: the work is over
  SRWLOCK lock = SRWLOCK_INIT;
  bool bRead = false;  // under lock, with the two below
  DWORD dwBoundMs = 0;
  char szBound[kBoundTextChars] = {};
  // Who is told of a read that comes later; under lock.
  AfterRunningWork::BoundRead pfnRead = nullptr;
  void* pvReadContext = nullptr;
};

namespace {

using Shared = AfterRunningWork::Shared;

bool Skipped(const Shared& shared) {
  if (WaitForSingleObject(shared.hSkip.get(), 0) == WAIT_TIMEOUT) return false;
  TRACE_TEXT(LOG_TRACE, "AfterRunningWork", "Skipped: the run ends");
  return true;
}

// Sets the done event however the work ends.
class DoneSignal {
 public:
  explicit DoneSignal(HANDLE hDone) : m_hDone(hDone) {}
  ~DoneSignal() { SetEvent(m_hDone); }
  DoneSignal(const DoneSignal&) = delete;
  DoneSignal& operator=(const DoneSignal&) = delete;

 private:
  HANDLE m_hDone;
};

unsigned __stdcall AfterRunningThread(void* pvShared) {
  // Its own share: the run may be over, and its object gone, before this ends.
  const std::unique_ptr<std::shared_ptr<Shared>> owner(static_cast<std::shared_ptr<Shared>*>(pvShared));
  Shared& shared = **owner;
  const DoneSignal done(shared.hDone.get());
  // Whoever waited for RUNNING is answered first, through the same server.
  (void)WaitForSingleObject(shared.hSkip.get(), shared.dwDelayMs);
  TRACE_TEXT(LOG_TRACE, "AfterRunningWork", "Entry");
  // Read at each start, not on the stop path, where asking the SCM would cost
  // every stop a connection; an operator's change applies from the next start.
  // Read also when the run ends first: its clean-up follows it once it is in.
  char szBound[kBoundTextChars] = {};
  const DWORD dwBoundMs = CoreCleanupBoundMs(shared.szServiceName, szBound, sizeof(szBound));
  {
    SrwExclusiveGuard guard(shared.lock);
    shared.bRead = true;
    shared.dwBoundMs = dwBoundMs;
    CopyTextCut(shared.szBound, szBound);
    if (shared.pfnRead != nullptr) shared.pfnRead(shared.pvReadContext, dwBoundMs, shared.szBound);
  }
  if (Skipped(shared)) return 0;
  // Each start looks again (the folders may have changed since -install): a
  // warning never delays or refuses a start.
  (void)WarnOfWritableInstallation(shared.szServiceName, nullptr);
  TRACE_TEXT(LOG_TRACE, "AfterRunningWork", "Exit");
  return 0;
}

}  // namespace

AfterRunningWork::~AfterRunningWork() { Skip(); }

bool AfterRunningWork::Start(const char* pszServiceName, DWORD dwDelayMs) {
  auto shared = std::make_shared<Shared>();
  CopyTextCut(shared->szServiceName, pszServiceName);
  shared->dwDelayMs = dwDelayMs;
  DWORD dwError = ERROR_SUCCESS;
  shared->hSkip.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!shared->hSkip) dwError = GetLastError();
  if (shared->hSkip) shared->hDone.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (shared->hSkip && !shared->hDone) dwError = GetLastError();
  if (!shared->hSkip || !shared->hDone) {
    char szMessage[kMessageBufferBytes] = {};
    FormatInto(szMessage, "CreateEvent Failed for the work after RUNNING (%lu)", static_cast<unsigned long>(dwError));
    TRACE_TEXT(LOG_ERROR, "AfterRunningWork", szMessage);
    return false;
  }
  m_shared = shared;
  auto* pOwner = new std::shared_ptr<Shared>(std::move(shared));
  // Made, not waited for: its start may wait for the loader lock.
  UniqueHandle hThread(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, AfterRunningThread, pOwner, 0, nullptr)));
  if (!hThread) {
    const DWORD dwError = GetLastError();
    delete pOwner;
    m_shared.reset();
    char szMessage[kMessageBufferBytes] = {};
    FormatInto(szMessage, "_beginthreadex Failed for the work after RUNNING (%lu)",
               static_cast<unsigned long>(dwError));
    TRACE_TEXT(LOG_ERROR, "AfterRunningWork", szMessage);
    return false;
  }
  return true;
}

HANDLE AfterRunningWork::DoneEvent() const { return m_shared ? m_shared->hDone.get() : nullptr; }

void AfterRunningWork::Skip() {
  if (m_shared) SetEvent(m_shared->hSkip.get());
}

DWORD AfterRunningWork::CleanupBoundMs(char* pszText, size_t cbText) {
  if (m_shared) {
    SrwSharedGuard guard(m_shared->lock);
    if (m_shared->bRead) {
      CopyTextCut(pszText, cbText, m_shared->szBound);
      return m_shared->dwBoundMs;
    }
  }
  return DefaultCleanupBoundMs(pszText, cbText);
}

void AfterRunningWork::FollowCleanupBound(BoundRead pfnRead, void* pvContext) {
  if (!m_shared) return;
  SrwExclusiveGuard guard(m_shared->lock);
  m_shared->pfnRead = pfnRead;
  m_shared->pvReadContext = pvContext;
  // Read since the caller asked: handed on now.
  if (m_shared->bRead) pfnRead(pvContext, m_shared->dwBoundMs, m_shared->szBound);
}

void AfterRunningWork::UnfollowCleanupBound() {
  if (!m_shared) return;
  SrwExclusiveGuard guard(m_shared->lock);
  m_shared->pfnRead = nullptr;
  m_shared->pvReadContext = nullptr;
}
