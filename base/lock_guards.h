#pragma once
// Scope guards for the locks of this code base: the lock is taken by the
// constructor and released by the destructor, so no early return can leave it
// taken. Not copyable, not movable: a guard lives in one scope.
#include <windows.h>

class CriticalSectionGuard {
 public:
  explicit CriticalSectionGuard(CRITICAL_SECTION& cs) noexcept : m_cs(cs) { EnterCriticalSection(&m_cs); }
  ~CriticalSectionGuard() { LeaveCriticalSection(&m_cs); }
  CriticalSectionGuard(const CriticalSectionGuard&) = delete;
  CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;

 private:
  CRITICAL_SECTION& m_cs;
};

class SrwExclusiveGuard {
 public:
  explicit SrwExclusiveGuard(SRWLOCK& lock) noexcept : m_lock(lock) { AcquireSRWLockExclusive(&m_lock); }
  ~SrwExclusiveGuard() { ReleaseSRWLockExclusive(&m_lock); }
  SrwExclusiveGuard(const SrwExclusiveGuard&) = delete;
  SrwExclusiveGuard& operator=(const SrwExclusiveGuard&) = delete;

 private:
  SRWLOCK& m_lock;
};

class SrwSharedGuard {
 public:
  explicit SrwSharedGuard(SRWLOCK& lock) noexcept : m_lock(lock) { AcquireSRWLockShared(&m_lock); }
  ~SrwSharedGuard() { ReleaseSRWLockShared(&m_lock); }
  SrwSharedGuard(const SrwSharedGuard&) = delete;
  SrwSharedGuard& operator=(const SrwSharedGuard&) = delete;

 private:
  SRWLOCK& m_lock;
};

// A mutex this thread owns (its wait succeeded), released when the scope ends.
// Null owns nothing: for a wait that may fail.
class MutexOwnership {
 public:
  explicit MutexOwnership(HANDLE hMutex) noexcept : m_hMutex(hMutex) {}
  ~MutexOwnership() {
    if (m_hMutex != nullptr) ReleaseMutex(m_hMutex);
  }
  MutexOwnership(const MutexOwnership&) = delete;
  MutexOwnership& operator=(const MutexOwnership&) = delete;

 private:
  HANDLE m_hMutex;
};
