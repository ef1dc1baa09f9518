#pragma once
// A writer that does not let go: companion_helper.exe, run from an installation
// folder, takes a log file's order lock and keeps it until released.
#include <windows.h>

#include <string>

#include "unique_handles.h"

namespace orvotest {

// A holder that lets go by itself: it takes the lock `count` times in a row and
// keeps it `ms` each time, the processor busy or idle (asleep).
struct LogLockTurns {
  long count;
  DWORD ms;
  bool busy;
};

class LogLockHolder {
 public:
  // Starts the helper and waits until it holds the lock of logPath (the file
  // is created when missing). Check Held(). With turns, the helper ends by
  // itself after them; Release() then waits for it.
  LogLockHolder(const std::wstring& helperExe, const std::wstring& logPath, const LogLockTurns* turns = nullptr);
  // A holder that never lets go by itself, yet raises the lock's take count
  // every creepEveryMs, as a busy queue of writers would.
  static LogLockHolder Creeping(const std::wstring& helperExe, const std::wstring& logPath, DWORD creepEveryMs);
  LogLockHolder(LogLockHolder&&) = default;
  // Releases the lock (ends the helper when it does not answer).
  ~LogLockHolder();
  LogLockHolder(const LogLockHolder&) = delete;
  LogLockHolder& operator=(const LogLockHolder&) = delete;

  bool Held() const { return m_held; }
  const std::string& Error() const { return m_error; }

  // Lets go of the lock; true when the helper then ended with exit code 0.
  bool Release();
  // Ends the helper while it holds the lock (a writer killed mid-write); true
  // once it has ended.
  bool EndWithoutLettingGo();

 private:
  LogLockHolder(const std::wstring& helperExe, const std::wstring& logPath, const std::wstring& mode);
  UniqueHandle m_heldEvent;
  UniqueHandle m_releaseEvent;
  UniqueHandle m_process;
  bool m_held = false;
  std::string m_error;
};

}  // namespace orvotest
