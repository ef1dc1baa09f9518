#pragma once
// Helpers of the companion tests: a private installation folder per case (the
// DLLs copied from the build's install directory), loading a DLL from there by
// full path, and reading what it wrote.
#include <windows.h>

#include <string>
#include <vector>

#include "unique_handles.h"

namespace companion_test {

// An environment variable that the test runner sets; empty when missing.
std::wstring Env(const wchar_t* name);

// "Suite-Test" of the running test, as a folder name.
std::wstring CurrentTestName();

// %ORVO_TEST_WORK%\<name>, emptied and filled with the four companion DLLs
// (or only `dlls`) from %ORVO_DIST%. Gives the folder, without a trailing separator.
std::wstring MakeInstall(const std::wstring& name,
                         const std::vector<std::wstring>& dlls = {L"lumkit.dll", L"pradel.dll",
                                                                  L"orvomisc.dll", L"orvocore.dll"});

// Copies a fixture DLL, %ORVO_FIXTURES%\<fixture>\<dll>, over the installation's <dll>.
void InstallFixture(const std::wstring& folder, const std::wstring& fixture, const std::wstring& dll);

// Copies %ORVO_TEST_BIN%\companion_helper.exe into the folder, so that it loads
// that installation's DLLs. Gives its path.
std::wstring InstallHelper(const std::wstring& folder);

// Settings files in UTF-16 with a byte order mark, as the profile functions read them.
void WriteIni(const std::wstring& path, const std::wstring& content);
void WriteBytes(const std::wstring& path, const std::string& bytes);
// Whole file; empty when it does not exist.
std::string ReadBytes(const std::wstring& path);
bool FileExists(const std::wstring& path);

std::string Utf8(const std::wstring& text);

// Lines without their "\n" or "\r\n". Fails the test when the last line has no end.
std::vector<std::string> Lines(const std::string& bytes);

// A trace record split at its TABs.
struct Record {
  std::string time, pid, tid, level, module, function, location, text;
};
// False unless the line has exactly the eight fields and a well-formed time and ids.
bool ParseRecord(const std::string& line, Record* record);
std::vector<Record> ReadRecords(const std::wstring& path);

// A DLL loaded by full path; its exports looked up with the type of their declaration.
class Library {
 public:
  explicit Library(const std::wstring& path);
  bool loaded() const { return m_module.valid(); }
  HMODULE get() const { return m_module.get(); }
  void reset() { m_module.reset(); }

  template <typename Function>
  Function Get(const char* name) const {
    const FARPROC proc = GetProcAddress(m_module.get(), name);
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(proc));
  }

 private:
  UniqueModule m_module;
};

// Starts a process; an invalid handle (and a test failure) when it does not start.
UniqueHandle StartProcess(const std::wstring& application, const std::wstring& commandLine);
// Its exit code, or ~0u when it did not end in time (it is then ended).
DWORD WaitExitCode(const UniqueHandle& process, DWORD timeoutMs = 60000);
// Runs a command line to its end; gives the exit code, or ~0u when it did not start or end in time.
DWORD RunProcess(const std::wstring& application, const std::wstring& commandLine,
                 DWORD timeoutMs = 60000);

}  // namespace companion_test
