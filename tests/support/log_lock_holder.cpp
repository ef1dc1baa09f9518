#include "log_lock_holder.h"

#include <atomic>

#include "process_runner.h"
#include "test_env.h"

namespace orvotest {
namespace {

constexpr DWORD kHoldWaitMs = 60000;

// The process id keeps programs running at once apart, the counter the calls within one: process
// 1234 first gets orvo-test-hold-held-1234-0, then orvo-test-hold-release-1234-1.
std::wstring EventName(const wchar_t* what) {
  static std::atomic<unsigned> counter{0};
  return L"orvo-test-hold-" + std::wstring(what) + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(counter.fetch_add(1));
}

}  // namespace

namespace {
std::wstring TurnsArguments(const LogLockTurns* turns) {
  if (turns == nullptr) return L"";
  return L" " + std::to_wstring(turns->count) + L" " + std::to_wstring(turns->ms) +
         (turns->busy ? L" busy" : L" idle");
}
}  // namespace

LogLockHolder::LogLockHolder(const std::wstring& helperExe, const std::wstring& logPath, const LogLockTurns* turns)
    : LogLockHolder(helperExe, logPath, TurnsArguments(turns)) {}

LogLockHolder LogLockHolder::Creeping(const std::wstring& helperExe, const std::wstring& logPath,
                                      DWORD creepEveryMs) {
  return LogLockHolder(helperExe, logPath, L" creep " + std::to_wstring(creepEveryMs));
}

LogLockHolder::LogLockHolder(const std::wstring& helperExe, const std::wstring& logPath, const std::wstring& mode) {
  const std::wstring heldName = EventName(L"held");
  const std::wstring releaseName = EventName(L"release");
  m_heldEvent.reset(CreateEventW(nullptr, TRUE, FALSE, heldName.c_str()));
  m_releaseEvent.reset(CreateEventW(nullptr, TRUE, FALSE, releaseName.c_str()));
  if (!m_heldEvent || !m_releaseEvent) {
    m_error = "CreateEventW error " + std::to_string(GetLastError());
    return;
  }
  std::wstring line =
      QuoteArgument(helperExe) + L" hold " + QuoteArgument(logPath) + L" " + heldName + L" " + releaseName + mode;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  if (!CreateProcessRetrying(helperExe.c_str(), line.data(), FALSE, 0, &startup, &info)) {
    m_error = "CreateProcessW " + ToUtf8(helperExe) + " error " + std::to_string(GetLastError());
    return;
  }
  UniqueHandle thread(info.hThread);
  m_process.reset(info.hProcess);
  const HANDLE waits[] = {m_heldEvent.get(), m_process.get()};
  const DWORD wait = WaitForMultipleObjects(2, waits, FALSE, kHoldWaitMs);
  if (wait == WAIT_OBJECT_0) {
    m_held = true;
    return;
  }
  DWORD code = 0;
  GetExitCodeProcess(m_process.get(), &code);
  m_error = "the lock holder did not take the lock (wait " + std::to_string(wait) + ", exit code " +
            std::to_string(code) + ")";
}

LogLockHolder::~LogLockHolder() {
  if (m_process) Release();
}

bool LogLockHolder::Release() {
  if (!m_process) return false;
  SetEvent(m_releaseEvent.get());
  // Stays nonzero when the helper has to be terminated, which makes the result false.
  DWORD code = ~0u;
  if (WaitForSingleObject(m_process.get(), kHoldWaitMs) == WAIT_OBJECT_0) {
    GetExitCodeProcess(m_process.get(), &code);
  } else {
    TerminateProcess(m_process.get(), 1);
  }
  m_process.reset();
  m_held = false;
  return code == 0;
}

bool LogLockHolder::EndWithoutLettingGo() {
  if (!m_process) return false;
  TerminateProcess(m_process.get(), 1);
  const bool ended = WaitForSingleObject(m_process.get(), kHoldWaitMs) == WAIT_OBJECT_0;
  m_process.reset();
  m_held = false;
  return ended;
}

}  // namespace orvotest
