#include "service_binary.h"

#include <string.h>
#include <wchar.h>

#include "service_control.h"
#include "unique_handles.h"

namespace {

// QueryServiceConfigW's record and the strings after it.
constexpr DWORD kServiceConfigBytes = 8192;

UniqueFile OpenForIdentity(const wchar_t* pwszPath) {
  // No access is needed to read a file's identity; a folder opens too.
  return UniqueFile(CreateFileW(pwszPath, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

}  // namespace

bool QueryRegisteredBinary(const char* pszName, wchar_t* pwszPath, size_t cchPath, DWORD* pdwError) {
  if (cchPath == 0) return false;
  pwszPath[0] = L'\0';
  OpenedService opened;
  if (!OpenServiceByName(pszName, SC_MANAGER_CONNECT, SERVICE_QUERY_CONFIG, &opened, pdwError)) return false;
  alignas(8) BYTE abConfig[kServiceConfigBytes] = {};
  DWORD cbNeeded = 0;
  auto* pConfig = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(abConfig);
  if (!QueryServiceConfigW(opened.hService.get(), pConfig, sizeof(abConfig), &cbNeeded)) {
    if (pdwError != nullptr) *pdwError = GetLastError();
    return false;
  }
  const wchar_t* pwszBinary = pConfig->lpBinaryPathName != nullptr ? pConfig->lpBinaryPathName : L"";
  size_t cch = wcslen(pwszBinary);
  if (*pwszBinary == L'"') {
    ++pwszBinary;
    const wchar_t* pwszEnd = wcschr(pwszBinary, L'"');
    cch = pwszEnd != nullptr ? static_cast<size_t>(pwszEnd - pwszBinary) : wcslen(pwszBinary);
  }
  if (cch >= cchPath) {
    if (pdwError != nullptr) *pdwError = ERROR_INSUFFICIENT_BUFFER;
    return false;
  }
  wmemcpy(pwszPath, pwszBinary, cch);
  pwszPath[cch] = L'\0';
  if (pdwError != nullptr) *pdwError = ERROR_SUCCESS;
  return true;
}

bool IsSameFile(const wchar_t* pwszFirst, const wchar_t* pwszSecond) {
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

ServiceBinary CheckServiceBinary(const char* pszName, wchar_t* pwszRegistered, size_t cchRegistered) {
  DWORD dwError = ERROR_SUCCESS;
  if (!QueryRegisteredBinary(pszName, pwszRegistered, cchRegistered, &dwError)) {
    // Not installed, or not to be read: the verb itself meets that.
    if (cchRegistered > 0) pwszRegistered[0] = L'\0';
    return ServiceBinary::kThisProgram;
  }
  wchar_t wszOwn[MAX_PATH] = {};
  const DWORD cch = GetModuleFileNameW(nullptr, wszOwn, MAX_PATH);
  if (cch == 0 || cch >= MAX_PATH) return ServiceBinary::kThisProgram;
  return IsSameFile(wszOwn, pwszRegistered) ? ServiceBinary::kThisProgram : ServiceBinary::kOtherProgram;
}

bool IsServiceMarkedForDeletion(const char* pszName, bool* pbKnown) {
  OpenedService opened;
  if (pbKnown != nullptr) *pbKnown = true;
  // A change of nothing is refused only for that reason.
  if (!OpenServiceByName(pszName, SC_MANAGER_CONNECT, SERVICE_CHANGE_CONFIG, &opened)) {
    const DWORD dwError = GetLastError();
    if (pbKnown != nullptr)
      *pbKnown = opened.hSCM && (dwError == ERROR_SERVICE_MARKED_FOR_DELETE || dwError == ERROR_SERVICE_DOES_NOT_EXIST);
    return opened.hSCM && dwError == ERROR_SERVICE_MARKED_FOR_DELETE;
  }
  return !ChangeServiceConfigA(opened.hService.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) &&
         GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE;
}
