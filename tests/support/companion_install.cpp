#include "companion_install.h"

#include <gtest/gtest.h>

#include "process_runner.h"

namespace companion_test {

using orvotest::DistDir;
using orvotest::JoinPath;
using orvotest::TestBinDir;
using orvotest::WorkDir;

// Call it only while a test runs: gtest has no current test info outside one, and the pointer is
// used at once. Suite "All/Log" with test "Writes/0" gives "All-Log-Writes-0", a single folder
// level.
std::wstring CurrentTestName() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "-" + info->name();
  for (char& c : name) {
    if (c == '/') c = '-';
  }
  return orvotest::FromUtf8(name);
}

std::wstring MakeInstall(const std::wstring& name, const std::vector<std::wstring>& dlls) {
  const std::wstring work = WorkDir();
  const std::wstring dist = DistDir();
  EXPECT_FALSE(work.empty()) << "ORVO_TEST_WORK is not set";
  EXPECT_FALSE(dist.empty()) << "ORVO_DIST is not set";
  const std::wstring folder = JoinPath(work, name);
  EXPECT_TRUE(orvotest::RemoveTree(folder)) << "cannot empty " << ToUtf8(folder);
  EXPECT_TRUE(orvotest::MakeDirs(folder)) << "cannot create " << ToUtf8(folder);
  for (const std::wstring& dll : dlls) {
    EXPECT_TRUE(CopyFileW(JoinPath(dist, dll).c_str(), JoinPath(folder, dll).c_str(), FALSE))
        << "copy " << ToUtf8(dll) << " error " << GetLastError();
  }
  return folder;
}

void InstallFixture(const std::wstring& folder, const std::wstring& fixture, const std::wstring& dll) {
  const std::wstring source = JoinPath(JoinPath(FixturesDir(), fixture), dll);
  // FALSE lets the copy replace an existing file, which is how a fixture takes the place of the
  // DLL that MakeInstall put there.
  EXPECT_TRUE(CopyFileW(source.c_str(), JoinPath(folder, dll).c_str(), FALSE))
      << "copy " << ToUtf8(source) << " error " << GetLastError();
}

std::wstring InstallHelper(const std::wstring& folder) {
  const std::wstring target = JoinPath(folder, L"companion_helper.exe");
  EXPECT_TRUE(CopyFileW(JoinPath(TestBinDir(), L"companion_helper.exe").c_str(), target.c_str(), FALSE))
      << "copy companion_helper.exe error " << GetLastError();
  return target;
}

void WriteBytes(const std::wstring& path, const std::string& bytes) {
  DWORD error = 0;
  EXPECT_TRUE(orvotest::WriteFileBytes(path, bytes, &error)) << "write " << ToUtf8(path) << " error " << error;
}

void WriteIni(const std::wstring& path, const std::wstring& content) {
  std::string bytes = "\xFF\xFE";
  // The text is copied as raw UTF-16 units without a terminator: L"[a]" becomes 2 + 3 * 2 = 8
  // bytes.
  bytes.append(reinterpret_cast<const char*>(content.data()), content.size() * sizeof(wchar_t));
  WriteBytes(path, bytes);
}

Library::Library(const std::wstring& path)
    : m_module(LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)) {
  EXPECT_TRUE(m_module.valid()) << "load " << ToUtf8(path) << " error " << GetLastError();
}

UniqueHandle StartProcess(const std::wstring& application, const std::wstring& commandLine) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  std::wstring line = commandLine;  // CreateProcessW may write into it
  if (!orvotest::CreateProcessRetrying(application.c_str(), line.data(), FALSE, 0, &startup, &info)) {
    ADD_FAILURE() << "CreateProcessW " << ToUtf8(application) << " error " << GetLastError();
    return UniqueHandle();
  }
  UniqueHandle thread(info.hThread);
  return UniqueHandle(info.hProcess);
}

DWORD WaitExitCode(const UniqueHandle& process, DWORD timeoutMs) {
  // StartProcess has already recorded the failure that led to an invalid handle, so none is added
  // here.
  if (!process) return ~0u;
  if (WaitForSingleObject(process.get(), timeoutMs) != WAIT_OBJECT_0) {
    TerminateProcess(process.get(), 1);
    ADD_FAILURE() << "a process did not end in " << timeoutMs << " ms";
    return ~0u;
  }
  DWORD code = ~0u;
  GetExitCodeProcess(process.get(), &code);
  return code;
}

}  // namespace companion_test
