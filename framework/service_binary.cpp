#include "service_binary.h"

#include <string.h>
#include <wchar.h>

#include "unique_handles.h"

namespace {

// QueryServiceConfigW's record and the strings after it.
constexpr DWORD kServiceConfigBytes = 8192;
// A binary path with its environment strings expanded: room for a long
// program path and its arguments.
constexpr size_t kExpandedPathChars = 4 * MAX_PATH;

UniqueFile OpenForIdentity(const wchar_t* pwszPath) {
  // No access is needed to read a file's identity; a folder opens too.
  return UniqueFile(CreateFileW(pwszPath, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// Copies cch characters of pwszSource and a NUL; false, leaving the target
// empty, when they do not fit.
bool CopyCounted(wchar_t* pwszDest, size_t cchDest, const wchar_t* pwszSource, size_t cch) {
  if (cchDest == 0) return false;
  pwszDest[0] = L'\0';
  if (cch >= cchDest) return false;
  wmemcpy(pwszDest, pwszSource, cch);
  pwszDest[cch] = L'\0';
  return true;
}

// The existing file that cch characters of pwszText name, as CreateProcess
// looks for it (".exe" added to a name without an extension); a folder is no
// program.
bool FindProgramFile(const wchar_t* pwszText, size_t cch, wchar_t* pwszFound, size_t cchFound) {
  wchar_t wszCandidate[kExpandedPathChars] = {};
  if (cch == 0 || !CopyCounted(wszCandidate, kExpandedPathChars, pwszText, cch)) return false;
  wchar_t wszFull[kRegisteredBinaryChars] = {};
  const DWORD cchFull =
      SearchPathW(nullptr, wszCandidate, L".exe", static_cast<DWORD>(kRegisteredBinaryChars), wszFull, nullptr);
  if (cchFull == 0 || cchFull >= kRegisteredBinaryChars) return false;
  const DWORD dwAttributes = GetFileAttributesW(wszFull);
  if (dwAttributes == INVALID_FILE_ATTRIBUTES || (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  return CopyCounted(pwszFound, cchFound, wszFull, cchFull);
}

// The folder part of a full path ("C:\a" of "C:\a\b.exe"); false when there is none.
bool FolderOf(const wchar_t* pwszPath, wchar_t* pwszFolder, size_t cchFolder) {
  const wchar_t* pwszSlash = wcsrchr(pwszPath, L'\\');
  if (pwszSlash == nullptr) return false;
  return CopyCounted(pwszFolder, cchFolder, pwszPath, static_cast<size_t>(pwszSlash - pwszPath));
}

}  // namespace

bool FindRegisteredProgram(const wchar_t* pwszBinaryPath, wchar_t* pwszProgram, size_t cchProgram) {
  if (cchProgram == 0) return false;
  pwszProgram[0] = L'\0';
  if (pwszBinaryPath == nullptr) return false;
  wchar_t wszExpanded[kExpandedPathChars] = {};
  const DWORD cchExpanded = ExpandEnvironmentStringsW(pwszBinaryPath, wszExpanded, kExpandedPathChars);
  if (cchExpanded == 0 || cchExpanded > kExpandedPathChars) return false;
  const wchar_t* pwszText = wszExpanded;
  while (*pwszText == L' ' || *pwszText == L'\t') ++pwszText;

  if (*pwszText == L'"') {
    // Quoted: the program is what the quotes hold; the rest are arguments.
    ++pwszText;
    const wchar_t* pwszEnd = wcschr(pwszText, L'"');
    const size_t cch = pwszEnd != nullptr ? static_cast<size_t>(pwszEnd - pwszText) : wcslen(pwszText);
    if (FindProgramFile(pwszText, cch, pwszProgram, cchProgram)) return true;
    (void)CopyCounted(pwszProgram, cchProgram, pwszText, cch);
    return false;
  }

  // Unquoted: each text up to a space is tried in turn, then the whole.
  const size_t cchText = wcslen(pwszText);
  for (size_t i = 0; i <= cchText; ++i) {
    if (i < cchText && pwszText[i] != L' ' && pwszText[i] != L'\t') continue;
    if (FindProgramFile(pwszText, i, pwszProgram, cchProgram)) return true;
  }
  // None exists: name the program as the text up to ".exe" reads, else all of it.
  size_t cchNamed = cchText;
  for (size_t i = 0; i + 4 <= cchText; ++i) {
    const bool bEnds = i + 4 == cchText || pwszText[i + 4] == L' ' || pwszText[i + 4] == L'\t';
    if (bEnds && _wcsnicmp(pwszText + i, L".exe", 4) == 0) {
      cchNamed = i + 4;
      break;
    }
  }
  while (cchNamed > 0 && (pwszText[cchNamed - 1] == L' ' || pwszText[cchNamed - 1] == L'\t')) --cchNamed;
  (void)CopyCounted(pwszProgram, cchProgram, pwszText, cchNamed);
  return false;
}

bool IsSameFile(const wchar_t* pwszFirst, const wchar_t* pwszSecond) {
  // One spelling is one file; the identities are read only for two spellings,
  // since reading one costs a volume query (slow under Wine: bench/README.md).
  if (wcscmp(pwszFirst, pwszSecond) == 0) return true;
  UniqueFile hFirst = OpenForIdentity(pwszFirst);
  UniqueFile hSecond = OpenForIdentity(pwszSecond);
  BY_HANDLE_FILE_INFORMATION first = {};
  BY_HANDLE_FILE_INFORMATION second = {};
  if (hFirst && hSecond && GetFileInformationByHandle(hFirst.get(), &first) &&
      GetFileInformationByHandle(hSecond.get(), &second)) {
    return first.dwVolumeSerialNumber == second.dwVolumeSerialNumber && first.nFileIndexHigh == second.nFileIndexHigh &&
           first.nFileIndexLow == second.nFileIndexLow;
  }
  return _wcsicmp(pwszFirst, pwszSecond) == 0;
}

bool IsSameProgram(const wchar_t* pwszFirst, const wchar_t* pwszSecond) {
  if (!IsSameFile(pwszFirst, pwszSecond)) return false;
  wchar_t wszFirstFolder[kRegisteredBinaryChars] = {};
  wchar_t wszSecondFolder[kRegisteredBinaryChars] = {};
  if (!FolderOf(pwszFirst, wszFirstFolder, kRegisteredBinaryChars) ||
      !FolderOf(pwszSecond, wszSecondFolder, kRegisteredBinaryChars)) {
    return false;
  }
  return IsSameFile(wszFirstFolder, wszSecondFolder);
}

StepResult ReadRegisteredProgram(SC_HANDLE hService, RegisteredProgram* pProgram) {
  pProgram->eBinary = ServiceBinary::kNotRead;
  pProgram->wszPath[0] = L'\0';
  pProgram->wszDisplayName[0] = L'\0';
  alignas(8) BYTE abConfig[kServiceConfigBytes] = {};
  DWORD cbNeeded = 0;
  auto* pConfig = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(abConfig);
  if (hService == nullptr) return StepFailure(ERROR_INVALID_HANDLE);
  if (!QueryServiceConfigW(hService, pConfig, sizeof(abConfig), &cbNeeded)) return LastErrorFailure();
  if (pConfig->lpDisplayName != nullptr && wcslen(pConfig->lpDisplayName) < kScmDisplayNameChars) {
    wcscpy(pProgram->wszDisplayName, pConfig->lpDisplayName);
  }
  const bool bFound = FindRegisteredProgram(pConfig->lpBinaryPathName, pProgram->wszPath, kRegisteredBinaryChars);
  if (!bFound) {
    pProgram->eBinary = ServiceBinary::kProgramGone;
    return kStepSucceeded;
  }
  wchar_t wszOwn[MAX_PATH] = {};
  const DWORD cch = GetModuleFileNameW(nullptr, wszOwn, MAX_PATH);
  if (cch == 0 || cch >= MAX_PATH) {
    // Without its own path the program cannot tell: the verb goes on as before.
    return StepFailure(cch == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE);
  }
  pProgram->eBinary =
      IsSameProgram(wszOwn, pProgram->wszPath) ? ServiceBinary::kThisProgram : ServiceBinary::kOtherProgram;
  return kStepSucceeded;
}
