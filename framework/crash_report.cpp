#include "crash_report.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "event_log.h"
#include "ntservc.h"
#include "text_buffers.h"
#include "trace.h"

namespace {

// A module's name as the report gives it.
constexpr size_t kModuleNameBytes = 64;
// How long a crashed thread whose stack is spent waits for the thread that
// reports for it (it may need the loader lock, which the crash may hold).
constexpr DWORD kReporterWaitMs = 10000;

// Set once by InstallCrashReport, before any thread can crash; only read later.
char g_szServiceName[kServiceNameChars];
char g_szProgramName[kModuleNameBytes];
SERVICE_STATUS_HANDLE g_hStatus;
volatile LONG g_lCrashed;

struct CrashFacts {
  DWORD dwCode;
  const void* pvAddress;
  DWORD dwThreadId;
};

// The module's own name from its export directory: no loader call, so no
// loader lock that the crashed thread may hold. The program's image, which
// exports nothing, goes by the file name taken at installation.
void ModuleOf(const void* pvAddress, char (&szName)[kModuleNameBytes], DWORD* pdwOffset) {
  CopyTextCut(szName, "unknown module");
  *pdwOffset = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(pvAddress));
  MEMORY_BASIC_INFORMATION info = {};
  if (VirtualQuery(pvAddress, &info, sizeof(info)) == 0 || info.AllocationBase == nullptr || info.Type != MEM_IMAGE) {
    return;
  }
  const BYTE* pbBase = static_cast<const BYTE*>(info.AllocationBase);
  *pdwOffset = static_cast<DWORD>(static_cast<const BYTE*>(pvAddress) - pbBase);
  if (pbBase == reinterpret_cast<const BYTE*>(GetModuleHandleW(nullptr))) {
    CopyTextCut(szName, g_szProgramName);
    return;
  }
  const auto* pDos = reinterpret_cast<const IMAGE_DOS_HEADER*>(pbBase);
  if (pDos->e_magic != IMAGE_DOS_SIGNATURE) return;
  const auto* pNt = reinterpret_cast<const IMAGE_NT_HEADERS*>(pbBase + pDos->e_lfanew);
  if (pNt->Signature != IMAGE_NT_SIGNATURE || pNt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXPORT) {
    return;
  }
  const IMAGE_DATA_DIRECTORY& exports = pNt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (exports.VirtualAddress == 0) return;
  const auto* pExports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(pbBase + exports.VirtualAddress);
  if (pExports->Name != 0) CopyTextCut(szName, reinterpret_cast<const char*>(pbBase + pExports->Name));
}

void ReportCrash(const CrashFacts& facts) {
  char szModule[kModuleNameBytes] = {};
  DWORD dwOffset = 0;
  ModuleOf(facts.pvAddress, szModule, &dwOffset);

  char szMessage[kMessageBufferBytes] = {};
  FormatInto(szMessage, "Unhandled exception 0x%08lX in %s at offset 0x%lX on thread %lu: the process ends",
             static_cast<unsigned long>(facts.dwCode), szModule, static_cast<unsigned long>(dwOffset),
             static_cast<unsigned long>(facts.dwThreadId));
  TRACE_TEXT(LOG_ERROR, "ReportCrash", szMessage);

  wchar_t wszCode[16] = {};
  wchar_t wszModule[kModuleNameBytes] = {};
  wchar_t wszOffset[16] = {};
  wchar_t wszThread[16] = {};
  _snwprintf(wszCode, _countof(wszCode) - 1, L"0x%08lX", static_cast<unsigned long>(facts.dwCode));
  (void)MultiByteToWideChar(CP_ACP, 0, szModule, -1, wszModule, static_cast<int>(_countof(wszModule)));
  wszModule[_countof(wszModule) - 1] = L'\0';
  _snwprintf(wszOffset, _countof(wszOffset) - 1, L"0x%lX", static_cast<unsigned long>(dwOffset));
  _snwprintf(wszThread, _countof(wszThread) - 1, L"%lu", static_cast<unsigned long>(facts.dwThreadId));
  const wchar_t* const apStrings[] = {wszCode, wszModule, wszOffset, wszThread};
  // An event that cannot be written is in the trace already.
  (void)ReportServiceEvent(g_szServiceName, EVENTLOG_ERROR_TYPE, kMsgProcessCrashed, apStrings, 4);

  // Straight to the SCM: the status reporter's lock may be held by the thread
  // that crashed.
  SERVICE_STATUS status = {};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = SERVICE_STOPPED;
  status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
  ::SetServiceStatus(g_hStatus, &status);
}

DWORD WINAPI ReportCrashThread(void* pvFacts) {
  ReportCrash(*static_cast<const CrashFacts*>(pvFacts));
  return 0;
}

LONG WINAPI CrashFilter(EXCEPTION_POINTERS* pPointers) {
  // The first crash is reported; a second one, or one inside the report, is not.
  if (InterlockedExchange(&g_lCrashed, 1) != 0) return EXCEPTION_CONTINUE_SEARCH;
  const EXCEPTION_RECORD* pRecord = pPointers->ExceptionRecord;
  CrashFacts facts = {pRecord->ExceptionCode, pRecord->ExceptionAddress, GetCurrentThreadId()};
  if (facts.dwCode != EXCEPTION_STACK_OVERFLOW) {
    ReportCrash(facts);
  } else {
    // The little stack left would not hold a trace record: another thread reports.
    HANDLE hReporter = CreateThread(nullptr, 0, ReportCrashThread, &facts, 0, nullptr);
    if (hReporter != nullptr) {
      WaitForSingleObject(hReporter, kReporterWaitMs);
      CloseHandle(hReporter);
    }
  }
  // WER or a debugger next; the process then ends with the exception code.
  return EXCEPTION_CONTINUE_SEARCH;
}

// abort() raises SIGABRT first; as an exception it reaches the filter above.
void OnAbortSignal(int /*nSignal*/) { RaiseException(kAbortExceptionCode, EXCEPTION_NONCONTINUABLE, 0, nullptr); }

}  // namespace

void InstallCrashReport(const char* pszServiceName, SERVICE_STATUS_HANDLE hStatus) {
  CopyTextCut(g_szServiceName, pszServiceName);
  char szPath[MAX_PATH] = {};
  const DWORD cch = GetModuleFileNameA(nullptr, szPath, MAX_PATH);
  const char* pszFile = szPath;
  if (cch > 0 && cch < MAX_PATH) {
    const char* pszSlash = strrchr(szPath, '\\');
    if (pszSlash != nullptr) pszFile = pszSlash + 1;
  }
  CopyTextCut(g_szProgramName, pszFile);
  g_hStatus = hStatus;
  SetUnhandledExceptionFilter(CrashFilter);
  signal(SIGABRT, OnAbortSignal);
}

bool IsCrashReported() { return InterlockedCompareExchange(&g_lCrashed, 0, 0) != 0; }
