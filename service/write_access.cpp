#include "write_access.h"

#include <aclapi.h>
#include <sddl.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "console_text.h"
#include "event_log.h"
#include "orvomisc.h"
#include "orvosrvc_messages.h"
#include "trace.h"
#include "unique_handles.h"

namespace {

// Rights that let a holder change what an object holds or who may change it.
// For a folder FILE_WRITE_DATA adds a file, FILE_APPEND_DATA a folder.
constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD | DELETE |
                                     WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// The accounts that may write what a LocalSystem service runs: SYSTEM, the
// Administrators group and TrustedInstaller.
const wchar_t* const kTrustedSids[] = {
    L"S-1-5-18",
    L"S-1-5-32-544",
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
};

constexpr wchar_t kSettingsFileName[] = L"orvosrvc.ini";
// An account name as DOMAIN\name, or a SID in its string form.
constexpr size_t kAccountChars = 256;

// The account this process runs as, when it is an administrator: the one who
// installs (and, under Wine, the service's own account) may write what it
// placed. Empty otherwise.
struct OwnAdministrator {
  BYTE abSid[SECURITY_MAX_SID_SIZE] = {};
  bool bValid = false;
};

OwnAdministrator FindOwnAdministrator() {
  OwnAdministrator own;
  BYTE abAdmins[SECURITY_MAX_SID_SIZE] = {};
  DWORD cbAdmins = sizeof(abAdmins);
  BOOL bMember = FALSE;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, abAdmins, &cbAdmins) ||
      !CheckTokenMembership(nullptr, abAdmins, &bMember) || !bMember) {
    return own;
  }
  UniqueHandle hToken;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, hToken.put())) return own;
  alignas(8) BYTE abUser[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE] = {};
  DWORD cbUser = 0;
  if (!GetTokenInformation(hToken.get(), TokenUser, abUser, sizeof(abUser), &cbUser)) return own;
  const PSID pUser = reinterpret_cast<TOKEN_USER*>(abUser)->User.Sid;
  own.bValid = CopySid(sizeof(own.abSid), own.abSid, pUser) != FALSE;
  return own;
}

bool IsTrustedSid(PSID pSid, const OwnAdministrator& own) {
  if (own.bValid && EqualSid(pSid, const_cast<BYTE*>(own.abSid))) return true;
  wchar_t* pwszSid = nullptr;
  if (!ConvertSidToStringSidW(pSid, &pwszSid)) return false;
  UniqueLocal sidText(pwszSid);
  for (const wchar_t* pwszTrusted : kTrustedSids) {
    if (_wcsicmp(pwszSid, pwszTrusted) == 0) return true;
  }
  return false;
}

void DescribeSid(PSID pSid, wchar_t* pwszAccount, size_t cchAccount) {
  wchar_t wszName[kAccountChars] = {};
  wchar_t wszDomain[kAccountChars] = {};
  DWORD cchName = kAccountChars;
  DWORD cchDomain = kAccountChars;
  SID_NAME_USE use = SidTypeUnknown;
  if (LookupAccountSidW(nullptr, pSid, wszName, &cchName, wszDomain, &cchDomain, &use)) {
    _snwprintf(pwszAccount, cchAccount - 1, wszDomain[0] != L'\0' ? L"%s\\%s" : L"%s%s", wszDomain, wszName);
    return;
  }
  wchar_t* pwszSid = nullptr;
  if (ConvertSidToStringSidW(pSid, &pwszSid)) {
    UniqueLocal sidText(pwszSid);
    wcsncpy(pwszAccount, pwszSid, cchAccount - 1);
    return;
  }
  wcsncpy(pwszAccount, L"an unknown account", cchAccount - 1);
}

// The first account other than the trusted ones that may write the object;
// false when there is none (or the object or its DACL cannot be read: then
// there is nothing to say about it).
bool FindOtherWriter(const wchar_t* pwszPath, const OwnAdministrator& own, wchar_t* pwszAccount, size_t cchAccount) {
  PACL pDacl = nullptr;
  PSECURITY_DESCRIPTOR pSd = nullptr;
  if (GetNamedSecurityInfoW(pwszPath, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &pDacl, nullptr,
                            &pSd) != ERROR_SUCCESS) {
    return false;
  }
  UniqueLocal sd(pSd);
  if (pDacl == nullptr) {
    // No DACL grants everything to everyone.
    wcsncpy(pwszAccount, L"Everyone (the object has no DACL)", cchAccount - 1);
    return true;
  }
  for (DWORD i = 0; i < pDacl->AceCount; ++i) {
    void* pvAce = nullptr;
    if (!GetAce(pDacl, i, &pvAce)) continue;
    const auto* pHeader = static_cast<const ACE_HEADER*>(pvAce);
    // An inherit-only entry applies to what the folder will hold, not to it.
    if (pHeader->AceType != ACCESS_ALLOWED_ACE_TYPE || (pHeader->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    auto* pAllowed = static_cast<ACCESS_ALLOWED_ACE*>(pvAce);
    if ((pAllowed->Mask & kWriteRights) == 0) continue;
    PSID pSid = &pAllowed->SidStart;
    if (IsTrustedSid(pSid, own)) continue;
    DescribeSid(pSid, pwszAccount, cchAccount);
    return true;
  }
  return false;
}

void Warn(const char* pszServiceName, FILE* pConsole, const wchar_t* pwszPath, const wchar_t* pwszAccount) {
  // The record names the object through the wide trace operation.
  WriteLogEntryW(LOG_ERROR, g_pszTraceModule, "WarnOfWritableInstallation", ORVO_SOURCE_FILE, __LINE__,
                 L"%s may be written by %s, not only by administrators and SYSTEM", pwszPath, pwszAccount);
  if (pConsole != nullptr) {
    PrintConsoleText(pConsole,
                     L"Warning: %s may be written by %s; the service runs what it holds as LocalSystem: let only "
                     L"administrators and SYSTEM write it.\n",
                     pwszPath, pwszAccount);
  }
  const wchar_t* const apStrings[] = {pwszPath, pwszAccount};
  // The record above holds the warning whether or not the event is written.
  (void)ReportServiceEvent(pszServiceName, EVENTLOG_WARNING_TYPE, MSG_WRITABLE_BY_OTHERS, apStrings, 2);
}

}  // namespace

int WarnOfWritableInstallation(const char* pszServiceName, FILE* pConsole) {
  wchar_t awszObjects[3][MAX_PATH] = {};
  size_t cObjects = 0;

  wchar_t wszProgram[MAX_PATH] = {};
  const DWORD cch = GetModuleFileNameW(nullptr, wszProgram, MAX_PATH);
  if (cch != 0 && cch < MAX_PATH) {
    wchar_t* pwszSlash = wcsrchr(wszProgram, L'\\');
    if (pwszSlash != nullptr) {
      *pwszSlash = L'\0';
      wcscpy(awszObjects[cObjects++], wszProgram);
      if (wcslen(wszProgram) + 1 + wcslen(kSettingsFileName) < MAX_PATH) {
        _snwprintf(awszObjects[cObjects++], MAX_PATH - 1, L"%s\\%s", wszProgram, kSettingsFileName);
      }
    }
  }
  wchar_t wszRoot[MAX_PATH] = {};
  if (GetAdmnConRootDir(wszRoot, sizeof(wszRoot))) {
    wszRoot[MAX_PATH - 1] = L'\0';
    // The root directory is named with its separator at the end.
    size_t cchRoot = wcslen(wszRoot);
    while (cchRoot > 3 && (wszRoot[cchRoot - 1] == L'\\' || wszRoot[cchRoot - 1] == L'/')) wszRoot[--cchRoot] = L'\0';
    bool bSeen = false;
    for (size_t i = 0; i < cObjects; ++i) bSeen = bSeen || _wcsicmp(awszObjects[i], wszRoot) == 0;
    if (!bSeen && cchRoot > 0) wcscpy(awszObjects[cObjects++], wszRoot);
  }

  const OwnAdministrator own = FindOwnAdministrator();
  int cWarnings = 0;
  for (size_t i = 0; i < cObjects; ++i) {
    wchar_t wszAccount[kAccountChars] = {};
    if (GetFileAttributesW(awszObjects[i]) == INVALID_FILE_ATTRIBUTES) continue;
    if (!FindOtherWriter(awszObjects[i], own, wszAccount, kAccountChars)) continue;
    Warn(pszServiceName, pConsole, awszObjects[i], wszAccount);
    ++cWarnings;
  }
  return cWarnings;
}
