// One start and stop cycle of a service, timed by the SCM.
#include "service_cycle.h"

#include <windows.h>

#include <string>

#include "log_records.h"

namespace bench {
namespace {

// The bytes of the file from offset `from` to its end.
std::string ReadFileFrom(const std::wstring& path, ULONGLONG from) {
  UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) Fail("cannot open " + Utf8(path), GetLastError());
  LARGE_INTEGER offset;
  offset.QuadPart = static_cast<LONGLONG>(from);
  if (!SetFilePointerEx(file.get(), offset, nullptr, FILE_BEGIN)) Fail("cannot seek in " + Utf8(path), GetLastError());
  std::string bytes;
  char chunk[64 * 1024];
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(file.get(), chunk, sizeof(chunk), &read, nullptr)) Fail("cannot read " + Utf8(path), GetLastError());
    if (read == 0) return bytes;
    bytes.append(chunk, read);
  }
}

// The records of process pid among the bytes the log grew by from `from`.
size_t RecordsSince(const std::wstring& logPath, ULONGLONG from, DWORD pid) {
  if (FileBytes(logPath) <= from) return 0;
  size_t count = 0;
  for (const orvotest::LogRecord& record : orvotest::ParseLog(ReadFileFrom(logPath, from))) {
    if (record.pid == pid) ++count;
  }
  return count;
}

// One cycle. False when the start met another start holding the SCM's
// database (1055), before anything of the service ran.
bool Cycle(const Scm& scm, SC_HANDLE service, const std::wstring& name, DWORD restMs, StopGap gap,
           const std::wstring& logPath, CycleTimes* times) {
  // The last process's end is still being cleaned up after (by wineserver and
  // the SCM) when its handle is signalled: a start at once would share that cost.
  Pause(restMs);
  const ULONGLONG logBefore = logPath.empty() ? 0 : FileBytes(logPath);
  const double t0 = NowMs();
  if (!StartServiceW(service, 0, nullptr)) {
    const DWORD error = GetLastError();
    if (error != ERROR_SERVICE_DATABASE_LOCKED) Fail("StartServiceW " + Utf8(name), error);
    Pause(200);
    return false;
  }
  const double t1 = NowMs();
  const SERVICE_STATUS_PROCESS running = scm.WaitFor(service, name, SERVICE_RUNNING, 1);
  const double t2 = NowMs();
  UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, running.dwProcessId));
  if (!process) Fail("OpenProcess of " + Utf8(name), GetLastError());
  Pause(gap.dwMs);

  SERVICE_STATUS status = {};
  const double t3 = NowMs();
  if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) Fail("ControlService STOP " + Utf8(name), GetLastError());
  const double t4 = NowMs();
  const SERVICE_STATUS_PROCESS stopped = scm.WaitFor(service, name, SERVICE_STOPPED, 1);
  const double t5 = NowMs();
  const DWORD wait = WaitForSingleObject(process.get(), 10000);
  const double t6 = NowMs();
  if (wait != WAIT_OBJECT_0) Fail(Utf8(name) + ": the process did not end after STOPPED", wait);
  if (stopped.dwWin32ExitCode != NO_ERROR) {
    Fail(Utf8(name) + " stopped with exit code " + std::to_string(stopped.dwWin32ExitCode), stopped.dwWin32ExitCode);
  }
  times->startCall = t1 - t0;
  times->start = t2 - t0;
  times->stopCall = t4 - t3;
  times->stop = t5 - t3;
  times->exit = t6 - t3;
  times->records = 0;
  if (!logPath.empty()) {
    const size_t records = RecordsSince(logPath, logBefore, running.dwProcessId);
    if (records == 0) Fail(Utf8(name) + ": no trace records of its start and stop in " + Utf8(logPath));
    times->records = static_cast<double>(records);
  }
  return true;
}

}  // namespace

ULONGLONG FileBytes(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

CycleTimes MeasuredCycle(const Scm& scm, SC_HANDLE service, const std::wstring& name, DWORD restMs, StopGap gap,
                         const std::wstring& logPath) {
  // Every round must be whole: a start that stays spoilt fails the run.
  constexpr int kTries = 5;
  CycleTimes times;
  for (int tries = 0; tries < kTries; ++tries) {
    if (Cycle(scm, service, name, restMs, gap, logPath, &times)) return times;
  }
  Fail(Utf8(name) + ": every start met another start holding the SCM's database", ERROR_SERVICE_DATABASE_LOCKED);
}

}  // namespace bench
