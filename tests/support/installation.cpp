#include "installation.h"

#include <stdio.h>

#include <optional>

#include "scm_helpers.h"
#include "test_env.h"
#include "unique_handles.h"

namespace orvotest {

Installation::Installation(const std::string& label, const std::string& settings, const std::wstring& folder)
    : m_version(UniqueLabel(label)), m_settings(settings) {
  // Listed before anything can fail, so the destructor handles this name even after an early
  // return.
  m_services.push_back(FromUtf8(ServiceName()));
  const std::wstring dist = DistDir();
  const std::wstring work = WorkDir();
  if (dist.empty() || work.empty()) {
    m_error = "ORVO_DIST or ORVO_TEST_WORK is not set";
    return;
  }
  m_dir = JoinPath(work, folder.empty() ? FromUtf8(m_version) : folder);
  RemoveTree(m_dir);
  if (!MakeDirs(m_dir)) {
    m_error = "cannot create " + ToUtf8(m_dir) + ": error " + std::to_string(GetLastError());
    return;
  }

  WIN32_FIND_DATAW data = {};
  UniqueFind hFind(FindFirstFileW(JoinPath(dist, L"*").c_str(), &data));
  if (!hFind) {
    m_error = "cannot list " + ToUtf8(dist) + ": error " + std::to_string(GetLastError());
    return;
  }
  do {
    // Skips "." and ".." along with real subfolders: only the top-level files are copied.
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    // CopyIn has set m_error when it fails, which the check after the loop picks up.
    if (!CopyIn(JoinPath(dist, data.cFileName), data.cFileName)) break;
  } while (FindNextFileW(hFind.get(), &data));
  hFind.reset();
  if (!m_error.empty()) return;

  WriteFile(L"orvosrvc.ini", "[Product]\r\nVersion=" + m_version + "\r\n" + settings);
}

Installation::~Installation() {
  for (const std::wstring& name : m_services) RemoveService(name);
}

std::wstring Installation::Exe(const std::wstring& name) const { return JoinPath(m_dir, name); }

std::wstring Installation::LogPath() const { return JoinPath(JoinPath(m_dir, L"logs"), L"orvosrvc.log"); }

std::vector<LogRecord> Installation::ReadLog() const { return orvotest::ReadLog(LogPath()); }

bool Installation::SetVersion(const std::string& version) {
  m_version = version.empty() ? "1.0.0" : version;
  // Names are added, not replaced, so a service installed under the previous version is still
  // removed. After SetVersion("") the added name is "Agent Server_1.0.0", although the settings
  // file has no Version line.
  m_services.push_back(FromUtf8(ServiceName()));
  const std::string line = version.empty() ? std::string() : "Version=" + version + "\r\n";
  return WriteFile(L"orvosrvc.ini", "\xEF\xBB\xBF[Product]\r\n" + line + m_settings);
}

bool Installation::CopyIn(const std::wstring& sourcePath, const std::wstring& destName) {
  // FALSE allows overwriting, so a fixture can replace a DLL copied by the constructor.
  if (!CopyFileW(sourcePath.c_str(), JoinPath(m_dir, destName).c_str(), FALSE)) {
    m_error = "cannot copy " + ToUtf8(sourcePath) + ": error " + std::to_string(GetLastError());
    return false;
  }
  return true;
}

bool Installation::WriteFile(const std::wstring& name, const std::string& text) {
  DWORD error = 0;
  if (!WriteFileBytes(JoinPath(m_dir, name), text, &error)) {
    m_error = "cannot write " + ToUtf8(name) + ": error " + std::to_string(error);
    return false;
  }
  return true;
}

namespace {

// Whether a process other than pid wrote a record after the first `from`.
bool AnotherProcessWrote(const std::vector<LogRecord>& records, size_t from, DWORD pid) {
  for (size_t i = from; i < records.size(); ++i) {
    if (records[i].pid != pid) return true;
  }
  return false;
}

}  // namespace

ProcessResult Installation::Run(const std::vector<std::wstring>& args, const std::wstring& exe, DWORD timeoutMs) const {
  const bool bStart = !args.empty() && _wcsicmp(args[0].c_str(), L"-start") == 0;
  size_t recordsBefore = bStart ? ReadLog().size() : 0;
  ProcessResult result = RunProcess(Exe(exe), args, timeoutMs, LogPath());
  // Under heavy load Wine's SCM now and then fails to launch the service's
  // process at all (its loader ends it in its start-up): StartService gives
  // 1359 and the service stays stopped, with 1077 or the code of the run
  // before, its process never having run: no process but the -start wrote a
  // record meanwhile (a service process that ran writes "main: Entry" first).
  // That launch is asked again.
  // A test program's -start starts its own service, not this installation's.
  const std::wstring service =
      _wcsicmp(exe.c_str(), L"orvosrvc.exe") != 0 && !m_programService.empty() ? m_programService
                                                                               : FromUtf8(ServiceName());
  for (int nAgain = 0; bStart && result.ran && result.exitCode == ERROR_INTERNAL_ERROR && nAgain < 2; ++nAgain) {
    const std::optional<SERVICE_STATUS_PROCESS> status = QueryStatus(service);
    if (!status || status->dwCurrentState != SERVICE_STOPPED) break;
    const std::vector<LogRecord> records = ReadLog();
    if (status->dwWin32ExitCode != ERROR_SERVICE_NEVER_STARTED &&
        AnotherProcessWrote(records, recordsBefore, result.pid)) {
      break;
    }
    recordsBefore = records.size();
    fprintf(stderr, "-start of %s met 1359 and a service never started: asked again\n", ToUtf8(service).c_str());
    result = RunProcess(Exe(exe), args, timeoutMs, LogPath());
  }
  return result;
}

}  // namespace orvotest
