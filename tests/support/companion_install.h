#pragma once
// Helpers of the companion tests: a private installation folder per case (the
// DLLs copied from the build's install directory), loading a DLL from there by
// full path, and the processes of the multi-process cases. Paths, files, text
// and trace records come from the shared helpers, which this brings in.
#include <windows.h>

#include <string>
#include <vector>

#include "case_names.h"
#include "log_expect.h"
#include "log_records.h"
#include "proc_address.h"
#include "process_runner.h"
#include "test_env.h"
#include "unique_handles.h"

namespace companion_test {

using orvotest::DirExists;
using orvotest::FileExists;
using orvotest::FixturesDir;
using orvotest::Lines;
using orvotest::LogRecord;
using orvotest::PathExists;
using orvotest::ReadFileBytes;
using orvotest::ReadWholeRecords;
using orvotest::ToUtf8;

// "Suite-Test" of the running test, as a folder name ("/" of a parameterised
// test becomes "-").
std::wstring CurrentTestName();

// %ORVO_TEST_WORK%\<name>, emptied and filled with the four companion DLLs
// (or only `dlls`) from %ORVO_DIST%. Gives the folder, without a trailing separator.
std::wstring MakeInstall(const std::wstring& name, const std::vector<std::wstring>& dlls = {
                                                       L"lumkit.dll", L"pradel.dll", L"orvomisc.dll", L"orvocore.dll"});

// Copies a fixture DLL, %ORVO_FIXTURES%\<fixture>\<dll>, over the installation's <dll>.
void InstallFixture(const std::wstring& folder, const std::wstring& fixture, const std::wstring& dll);

// Copies %ORVO_TEST_BIN%\companion_helper.exe into the folder, so that it loads
// that installation's DLLs. Gives its path.
std::wstring InstallHelper(const std::wstring& folder);

// Settings files in UTF-16 with a byte order mark, as the profile functions read them.
void WriteIni(const std::wstring& path, const std::wstring& content);
// Replaces the file's content; fails the test when it cannot.
void WriteBytes(const std::wstring& path, const std::string& bytes);

// A DLL loaded by full path. Its exports are looked up with the type of their
// declaration: GET_PROC_ADDRESS_BY_DECLARATION(library.get(), SetLogOptions).
class Library {
 public:
  explicit Library(const std::wstring& path);
  bool loaded() const { return m_module.valid(); }
  HMODULE get() const { return m_module.get(); }
  void reset() { m_module.reset(); }

 private:
  UniqueModule m_module;
};

// Starts a process that runs beside the test; an invalid handle (and a test
// failure) when it does not start.
UniqueHandle StartProcess(const std::wstring& application, const std::wstring& commandLine);
// Its exit code, or ~0u when it did not end in time (it is then ended).
DWORD WaitExitCode(const UniqueHandle& process, DWORD timeoutMs = 60000);

}  // namespace companion_test
