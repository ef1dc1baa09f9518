#pragma once
// Which program a registered service runs, and whether it is this one.
#include <windows.h>

// A registered binary path: up to the longest module path, quoted, and more.
constexpr size_t kRegisteredBinaryChars = MAX_PATH + 8;

// The program the SCM starts for pszName (the binary path without its quotes
// and arguments). False, with its error in *pdwError, when it cannot be read.
[[nodiscard]] bool QueryRegisteredBinary(const char* pszName, wchar_t* pwszPath, size_t cchPath, DWORD* pdwError);

// True when both paths name one file: the same volume and file index, so
// "C:" and "Z:" forms, short and long names and any letter case agree. A path
// that cannot be opened is the same only when it reads the same.
[[nodiscard]] bool IsSameFile(const wchar_t* pwszFirst, const wchar_t* pwszSecond);

enum class ServiceBinary {
  kThisProgram,   // registered with this program, or not installed
  kOtherProgram,  // another installation's program (or one that is gone)
};

// Whether the installed service pszName runs this program; its registered
// binary in pwszRegistered (empty when not installed or not known).
[[nodiscard]] ServiceBinary CheckServiceBinary(const char* pszName, wchar_t* pwszRegistered, size_t cchRegistered);

// True when the service exists but is marked for deletion: it goes once it has
// stopped and its last handle is closed. A change of nothing tells it, which
// needs SERVICE_CHANGE_CONFIG: *pbKnown (when given) is false when the service
// could not be opened for it.
[[nodiscard]] bool IsServiceMarkedForDeletion(const char* pszName, bool* pbKnown = nullptr);
