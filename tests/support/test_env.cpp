/*
 * Gives the tests their folders, read from the environment at each call, along with text
 * conversion, path, file and label helpers. The file helpers build on one another: MakeDirs and
 * RemoveTree recurse and use DirExists to decide whether there is work, and JoinPath forms the
 * child paths. Failures come back as false or an empty string, not as exceptions of their own.
 */
#include "test_env.h"

#include <atomic>
#include <vector>

#include "unique_handles.h"

namespace orvotest {
namespace {

std::wstring EnvVar(const wchar_t* name) {
  std::vector<wchar_t> buffer(32768);
  const DWORD n = GetEnvironmentVariableW(name, buffer.data(), static_cast<DWORD>(buffer.size()));
  // On success n excludes the terminator; a buffer that is too small gives the needed size
  // instead, hence the second test. Unset and empty variables look the same to the caller.
  if (n == 0 || n >= buffer.size()) return std::wstring();
  return std::wstring(buffer.data(), n);
}

}  // namespace

std::wstring DistDir() { return EnvVar(L"ORVO_DIST"); }
std::wstring FixturesDir() { return EnvVar(L"ORVO_FIXTURES"); }
std::wstring TestBinDir() { return EnvVar(L"ORVO_TEST_BIN"); }
std::wstring WorkDir() { return EnvVar(L"ORVO_TEST_WORK"); }

std::string ToUtf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  // The first call only measures. The length is passed explicitly, so n counts no terminator and
  // the string gets exactly the converted bytes.
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
  return out;
}

std::wstring FromUtf8(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
  return out;
}

std::wstring JoinPath(const std::wstring& a, const std::wstring& b) {
  if (a.empty()) return b;
  if (a.back() == L'\\' || a.back() == L'/') return a + b;
  return a + L"\\" + b;
}

bool FileExists(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirExists(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool PathExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool MakeDirs(const std::wstring& path) {
  if (path.empty() || DirExists(path)) return true;
  const size_t cut = path.find_last_of(L"\\/");
  // Stops the recursion at a drive root: C:\a\b has its last separator at 4 and creates C:\a
  // first, while C:\a has it at 2 and goes straight to the create call. The result of the inner
  // call is not needed, as creating a folder without its parent fails below.
  if (cut != std::wstring::npos && cut > 2) MakeDirs(path.substr(0, cut));
  return CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

bool RemoveTree(const std::wstring& path) {
  // A path that is no folder is handled here: a plain file is deleted, and a missing name counts
  // as success.
  if (!DirExists(path)) return !FileExists(path) || DeleteFileW(path.c_str());
  WIN32_FIND_DATAW data = {};
  UniqueFind hFind(FindFirstFileW(JoinPath(path, L"*").c_str(), &data));
  if (hFind) {
    do {
      const std::wstring name = data.cFileName;
      // Following these two entries would recurse into the same folder or climb to its parent.
      if (name == L"." || name == L"..") continue;
      const std::wstring child = JoinPath(path, name);
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(child);
      } else {
        // DeleteFileW refuses a read-only file, so the attribute is cleared first.
        SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(child.c_str());
      }
    } while (FindNextFileW(hFind.get(), &data));
    // The search handle keeps the folder open, so it must be closed before the folder can be
    // removed.
    hFind.reset();
  }
  // Failed deletes in the loop need no tracking: a child left behind makes the folder non-empty,
  // so its removal fails and the result is false.
  return RemoveDirectoryW(path.c_str()) || !DirExists(path);
}

std::string ReadFileBytes(const std::wstring& path) {
  UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::string();
  std::string out;
  char buffer[16384];
  DWORD got = 0;
  while (ReadFile(file.get(), buffer, sizeof(buffer), &got, nullptr) && got > 0) out.append(buffer, got);
  return out;
}

bool WriteFileBytes(const std::wstring& path, const std::string& bytes, DWORD* error) {
  UniqueFile file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    if (error != nullptr) *error = GetLastError();
    return false;
  }
  DWORD written = 0;
  if (!WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
      written != bytes.size()) {
    if (error != nullptr) *error = GetLastError();
    return false;
  }
  return true;
}

std::string TestNameOf(const std::string& label) {
  std::string name;
  // Remembers a run of other characters until the next letter or digit, so a run at either end
  // adds nothing.
  bool gap = false;
  for (char c : label) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      if (gap && !name.empty()) name += '_';
      name += c;
      gap = false;
    } else {
      gap = true;
    }
  }
  return name.empty() ? std::string("unnamed") : name;
}

std::string UniqueLabel(const std::string& prefix) {
  static std::atomic<unsigned> counter{0};
  std::string label;
  for (char c : prefix) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) label += c;
  }
  label += std::to_string(++counter);
  // Keeps counter and pid apart: without it, counter 1 with pid 23 and counter 12 with pid 3 would
  // both end in 123.
  label += "p";
  label += std::to_string(GetCurrentProcessId());
  return label;
}

}  // namespace orvotest
