#pragma once
// Which program a registered service runs, read as the SCM reads its binary
// path, and whether it is this one.
#include <windows.h>

#include "step_result.h"

// A program path as the checks keep it: up to the longest module path, quoted,
// and more.
constexpr size_t kRegisteredBinaryChars = MAX_PATH + 8;
// The SCM's limit for a display name: 256 characters and the NUL.
constexpr size_t kScmDisplayNameChars = 257;

// The program a binary path starts, read as the SCM (CreateProcess) reads it:
// environment strings expanded (the value is REG_EXPAND_SZ); a quoted path is
// the text in quotes; an unquoted one is the first text up to a space, or the
// whole, that names an existing file, arguments after it; ".exe" is implied for
// a name without an extension. True, with the full path of the file found in
// pwszProgram. False when none is found: pwszProgram then holds the program the
// path names, as near as it can be told (its text up to ".exe", else all of it).
[[nodiscard]] bool FindRegisteredProgram(const wchar_t* pwszBinaryPath, wchar_t* pwszProgram, size_t cchProgram);

// True when both paths name one file: the same volume and file index, so
// "C:" and "Z:" forms, short and long names and any letter case agree. A path
// that cannot be opened is the same only when it reads the same.
[[nodiscard]] bool IsSameFile(const wchar_t* pwszFirst, const wchar_t* pwszSecond);

// True when both name one file found in one folder: a hard link of the file in
// another folder is another installation's program.
[[nodiscard]] bool IsSameProgram(const wchar_t* pwszFirst, const wchar_t* pwszSecond);

enum class ServiceBinary {
  kNotRead,       // not installed, or the registration could not be read: the verb meets that itself
  kThisProgram,   // registered with this program
  kOtherProgram,  // another installation's program, which exists
  kProgramGone,   // a program that no longer exists (its folder deleted without -uninstall)
};

struct RegisteredProgram {
  ServiceBinary eBinary;
  // The program the SCM starts for it (or names, when it is gone); empty when
  // not read.
  wchar_t wszPath[kRegisteredBinaryChars];
  // Its display name, read with the path (empty when not read): the letter-case
  // check finds the registered name from it.
  wchar_t wszDisplayName[kScmDisplayNameChars];
};

// Reads the registered binary path of hService (opened with query config)
// once, and tells whose program it is. A service that cannot be read is
// kNotRead, with the error of the failed call as the result.
[[nodiscard]] StepResult ReadRegisteredProgram(SC_HANDLE hService, RegisteredProgram* pProgram);
