#include "service_status.h"

#include <stdlib.h>
#include <string.h>

#include "console_text.h"
#include "event_log.h"
#include "service_binary.h"
#include "service_name_length.h"
#include "service_state.h"
#include "status_change_wait.h"
#include "text_buffers.h"
#include "trace.h"
#include "unique_handles.h"

namespace {

// "\\?\" in front of a path from GetFinalPathNameByHandle.
constexpr wchar_t kLongPathPrefix[] = L"\\\\?\\";
constexpr wchar_t kLongUncPrefix[] = L"\\\\?\\UNC\\";

// The process's handle list, as ntdll gives it: the process's own list
// (Windows 8 and later), else the system's, of which only this process's rows
// are read. Far cheaper than asking the system about every handle value.
constexpr ULONG kProcessHandleInformation = 51;
constexpr ULONG kSystemExtendedHandleInformation = 64;
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);
constexpr ULONG kFirstHandleListBytes = 64 * 1024;
constexpr ULONG kLargestHandleListBytes = 64 * 1024 * 1024;

struct ProcessHandleEntry {
  HANDLE HandleValue;
  ULONG_PTR HandleCount;
  ULONG_PTR PointerCount;
  ULONG GrantedAccess;
  ULONG ObjectTypeIndex;
  ULONG HandleAttributes;
  ULONG Reserved;
};
struct ProcessHandleSnapshot {
  ULONG_PTR NumberOfHandles;
  ULONG_PTR Reserved;
  ProcessHandleEntry Handles[1];
};
struct SystemHandleEntryEx {
  PVOID Object;
  ULONG_PTR UniqueProcessId;
  ULONG_PTR HandleValue;
  ULONG GrantedAccess;
  USHORT CreatorBackTraceIndex;
  USHORT ObjectTypeIndex;
  ULONG HandleAttributes;
  ULONG Reserved;
};
struct SystemHandleInformationEx {
  ULONG_PTR NumberOfHandles;
  ULONG_PTR Reserved;
  SystemHandleEntryEx Handles[1];
};

using PfnNtQueryInformationProcess = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
using PfnNtQuerySystemInformation = LONG(NTAPI*)(ULONG, PVOID, ULONG, PULONG);

// Calls pfnQuery(buffer, size) with a buffer that grows until the list fits.
template <typename Query>
UniqueLocal QueryGrowing(Query pfnQuery) {
  for (ULONG cb = kFirstHandleListBytes; cb <= kLargestHandleListBytes; cb *= 4) {
    UniqueLocal buffer(LocalAlloc(LMEM_FIXED, cb));
    if (!buffer) return UniqueLocal();
    ULONG cbNeeded = 0;
    const LONG lStatus = pfnQuery(buffer.get(), cb, &cbNeeded);
    if (lStatus >= 0) return buffer;
    if (lStatus != kStatusInfoLengthMismatch) return UniqueLocal();
  }
  return UniqueLocal();
}

// Calls pfnVisit(handle value, object type index) for every handle this
// process holds. False when the system gives no list.
template <typename Visit>
bool ForEachOwnHandle(Visit pfnVisit) {
  const HMODULE hNtdll = GetModuleHandleW(L"ntdll.dll");
  if (hNtdll == nullptr) return false;
  const auto pfnProcess = reinterpret_cast<PfnNtQueryInformationProcess>(
      reinterpret_cast<void*>(GetProcAddress(hNtdll, "NtQueryInformationProcess")));
  if (pfnProcess != nullptr) {
    UniqueLocal list = QueryGrowing([&](PVOID pv, ULONG cb, PULONG pcb) {
      return pfnProcess(GetCurrentProcess(), kProcessHandleInformation, pv, cb, pcb);
    });
    if (list) {
      const auto* pSnapshot = static_cast<const ProcessHandleSnapshot*>(list.get());
      for (ULONG_PTR i = 0; i < pSnapshot->NumberOfHandles; ++i) {
        pfnVisit(pSnapshot->Handles[i].HandleValue, pSnapshot->Handles[i].ObjectTypeIndex);
      }
      return true;
    }
  }
  const auto pfnSystem = reinterpret_cast<PfnNtQuerySystemInformation>(
      reinterpret_cast<void*>(GetProcAddress(hNtdll, "NtQuerySystemInformation")));
  if (pfnSystem == nullptr) return false;
  UniqueLocal list = QueryGrowing(
      [&](PVOID pv, ULONG cb, PULONG pcb) { return pfnSystem(kSystemExtendedHandleInformation, pv, cb, pcb); });
  if (!list) return false;
  const auto* pInfo = static_cast<const SystemHandleInformationEx*>(list.get());
  const ULONG_PTR pid = GetCurrentProcessId();
  for (ULONG_PTR i = 0; i < pInfo->NumberOfHandles; ++i) {
    if (pInfo->Handles[i].UniqueProcessId == pid) {
      pfnVisit(reinterpret_cast<HANDLE>(pInfo->Handles[i].HandleValue), pInfo->Handles[i].ObjectTypeIndex);
    }
  }
  return true;
}

// Writes "<key>: <code> (<text>)" with the system's text or the message table's.
void PrintCode(ConsoleTextBatch& lines, const wchar_t* pwszKey, DWORD dwCode, bool bOwnMessage,
               RunErrorAccount* pAccount) {
  wchar_t wszText[kMessageTextChars] = {};
  // Only the run's exit codes come here: a Windows one gets the service's account of it.
  const bool bFound = bOwnMessage ? LoadOwnMessageW(dwCode, wszText, kMessageTextChars)
                                  : LoadRunErrorTextW(dwCode, wszText, kMessageTextChars, pAccount);
  if (bFound) {
    lines.Print(L"%s: %lu (%s)\n", pwszKey, static_cast<unsigned long>(dwCode), wszText);
  } else {
    lines.Print(L"%s: %lu\n", pwszKey, static_cast<unsigned long>(dwCode));
  }
}

bool IsStandardHandle(HANDLE h) {
  return h == GetStdHandle(STD_INPUT_HANDLE) || h == GetStdHandle(STD_OUTPUT_HANDLE) ||
         h == GetStdHandle(STD_ERROR_HANDLE);
}

// A verb's process holds a few dozen handles; one with more looks at each as
// the system lists it.
constexpr size_t kListedHandles = 512;

struct OwnHandle {
  HANDLE h;
  ULONG ulType;
};

// The disk files (not folders) a look found open, by the name they were opened by.
struct LogCandidates {
  int cFound = 0;
  wchar_t wszPath[MAX_PATH + 8] = {};
};

void LookAtHandle(HANDLE h, LogCandidates* pFound) {
  if (IsStandardHandle(h) || GetFileType(h) != FILE_TYPE_DISK) return;
  // The current directory is held open too. The basic information only:
  // the whole of it would cost a volume query a handle.
  FILE_BASIC_INFO info = {};
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof(info)) ||
      (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return;
  }
  // The name as the log was opened (a full path): normalizing it costs Wine
  // a look at every folder on the way, three times the call.
  wchar_t wszPath[MAX_PATH + 8] = {};
  const DWORD cch = GetFinalPathNameByHandleW(h, wszPath, static_cast<DWORD>(_countof(wszPath)),
                                              FILE_NAME_OPENED | VOLUME_NAME_DOS);
  if (cch == 0 || cch >= _countof(wszPath)) return;
  if (pFound->cFound > 0 && _wcsicmp(pFound->wszPath, wszPath) == 0) return;
  ++pFound->cFound;
  wcsncpy(pFound->wszPath, wszPath, _countof(pFound->wszPath) - 1);
}

// The path as a user writes it, without the "\\?\" the system gives.
bool ShowLogPath(const wchar_t* pwszFound, wchar_t* pwszPath, size_t cchPath) {
  wchar_t wszShown[MAX_PATH + 8] = {};
  if (wcsncmp(pwszFound, kLongUncPrefix, wcslen(kLongUncPrefix)) == 0) {
    _snwprintf(wszShown, _countof(wszShown) - 1, L"\\\\%s", pwszFound + wcslen(kLongUncPrefix));
  } else if (wcsncmp(pwszFound, kLongPathPrefix, wcslen(kLongPathPrefix)) == 0) {
    wcsncpy(wszShown, pwszFound + wcslen(kLongPathPrefix), _countof(wszShown) - 1);
  } else {
    wcsncpy(wszShown, pwszFound, _countof(wszShown) - 1);
  }
  if (wcslen(wszShown) >= cchPath) return false;
  wcscpy(pwszPath, wszShown);
  return true;
}

const wchar_t* IsRunningEventState(const char* pszEvent) {
  if (pszEvent == nullptr) return L"unknown";
  UniqueHandle hEvent(OpenEventA(SYNCHRONIZE, FALSE, pszEvent));
  if (hEvent) return L"exists";
  const DWORD dwError = GetLastError();
  if (dwError == ERROR_FILE_NOT_FOUND) return L"does not exist";
  // Only an existing object can refuse access.
  if (dwError == ERROR_ACCESS_DENIED) return L"exists";
  return L"unknown";
}

}  // namespace

bool FindOpenLogFileW(wchar_t* pwszPath, size_t cchPath) {
  if (cchPath == 0) return false;
  pwszPath[0] = L'\0';
  // The handles with their object types, read once.
  OwnHandle aHandles[kListedHandles];
  size_t cHandles = 0;
  bool bAllListed = true;
  const bool bListed = ForEachOwnHandle([&](HANDLE h, ULONG ulType) {
    if (cHandles == kListedHandles) {
      bAllListed = false;
      return;
    }
    aHandles[cHandles++] = {h, ulType};
  });
  if (!bListed) return false;
  if (!bAllListed) {
    // Too many to keep: each is looked at as the system lists it.
    LogCandidates found;
    (void)ForEachOwnHandle([&](HANDLE h, ULONG) { LookAtHandle(h, &found); });
    return found.cFound == 1 && ShowLogPath(found.wszPath, pwszPath, cchPath);
  }
  // Files are of one object type, the standard handles' as a rule: asking
  // the system about those only spares it a question for every event, key
  // and mutex. A guess that finds no log file looks at the others too.
  ULONG ulFileType = 0;
  bool bTypeKnown = false;
  for (size_t i = 0; i < cHandles && !bTypeKnown; ++i) {
    if (IsStandardHandle(aHandles[i].h)) {
      ulFileType = aHandles[i].ulType;
      bTypeKnown = true;
    }
  }
  LogCandidates found;
  for (size_t i = 0; i < cHandles; ++i) {
    if (!bTypeKnown || aHandles[i].ulType == ulFileType) LookAtHandle(aHandles[i].h, &found);
  }
  if (bTypeKnown && found.cFound == 0) {
    for (size_t i = 0; i < cHandles; ++i) {
      if (aHandles[i].ulType != ulFileType) LookAtHandle(aHandles[i].h, &found);
    }
  }
  return found.cFound == 1 && ShowLogPath(found.wszPath, pwszPath, cchPath);
}

bool FindOpenLogFile(char* pszPath, size_t cbPath) {
  if (cbPath == 0) return false;
  pszPath[0] = '\0';
  wchar_t wszPath[MAX_PATH + 8] = {};
  if (!FindOpenLogFileW(wszPath, _countof(wszPath))) return false;
  if (WideCharToMultiByte(CP_ACP, 0, wszPath, -1, pszPath, static_cast<int>(cbPath), nullptr, nullptr) == 0) {
    pszPath[0] = '\0';
    return false;
  }
  return true;
}

StepResult ReadPendingDeletion(SC_HANDLE hService, bool* pbMarked) {
  *pbMarked = false;
  if (hService == nullptr) return StepFailure(ERROR_INVALID_HANDLE);
  StatusChangeWait asked(hService);
  // Every state too: the SCM answers at once for the state the service is in,
  // so nothing stays waited for (see HaveAllNotificationsCome).
  const DWORD dwError = asked.Ask(SERVICE_NOTIFY_DELETE_PENDING | NotifyMaskOfEveryState());
  if (dwError == ERROR_SERVICE_MARKED_FOR_DELETE) {
    *pbMarked = true;
    return kStepSucceeded;
  }
  if (dwError != ERROR_SUCCESS) return StepFailure(dwError);
  // A callback that came already and tells of the deletion counts too; the
  // SCMs seen tell it in the call's answer instead.
  (void)SleepEx(0, TRUE);
  *pbMarked = (asked.Triggered() & SERVICE_NOTIFY_DELETE_PENDING) != 0;
  return kStepSucceeded;
}

StepResult PrintServiceStatus(FILE* pStream, const char* pszName, SC_HANDLE hService, DWORD dwOpenError,
                              const RegisteredProgram& program, const char* pszIsRunningEvent,
                              RunErrorAccount* pAccount) {
  TRACE_TEXT(LOG_TRACE, "PrintServiceStatus", "Entry");
  char szMessage[kMessageBufferBytes] = {};
  DWORD dwResult = dwOpenError;
  SERVICE_STATUS_PROCESS status = {};
  bool bKnown = false;
  DWORD cbNeeded = 0;
  if (hService != nullptr) {
    if (!QueryServiceStatusEx(hService, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof(status),
                              &cbNeeded)) {
      dwResult = GetLastError();
    } else {
      bKnown = true;
      dwResult = status.dwCurrentState == SERVICE_STOPPED ? ERROR_SERVICE_NOT_ACTIVE : ERROR_SUCCESS;
    }
  }
  if (!bKnown && dwResult == ERROR_SUCCESS) dwResult = ERROR_GEN_FAILURE;
  if (!bKnown) {
    FormatInto(szMessage, "Service status not known: %u", static_cast<unsigned>(dwResult));
    TRACE_TEXT(LOG_TRACE, "PrintServiceStatus", szMessage);
  }
  // The SCM keeps the state of a process that ended without reporting STOPPED.
  const bool bEnded = bKnown && HasServiceProcessEnded(status);
  if (bEnded) dwResult = ERROR_SERVICE_NOT_ACTIVE;

  wchar_t wszName[kServiceNameChars] = {};
  AnsiToWideCut(pszName, wszName, kServiceNameChars);
  // -status is read by batch files: its lines come in their code page where it
  // holds them, all in one write.
  ConsoleTextBatch lines(pStream, RedirectedText::kCodePageWhereItFits);
  lines.Print(L"service name: %s\n", wszName);
  if (bKnown) {
    wchar_t wszState[kServiceNameChars] = {};
    AnsiToWideCut(ServiceStateName(status.dwCurrentState), wszState, kServiceNameChars);
    lines.Print(bEnded ? L"state: %s (its process has ended)\n" : L"state: %s\n", wszState);
    lines.Print(L"process id: %lu\n", static_cast<unsigned long>(status.dwProcessId));
    if (bEnded) {
      // The SCM's record is the state last reported, not how the process ended.
      lines.Print(L"win32 exit code: unknown (its process ended without reporting one)\n");
      lines.Print(L"service-specific exit code: unknown\n");
    } else {
      PrintCode(lines, L"win32 exit code", status.dwWin32ExitCode, false, pAccount);
      if (status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR) {
        PrintCode(lines, L"service-specific exit code", status.dwServiceSpecificExitCode, true, pAccount);
      } else {
        lines.Print(L"service-specific exit code: %lu\n", static_cast<unsigned long>(status.dwServiceSpecificExitCode));
      }
    }
  } else {
    if (dwResult == ERROR_SERVICE_DOES_NOT_EXIST) {
      lines.Print(L"state: not installed\n");
    } else {
      lines.Print(L"state: unknown (Error %lu)\n", static_cast<unsigned long>(dwResult));
    }
    lines.Print(L"process id: none\n");
    lines.Print(L"win32 exit code: none\n");
    lines.Print(L"service-specific exit code: none\n");
  }
  const bool bBinary = bKnown && program.eBinary != ServiceBinary::kNotRead;
  lines.Print(L"binary path: %s\n", bBinary ? program.wszPath : (bKnown ? L"unknown" : L"none"));
  bool bMarked = false;
  const bool bDeletionKnown = !bKnown || !ReadPendingDeletion(hService, &bMarked).Failed();
  lines.Print(L"marked for deletion: %s\n", bMarked ? L"yes" : (bDeletionKnown ? L"no" : L"unknown"));
  lines.Print(L"is-running event: %s\n", IsRunningEventState(pszIsRunningEvent));
  wchar_t wszLog[MAX_PATH + 8] = {};
  // The log this process writes is the service's only when the service runs
  // this program: another folder's service writes that folder's log.
  const bool bOtherFolder =
      bKnown && (program.eBinary == ServiceBinary::kOtherProgram || program.eBinary == ServiceBinary::kProgramGone);
  lines.Print(bOtherFolder ? L"this installation's log file: %s\n" : L"log file: %s\n",
              FindOpenLogFileW(wszLog, _countof(wszLog)) ? wszLog : L"unknown");
  lines.Flush();
  TRACE_TEXT(LOG_TRACE, "PrintServiceStatus", "Exit");
  return {dwResult, 0};
}
