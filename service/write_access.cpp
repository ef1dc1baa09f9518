#include "write_access.h"

#include <aclapi.h>
#include <sddl.h>
#include <stdlib.h>
#include <string.h>
#include <tlhelp32.h>
#include <wchar.h>

#include "console_text.h"
#include "core_file.h"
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
// A folder above the installation is the path to it: who may rename or remove
// what it holds (or change who may) can move the installation away and put
// another in its place. Adding a file or folder beside it changes nothing.
constexpr ACCESS_MASK kPathRights = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL;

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

// The first account other than the trusted ones that holds one of the rights
// of the object; false when there is none (or the object or its DACL cannot be
// read: then there is nothing to say about it).
bool FindOtherWriter(const wchar_t* pwszPath, ACCESS_MASK rights, const OwnAdministrator& own, wchar_t* pwszAccount,
                     size_t cchAccount) {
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
    if ((pAllowed->Mask & rights) == 0) continue;
    PSID pSid = &pAllowed->SidStart;
    if (IsTrustedSid(pSid, own)) continue;
    DescribeSid(pSid, pwszAccount, cchAccount);
    return true;
  }
  return false;
}

void Warn(const char* pszServiceName, FILE* pConsole, const wchar_t* pwszPath, const wchar_t* pwszAccount) {
  // The record names the object through the wide trace operation.
  // A path and an account name whole, and the text between them.
  wchar_t wszMessage[2048] = {};
  FormatIntoW(wszMessage, L"%s may be written by %s, not only by administrators and SYSTEM", pwszPath, pwszAccount);
  TRACE_TEXT_W(LOG_ERROR, "WarnOfWritableInstallation", wszMessage);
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

// The objects to look at, each once (paths compared without regard to case).
class ObjectList {
 public:
  void Add(const wchar_t* pwszPath, ACCESS_MASK rights) {
    if (pwszPath[0] == L'\0' || wcslen(pwszPath) >= MAX_PATH || m_cObjects == kMaxObjects) return;
    for (size_t i = 0; i < m_cObjects; ++i) {
      if (_wcsicmp(m_awszPaths[i], pwszPath) == 0) return;
    }
    wcscpy(m_awszPaths[m_cObjects], pwszPath);
    m_aRights[m_cObjects] = rights;
    ++m_cObjects;
  }
  // Each folder above pwszFolder, up to the root of its drive or share.
  void AddFoldersAbove(const wchar_t* pwszFolder) {
    wchar_t wszPath[MAX_PATH] = {};
    if (wcslen(pwszFolder) >= MAX_PATH) return;
    wcscpy(wszPath, pwszFolder);
    const size_t cchRoot = RootLength(wszPath);
    for (;;) {
      wchar_t* pwszSlash = wcsrchr(wszPath, L'\\');
      if (pwszSlash == nullptr) return;
      const size_t cchParent = static_cast<size_t>(pwszSlash - wszPath);
      if (cchParent + 1 <= cchRoot) {
        // The root keeps its separator: "C:\".
        if (cchParent + 1 == cchRoot && wszPath[cchParent + 1] != L'\0') {
          wszPath[cchParent + 1] = L'\0';
          Add(wszPath, kPathRights);
        }
        return;
      }
      *pwszSlash = L'\0';
      Add(wszPath, kPathRights);
    }
  }
  size_t size() const { return m_cObjects; }
  const wchar_t* Path(size_t i) const { return m_awszPaths[i]; }
  ACCESS_MASK Rights(size_t i) const { return m_aRights[i]; }

 private:
  // "C:\" gives 3; "\\server\share\..." the length of "\\server\share\"; else 0.
  static size_t RootLength(const wchar_t* pwszPath) {
    if (pwszPath[0] != L'\0' && pwszPath[1] == L':' && pwszPath[2] == L'\\') return 3;
    if (pwszPath[0] == L'\\' && pwszPath[1] == L'\\') {
      const wchar_t* pwszShare = wcschr(pwszPath + 2, L'\\');
      const wchar_t* pwszEnd = pwszShare == nullptr ? nullptr : wcschr(pwszShare + 1, L'\\');
      return pwszEnd == nullptr ? wcslen(pwszPath) : static_cast<size_t>(pwszEnd - pwszPath) + 1;
    }
    return 0;
  }

  // The program, its folder, its DLLs, the settings, the core, the root
  // directory, and the folders above: a few dozen at most.
  static constexpr size_t kMaxObjects = 48;
  wchar_t m_awszPaths[kMaxObjects][MAX_PATH] = {};
  ACCESS_MASK m_aRights[kMaxObjects] = {};
  size_t m_cObjects = 0;
};

// A path without its separators at the end, but a drive's root keeps its own.
void TrimSeparators(wchar_t* pwszPath) {
  size_t cch = wcslen(pwszPath);
  while (cch > 3 && (pwszPath[cch - 1] == L'\\' || pwszPath[cch - 1] == L'/')) pwszPath[--cch] = L'\0';
}

// Whether the file pwszFile lies directly in the folder pwszFolder.
bool IsFileIn(const wchar_t* pwszFile, const wchar_t* pwszFolder) {
  const wchar_t* pwszSlash = wcsrchr(pwszFile, L'\\');
  if (pwszSlash == nullptr || pwszFolder[0] == L'\0') return false;
  const size_t cchFolder = wcslen(pwszFolder);
  const size_t cchDir = static_cast<size_t>(pwszSlash - pwszFile);
  // A drive's root keeps its separator ("C:\"), a folder does not.
  const size_t cchCompare = pwszFolder[cchFolder - 1] == L'\\' ? cchFolder - 1 : cchFolder;
  return cchDir == cchCompare && _wcsnicmp(pwszFile, pwszFolder, cchDir) == 0;
}

// Every module of this process loaded from one of the two folders.
void AddLoadedFiles(ObjectList* pObjects, const wchar_t* pwszFolder1, const wchar_t* pwszFolder2) {
  UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, GetCurrentProcessId()));
  if (!snapshot) return;
  MODULEENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL bMore = Module32FirstW(snapshot.get(), &entry); bMore; bMore = Module32NextW(snapshot.get(), &entry)) {
    entry.szExePath[MAX_PATH - 1] = L'\0';
    if (IsFileIn(entry.szExePath, pwszFolder1) || IsFileIn(entry.szExePath, pwszFolder2)) {
      pObjects->Add(entry.szExePath, kWriteRights);
    }
  }
}

}  // namespace

int WarnOfWritableInstallation(const char* pszServiceName, FILE* pConsole) {
  ObjectList objects;

  wchar_t wszProgram[MAX_PATH] = {};
  wchar_t wszFolder[MAX_PATH] = {};
  const DWORD cch = GetModuleFileNameW(nullptr, wszProgram, MAX_PATH);
  if (cch != 0 && cch < MAX_PATH && wcsrchr(wszProgram, L'\\') != nullptr) {
    wcscpy(wszFolder, wszProgram);
    *wcsrchr(wszFolder, L'\\') = L'\0';
    objects.Add(wszFolder, kWriteRights);
    objects.Add(wszProgram, kWriteRights);
  }
  wchar_t wszRoot[MAX_PATH] = {};
  if (GetAdmnConRootDir(wszRoot, sizeof(wszRoot))) {
    wszRoot[MAX_PATH - 1] = L'\0';
    TrimSeparators(wszRoot);
  }
  AddLoadedFiles(&objects, wszFolder, wszRoot);
  if (wszFolder[0] != L'\0' && wcslen(wszFolder) + 1 + wcslen(kSettingsFileName) < MAX_PATH) {
    wchar_t wszSettings[MAX_PATH] = {};
    _snwprintf(wszSettings, MAX_PATH - 1, L"%s\\%s", wszFolder, kSettingsFileName);
    objects.Add(wszSettings, kWriteRights);
  }
  objects.Add(wszRoot, kWriteRights);
  // The core before it is loaded, too (at -install).
  wchar_t wszCore[kCorePathChars] = {};
  if (MakeCorePath(wszCore) == CorePathStatus::kMade) objects.Add(wszCore, kWriteRights);
  if (wszFolder[0] != L'\0') objects.AddFoldersAbove(wszFolder);
  if (wszRoot[0] != L'\0') objects.AddFoldersAbove(wszRoot);

  const OwnAdministrator own = FindOwnAdministrator();
  int cWarnings = 0;
  for (size_t i = 0; i < objects.size(); ++i) {
    wchar_t wszAccount[kAccountChars] = {};
    if (GetFileAttributesW(objects.Path(i)) == INVALID_FILE_ATTRIBUTES) continue;
    if (!FindOtherWriter(objects.Path(i), objects.Rights(i), own, wszAccount, kAccountChars)) continue;
    Warn(pszServiceName, pConsole, objects.Path(i), wszAccount);
    ++cWarnings;
  }
  return cWarnings;
}
