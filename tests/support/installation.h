#pragma once
// A private copy of the install directory with its own version, so that its
// service and kernel object names meet no other test's.
#include <windows.h>

#include <string>
#include <vector>

#include "log_records.h"
#include "process_runner.h"

namespace orvotest {

class Installation {
 public:
  // Makes WorkDir()\<folder> (folder: the version when empty; an old one is
  // emptied first), copies the files of DistDir() into it and writes
  // orvosrvc.ini with [Product] Version=<a unique label from label> followed
  // by settings (more sections, verbatim). Check Ok() before use.
  explicit Installation(const std::string& label, const std::string& settings = std::string(),
                        const std::wstring& folder = std::wstring());
  // Removes the service of ServiceName() and of every name given to
  // AlsoRemove(), stopping or killing them first, and their event-log keys.
  ~Installation();
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  bool Ok() const { return m_error.empty(); }
  const std::string& Error() const { return m_error; }

  const std::string& Version() const { return m_version; }
  const std::wstring& Dir() const { return m_dir; }
  std::wstring Exe(const std::wstring& name = L"orvosrvc.exe") const;
  std::string ServiceName() const { return "Agent Server_" + m_version; }
  // base + "_" + version; a "Global\" prefix stays in front.
  std::string EventName(const std::string& base) const { return base + "_" + m_version; }
  std::wstring LogPath() const;
  std::vector<LogRecord> ReadLog() const;

  // Names the installation after version instead: orvosrvc.ini gets it as it
  // stands (UTF-8 with a byte order mark, so any text reads back as written),
  // followed by the constructor's settings. An empty version writes no Version
  // line, and the version is then the default, "1.0.0". The service of the new
  // name is removed at the end too.
  bool SetVersion(const std::string& version);

  // Copies a file in under destName (a fixture over a DLL, a test program).
  bool CopyIn(const std::wstring& sourcePath, const std::wstring& destName);
  bool WriteFile(const std::wstring& name, const std::string& text);

  // Runs Exe(exe) with args.
  ProcessResult Run(const std::vector<std::wstring>& args, const std::wstring& exe = L"orvosrvc.exe",
                    DWORD timeoutMs = 60000) const;

  // One more service to remove at the end (a test program's own service).
  void AlsoRemove(const std::wstring& serviceName) { m_services.push_back(serviceName); }
  // The service that a test program run from here (not orvosrvc.exe) starts
  // with -start, for Run's look at a launch that never ran; removed at the end.
  void SetProgramService(const std::wstring& serviceName) {
    m_programService = serviceName;
    AlsoRemove(serviceName);
  }

 private:
  std::string m_version;
  std::string m_settings;
  std::wstring m_dir;
  std::string m_error;
  std::vector<std::wstring> m_services;
  std::wstring m_programService;
};

}  // namespace orvotest
