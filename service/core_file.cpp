#include "core_file.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "event_log.h"
#include "image_exports.h"
#include "orvomisc.h"
#include "unique_handles.h"

namespace {

// This host's flavour: the only one whose core can run in its process.
#if defined(_WIN64)
constexpr WORD kHostMachine = IMAGE_FILE_MACHINE_AMD64;
constexpr wchar_t kHostFlavour[] = L"64-bit (x86-64)";
#else
constexpr WORD kHostMachine = IMAGE_FILE_MACHINE_I386;
constexpr wchar_t kHostFlavour[] = L"32-bit (x86)";
#endif

// The errors LoadLibraryEx gives for a file it cannot map or bind: the file
// or one it imports missing, not an image, an image of another machine, a
// DllMain that refused. No other step of a run gives one of them.
const DWORD kCoreLoadErrors[] = {
    ERROR_BAD_FORMAT,         ERROR_MOD_NOT_FOUND,  ERROR_INVALID_EXE_SIGNATURE,
    ERROR_EXE_MARKED_INVALID, ERROR_BAD_EXE_FORMAT, ERROR_EXE_MACHINE_TYPE_MISMATCH,
    ERROR_DLL_INIT_FAILED,    ERROR_DLL_NOT_FOUND,
};

// The core's exports the run binds, in the order it binds them.
const char* const kCoreExports[] = {"AgentServerCoreStartUp", "AgentServerCoreCleanUp"};

// What the file's headers say it is.
enum class ImageKind { kMissing, kFolder, kUnreadable, kNotAnImage, kImage };

// The first 4 KB hold the DOS and PE headers of any image the linkers write.
constexpr DWORD kHeaderBytes = 4096;

ImageKind InspectImage(const wchar_t* pwszPath, WORD* pwMachine) {
  *pwMachine = 0;
  const DWORD dwAttributes = GetFileAttributesW(pwszPath);
  if (dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return ImageKind::kFolder;
  }
  UniqueFile file(CreateFileW(pwszPath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    const DWORD dwError = GetLastError();
    return dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND ? ImageKind::kMissing
                                                                              : ImageKind::kUnreadable;
  }
  BYTE abHeaders[kHeaderBytes] = {};
  DWORD cbRead = 0;
  if (!ReadFile(file.get(), abHeaders, sizeof(abHeaders), &cbRead, nullptr)) return ImageKind::kUnreadable;
  if (cbRead < sizeof(IMAGE_DOS_HEADER)) return ImageKind::kNotAnImage;
  IMAGE_DOS_HEADER dos;
  memcpy(&dos, abHeaders, sizeof(dos));
  if (dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew < 0) return ImageKind::kNotAnImage;
  const size_t offset = static_cast<size_t>(dos.e_lfanew);
  if (offset > cbRead || cbRead - offset < sizeof(DWORD) + sizeof(IMAGE_FILE_HEADER)) return ImageKind::kNotAnImage;
  DWORD dwSignature = 0;
  memcpy(&dwSignature, abHeaders + offset, sizeof(dwSignature));
  if (dwSignature != IMAGE_NT_SIGNATURE) return ImageKind::kNotAnImage;
  IMAGE_FILE_HEADER header;
  memcpy(&header, abHeaders + offset + sizeof(DWORD), sizeof(header));
  *pwMachine = header.Machine;
  return ImageKind::kImage;
}

// The x86 names are worded as in kHostFlavour, so both sentences of a message agree.
const wchar_t* MachineFlavour(WORD wMachine) {
  switch (wMachine) {
    case IMAGE_FILE_MACHINE_I386:
      return L"32-bit (x86)";
    case IMAGE_FILE_MACHINE_AMD64:
      return L"64-bit (x86-64)";
    default:
      return L"non-x86";
  }
}

// Appends a formatted piece to pwszText when it fits whole; false otherwise,
// the text unchanged.
template <typename... Args>
bool Append(wchar_t* pwszText, size_t cchText, const wchar_t* pwszFormat, Args... args) {
  const size_t cchUsed = wcslen(pwszText);
  // Also keeps the count below from being zero or wrapping.
  if (cchUsed + 1 >= cchText) return false;
  const int n = _snwprintf(pwszText + cchUsed, cchText - cchUsed - 1, pwszFormat, args...);
  // _snwprintf adds no NUL when the output fills the count, so that case is refused too: with 10
  // characters and 4 used, the count is 5 and a piece of up to 4 is kept.
  if (n < 0 || static_cast<size_t>(n) >= cchText - cchUsed - 1) {
    pwszText[cchUsed] = L'\0';
    return false;
  }
  pwszText[cchUsed + static_cast<size_t>(n)] = L'\0';
  return true;
}

// The system's text with the core's path where it says "%1" (Windows' text of
// 193 names the file that way); any other insertion stays as it is.
void SystemTextNamingTheCore(DWORD dwError, const wchar_t* pwszPath, wchar_t* pwszText, size_t cchText) {
  wchar_t wszSystem[kMessageTextChars] = {};
  if (!LoadSystemMessageW(dwError, wszSystem, kMessageTextChars)) {
    _snwprintf(wszSystem, kMessageTextChars - 1, L"Windows error %lu.", static_cast<unsigned long>(dwError));
  }
  const wchar_t* pwszRest = wszSystem;
  // The search goes on in the system's text only, so a "%1" within the path itself is not replaced
  // again.
  for (const wchar_t* pwszInsert = wcsstr(pwszRest, L"%1"); pwszInsert != nullptr;
       pwszInsert = wcsstr(pwszRest, L"%1")) {
    const int cchBefore = static_cast<int>(pwszInsert - pwszRest);
    if (!Append(pwszText, cchText, L"%.*s%s", cchBefore, pwszRest, pwszPath)) return;
    pwszRest = pwszInsert + 2;
  }
  (void)Append(pwszText, cchText, L"%s", pwszRest);
}

}  // namespace

CorePathStatus MakeCorePath(wchar_t (&wszFilePath)[kCorePathChars]) {
  wmemset(wszFilePath, L'\0', kCorePathChars);
  // The size goes in as bytes, not characters: 520 for the 260 of the buffer.
  if (!GetAdmnConRootDir(wszFilePath, sizeof(wszFilePath))) return CorePathStatus::kNoRootDirectory;
  wszFilePath[kCorePathChars - 1] = L'\0';
  const size_t cchRoot = wcslen(wszFilePath);
  // The test for an empty root comes first, as cchRoot - 1 would wrap.
  if (cchRoot == 0 || (wszFilePath[cchRoot - 1] != L'\\' && wszFilePath[cchRoot - 1] != L'/')) {
    return CorePathStatus::kNoSeparator;
  }
  // _countof includes the NUL: 12 + 1 characters, so a root of 247 still fits and one of 248 does
  // not.
  if (cchRoot + _countof(kCoreFileName) > kCorePathChars) return CorePathStatus::kTooLong;
  memcpy(wszFilePath + cchRoot, kCoreFileName, sizeof(kCoreFileName));
  return CorePathStatus::kMade;
}

bool DescribeCoreLoadError(DWORD dwError, wchar_t* pwszText, size_t cchText) {
  if (cchText == 0) return false;
  pwszText[0] = L'\0';
  bool bLoadError = false;
  for (const DWORD dwLoadError : kCoreLoadErrors) bLoadError = bLoadError || dwLoadError == dwError;
  // 5 and 127 come from other steps too: they are the core's only when its
  // file says so (a folder; an export missing).
  if (!bLoadError && dwError != ERROR_ACCESS_DENIED && dwError != ERROR_PROC_NOT_FOUND) return false;
  wchar_t wszPath[kCorePathChars] = {};
  if (MakeCorePath(wszPath) != CorePathStatus::kMade) return false;

  WORD wMachine = 0;
  const ImageKind kind = InspectImage(wszPath, &wMachine);
  if (dwError == ERROR_ACCESS_DENIED) {
    if (kind != ImageKind::kFolder) return false;
    SystemTextNamingTheCore(dwError, wszPath, pwszText, cchText);
    (void)Append(pwszText, cchText, L" The core library %s is a folder, not a DLL.", wszPath);
    return true;
  }
  if (dwError == ERROR_PROC_NOT_FOUND) {
    if (kind != ImageKind::kImage) return false;
    for (const char* pszExport : kCoreExports) {
      if (FindImageExport(wszPath, pszExport) != ImageExport::kNotExported) continue;
      SystemTextNamingTheCore(dwError, wszPath, pwszText, cchText);
      (void)Append(pwszText, cchText, L" The core library %s does not export %hs.", wszPath, pszExport);
      return true;
    }
    return false;
  }

  SystemTextNamingTheCore(dwError, wszPath, pwszText, cchText);
  const bool bOtherFlavour = kind == ImageKind::kImage && wMachine != kHostMachine;
  if (kind == ImageKind::kFolder) {
    (void)Append(pwszText, cchText, L" The core library %s is a folder, not a DLL.", wszPath);
  } else if (kind == ImageKind::kMissing) {
    (void)Append(pwszText, cchText, L" The core library %s does not exist.", wszPath);
  } else if (kind == ImageKind::kNotAnImage) {
    (void)Append(pwszText, cchText, L" The core library %s is not a DLL (empty, cut short or another kind of file).",
                 wszPath);
  } else if (bOtherFlavour) {
    (void)Append(pwszText, cchText, L" The core library %s is a %s DLL.", wszPath, MachineFlavour(wMachine));
  } else if (dwError == ERROR_MOD_NOT_FOUND && kind == ImageKind::kImage) {
    (void)Append(pwszText, cchText, L" The core library %s could not be loaded: a DLL it imports was not found.",
                 wszPath);
  } else {
    (void)Append(pwszText, cchText, L" The core library %s could not be loaded.", wszPath);
  }
  if (dwError == ERROR_BAD_EXE_FORMAT || dwError == ERROR_EXE_MACHINE_TYPE_MISMATCH || bOtherFlavour) {
    (void)Append(pwszText, cchText, L" This %s host loads only a %s orvocore.dll.", kHostFlavour, kHostFlavour);
  }
  return true;
}
