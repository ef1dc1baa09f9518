#include "service_status.h"

#include <stdlib.h>
#include <string.h>

#include "event_log.h"
#include "ntservc.h"
#include "service_control.h"
#include "trace.h"
#include "unique_handles.h"

namespace {

// Handle values looked at for the open log file: far more than a console verb
// ever opens (handle values are multiples of 4).
constexpr ULONG_PTR kHighestHandleValue = 0x4000;
// "\\?\" in front of a path from GetFinalPathNameByHandle.
constexpr wchar_t kLongPathPrefix[] = L"\\\\?\\";
constexpr wchar_t kLongUncPrefix[] = L"\\\\?\\UNC\\";

void PrintCode(FILE* pStream, const char* pszKey, DWORD dwCode, bool bOwnMessage) {
  char szText[kMessageTextChars] = {};
  const bool bFound = bOwnMessage ? LoadOwnMessageA(dwCode, szText, sizeof(szText))
                                  : LoadSystemMessageA(dwCode, szText, sizeof(szText));
  if (bFound) {
    fprintf(pStream, "%s: %lu (%s)\n", pszKey, static_cast<unsigned long>(dwCode), szText);
  } else {
    fprintf(pStream, "%s: %lu\n", pszKey, static_cast<unsigned long>(dwCode));
  }
}

bool IsStandardHandle(HANDLE h) {
  return h == GetStdHandle(STD_INPUT_HANDLE) || h == GetStdHandle(STD_OUTPUT_HANDLE) ||
         h == GetStdHandle(STD_ERROR_HANDLE);
}

const char* IsRunningEventState(const char* pszEvent) {
  if (pszEvent == nullptr) return "unknown";
  UniqueHandle hEvent(OpenEventA(SYNCHRONIZE, FALSE, pszEvent));
  if (hEvent) return "exists";
  const DWORD dwError = GetLastError();
  if (dwError == ERROR_FILE_NOT_FOUND) return "does not exist";
  // Only an existing object can refuse access.
  if (dwError == ERROR_ACCESS_DENIED) return "exists";
  return "unknown";
}

}  // namespace

const char* ServiceStateName(DWORD dwState) {
  switch (dwState) {
    case SERVICE_STOPPED:
      return "STOPPED";
    case SERVICE_START_PENDING:
      return "START_PENDING";
    case SERVICE_STOP_PENDING:
      return "STOP_PENDING";
    case SERVICE_RUNNING:
      return "RUNNING";
    case SERVICE_CONTINUE_PENDING:
      return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING:
      return "PAUSE_PENDING";
    case SERVICE_PAUSED:
      return "PAUSED";
    default:
      return "UNKNOWN";
  }
}

bool FindOpenLogFile(char* pszPath, size_t cbPath) {
  if (cbPath == 0) return false;
  pszPath[0] = '\0';
  wchar_t wszFound[MAX_PATH + 8] = {};
  int cFound = 0;
  for (ULONG_PTR value = 4; value <= kHighestHandleValue; value += 4) {
    const HANDLE h = reinterpret_cast<HANDLE>(value);
    if (IsStandardHandle(h) || GetFileType(h) != FILE_TYPE_DISK) continue;
    // The current directory is held open too.
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    wchar_t wszPath[MAX_PATH + 8] = {};
    const DWORD cch = GetFinalPathNameByHandleW(h, wszPath, static_cast<DWORD>(_countof(wszPath)),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (cch == 0 || cch >= _countof(wszPath)) continue;
    if (cFound > 0 && _wcsicmp(wszFound, wszPath) == 0) continue;
    ++cFound;
    wcsncpy(wszFound, wszPath, _countof(wszFound) - 1);
  }
  if (cFound != 1) return false;

  const wchar_t* pwszShown = wszFound;
  wchar_t wszUnc[MAX_PATH + 8] = {};
  if (wcsncmp(wszFound, kLongUncPrefix, wcslen(kLongUncPrefix)) == 0) {
    _snwprintf(wszUnc, _countof(wszUnc) - 1, L"\\\\%s", wszFound + wcslen(kLongUncPrefix));
    pwszShown = wszUnc;
  } else if (wcsncmp(wszFound, kLongPathPrefix, wcslen(kLongPathPrefix)) == 0) {
    pwszShown = wszFound + wcslen(kLongPathPrefix);
  }
  if (WideCharToMultiByte(CP_ACP, 0, pwszShown, -1, pszPath, static_cast<int>(cbPath), nullptr, nullptr) == 0) {
    pszPath[0] = '\0';
    return false;
  }
  return true;
}

DWORD PrintServiceStatus(FILE* pStream, const char* pszName, const char* pszIsRunningEvent) {
  TRACE_TEXT(LOG_TRACE, "PrintServiceStatus", "Entry");
  char szMessage[kMessageBufferBytes] = {};
  DWORD dwResult = ERROR_SUCCESS;
  SERVICE_STATUS_PROCESS status = {};
  bool bKnown = false;
  {
    OpenedService opened;
    DWORD cbNeeded = 0;
    // A failed open leaves its error in dwResult.
    if (OpenServiceByName(pszName, SC_MANAGER_CONNECT, SERVICE_QUERY_STATUS, &opened, &dwResult)) {
      if (!QueryServiceStatusEx(opened.hService.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                sizeof(status), &cbNeeded)) {
        dwResult = GetLastError();
      } else {
        bKnown = true;
        dwResult = status.dwCurrentState == SERVICE_STOPPED ? ERROR_SERVICE_NOT_ACTIVE : ERROR_SUCCESS;
      }
    }
    if (!bKnown && dwResult == ERROR_SUCCESS) dwResult = ERROR_GEN_FAILURE;
  }
  if (!bKnown) {
    FormatInto(szMessage, "Service status not known: %u", static_cast<unsigned>(dwResult));
    TRACE_TEXT(LOG_TRACE, "PrintServiceStatus", szMessage);
  }

  fprintf(pStream, "service name: %s\n", pszName);
  if (bKnown) {
    fprintf(pStream, "state: %s\n", ServiceStateName(status.dwCurrentState));
    fprintf(pStream, "process id: %lu\n", static_cast<unsigned long>(status.dwProcessId));
    PrintCode(pStream, "win32 exit code", status.dwWin32ExitCode, false);
    if (status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR) {
      PrintCode(pStream, "service-specific exit code", status.dwServiceSpecificExitCode, true);
    } else {
      fprintf(pStream, "service-specific exit code: %lu\n", static_cast<unsigned long>(status.dwServiceSpecificExitCode));
    }
  } else {
    char szState[kMessageTextChars] = {};
    if (dwResult == ERROR_SERVICE_DOES_NOT_EXIST) {
      CopyTextCut(szState, "not installed");
    } else {
      FormatInto(szState, "unknown (Error %lu)", static_cast<unsigned long>(dwResult));
    }
    fprintf(pStream, "state: %s\n", szState);
    fprintf(pStream, "process id: none\n");
    fprintf(pStream, "win32 exit code: none\n");
    fprintf(pStream, "service-specific exit code: none\n");
  }
  fprintf(pStream, "is-running event: %s\n", IsRunningEventState(pszIsRunningEvent));
  char szLog[MAX_PATH * 2] = {};
  fprintf(pStream, "log file: %s\n", FindOpenLogFile(szLog, sizeof(szLog)) ? szLog : "unknown");
  fflush(pStream);
  TRACE_TEXT(LOG_TRACE, "PrintServiceStatus", "Exit");
  return dwResult;
}
