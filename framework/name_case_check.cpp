#include "name_case_check.h"

#include <string.h>
#include <wchar.h>

#include "ansi_text.h"
#include "text_buffers.h"
#include "unique_handles.h"

namespace {

// The SCM's limit: a name of up to 256 characters and the NUL.
constexpr DWORD kScmNameChars = 257;

enum class CaseAnswer { kSame, kOtherCase, kUnknown };

// Compares the registered name with ours.
CaseAnswer Compare(const char* pszRegistered, const char* pszName, char* pszOut, size_t cbOut) {
  if (_stricmp(pszRegistered, pszName) != 0) return CaseAnswer::kUnknown;
  if (strcmp(pszRegistered, pszName) == 0) return CaseAnswer::kSame;
  CopyTextCut(pszOut, cbOut, pszRegistered);
  return CaseAnswer::kOtherCase;
}

// The key that a display name belongs to, as registered.
CaseAnswer AskForTheKey(SC_HANDLE hSCM, const wchar_t* pwszDisplay, const char* pszName, char* pszOut, size_t cbOut) {
  wchar_t wszKey[kScmNameChars] = {};
  DWORD cchKey = kScmNameChars;
  if (!GetServiceKeyNameW(hSCM, pwszDisplay, wszKey, &cchKey)) return CaseAnswer::kUnknown;
  char szKey[kScmNameChars * 2] = {};
  if (WideCharToMultiByte(CP_ACP, 0, wszKey, -1, szKey, static_cast<int>(sizeof(szKey)), nullptr, nullptr) == 0) {
    return CaseAnswer::kUnknown;
  }
  return Compare(szKey, pszName, pszOut, cbOut);
}

// The name as registered, from the name in any case: its display name, then
// the key that display name belongs to. Two small questions to the SCM.
CaseAnswer AskForTheName(SC_HANDLE hSCM, const char* pszName, char* pszOut, size_t cbOut) {
  wchar_t wszName[kScmNameChars] = {};
  if (!AnsiToWideCut(pszName, wszName, kScmNameChars)) {
    return CaseAnswer::kUnknown;
  }
  wchar_t wszDisplay[kScmNameChars] = {};
  DWORD cchDisplay = kScmNameChars;
  if (!GetServiceDisplayNameW(hSCM, wszName, wszDisplay, &cchDisplay)) {
    // No service of that name in any case: nothing to tell apart.
    return GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST ? CaseAnswer::kSame : CaseAnswer::kUnknown;
  }
  return AskForTheKey(hSCM, wszDisplay, pszName, pszOut, cbOut);
}

// A display name that is pszName itself, in its letter case, is the one
// -install gives this name's service: every installation registers its name
// as its display name too, so a version in another case shows that case
// there. The configuration read has then answered the question; only a
// display name set by hand could tell otherwise, and the program check still
// keeps every verb off another program's service.
bool IsOwnName(const wchar_t* pwszDisplayName, const char* pszName) {
  wchar_t wszName[kScmNameChars] = {};
  return AnsiToWideCut(pszName, wszName, kScmNameChars) && wcscmp(pwszDisplayName, wszName) == 0;
}

// The enumeration gives every name as it was registered.
bool FindByEnumerating(SC_HANDLE hSCM, const char* pszName, char* pszOut, size_t cbOut) {
  DWORD cbNeeded = 0;
  DWORD dwCount = 0;
  DWORD dwResume = 0;
  EnumServicesStatusExA(hSCM, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, nullptr, 0, &cbNeeded, &dwCount,
                        &dwResume, nullptr);
  if (GetLastError() != ERROR_MORE_DATA || cbNeeded == 0) return false;
  // Room for services added since the size was asked.
  const DWORD cbBuffer = cbNeeded + 16 * 1024;
  UniqueLocal buffer(LocalAlloc(LMEM_FIXED, cbBuffer));
  if (!buffer) return false;
  dwResume = 0;
  if (!EnumServicesStatusExA(hSCM, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL,
                             static_cast<BYTE*>(buffer.get()), cbBuffer, &cbNeeded, &dwCount, &dwResume, nullptr)) {
    return false;
  }
  const auto* pServices = static_cast<const ENUM_SERVICE_STATUS_PROCESSA*>(buffer.get());
  for (DWORD i = 0; i < dwCount; ++i) {
    if (pServices[i].lpServiceName == nullptr) continue;
    const CaseAnswer answer = Compare(pServices[i].lpServiceName, pszName, pszOut, cbOut);
    if (answer != CaseAnswer::kUnknown) return answer == CaseAnswer::kOtherCase;
  }
  return false;
}

}  // namespace

bool IsNameTakenInAnotherCase(SC_HANDLE hSCM, const char* pszName, const wchar_t* pwszDisplayName, char* pszRegistered,
                              size_t cbRegistered) {
  if (cbRegistered > 0) pszRegistered[0] = '\0';
  if (hSCM == nullptr || pszName == nullptr) return false;
  const bool bDisplayKnown = pwszDisplayName != nullptr && pwszDisplayName[0] != L'\0';
  if (bDisplayKnown && IsOwnName(pwszDisplayName, pszName)) return false;
  switch (bDisplayKnown ? AskForTheKey(hSCM, pwszDisplayName, pszName, pszRegistered, cbRegistered)
                        : AskForTheName(hSCM, pszName, pszRegistered, cbRegistered)) {
    case CaseAnswer::kSame:
      return false;
    case CaseAnswer::kOtherCase:
      return true;
    case CaseAnswer::kUnknown:
      break;
  }
  return FindByEnumerating(hSCM, pszName, pszRegistered, cbRegistered);
}
