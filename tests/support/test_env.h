#pragma once
// The test bed's folders (from the environment CTest sets), text conversions
// and small file helpers.
#include <windows.h>

#include <string>

namespace orvotest {

// The folders named by ORVO_DIST, ORVO_FIXTURES, ORVO_TEST_BIN and
// ORVO_TEST_WORK (Windows paths). Empty when the variable is not set.
std::wstring DistDir();
std::wstring FixturesDir();
std::wstring TestBinDir();
std::wstring WorkDir();

std::string ToUtf8(const std::wstring& text);
std::wstring FromUtf8(const std::string& text);

// a\b, with exactly one separator between them.
std::wstring JoinPath(const std::wstring& a, const std::wstring& b);

// A file, not a folder, is there.
bool FileExists(const std::wstring& path);
// A folder is there.
bool DirExists(const std::wstring& path);
// Anything is there under this name.
bool PathExists(const std::wstring& path);
// Creates the folder and its missing parents.
bool MakeDirs(const std::wstring& path);
// Deletes the folder and everything in it; true when it is gone.
bool RemoveTree(const std::wstring& path);

// The whole file as bytes; empty when it is missing. Opens with full sharing,
// so a file another process is writing can be read.
std::string ReadFileBytes(const std::wstring& path);
// Replaces the file's content. On failure, *error receives GetLastError().
bool WriteFileBytes(const std::wstring& path, const std::string& bytes, DWORD* error = nullptr);

// A case label as a test name (a parameterised test's suffix): its letters and
// digits, every other run of characters as one '_'.
std::string TestNameOf(const std::string& label);

// A label unique in this run and across runs: prefix, a counter of this
// process and its pid, letters and digits only.
std::string UniqueLabel(const std::string& prefix);

}  // namespace orvotest
