#include "crash_report.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "ansi_text.h"
#include "event_log.h"
#include "fault_place.h"
#include "service_name_length.h"
#include "text_buffers.h"
#include "trace.h"
#include "unique_handles.h"

namespace {

// How long a crashed thread waits for the report: a trace record and an event.
constexpr DWORD kHandOffWaitMs = 5000;
// How long the ender waits, after the hand-off's bound, for the crashed thread
// to end the process itself.
constexpr DWORD kEnderGraceMs = 3000;
// libgcc's SEH throw (x86_64): one that reaches the top is meant to be
// continued, so that the C++ runtime calls std::terminate.
constexpr DWORD kGccThrowCode = 0x20474343;
constexpr SIZE_T kEnderStackBytes = 64 * 1024;

// Set once by InstallCrashReport, before any thread can crash; only read later.
char g_szServiceName[kServiceNameChars];
UniqueHandle g_hWake;      // manual reset: a crash was handed over
UniqueHandle g_hReported;  // manual reset: its record and event are written
UniqueHandle g_hReporter;  // made suspended; runs once the service runs, is lent, or at a crash
volatile LONG g_lCrashed;
// What the reporter's thread does first: nothing yet (it is suspended), the
// wait of a part of the service that lent it (LendCrashReporterThread), or its
// own job alone (let run, or a crash).
enum : LONG { kReporterSuspended = 0, kReporterLent = 1, kReporterLetRun = 2 };
volatile LONG g_lReporterUse;
// The lender's wait; set before g_lReporterUse says kReporterLent.
CrashReporterWait g_pfnLentWait;
void* g_pvLentContext;
// Who ends the process should the crashed thread not: nobody yet, a thread of
// the service that waits anyway (TakeOnCrashEnder), or the reporter's own.
enum : LONG { kEnderNone = 0, kEnderTakenOn = 1, kEnderOwn = 2 };
volatile LONG g_lEnder;
// The abort handler's frame, for the search of the fault's place.
volatile ULONG_PTR g_uAbortFrame;

// Written by the first crashed thread before it wakes the reporter.
struct CrashFacts {
  DWORD dwCode;
  DWORD dwThreadId;
  FaultStack stack;
  CONTEXT context;
};
CrashFacts g_facts;

// 16 hexadecimal digits in a 64-bit process, 8 in a 32-bit one.
constexpr int kPointerDigits = static_cast<int>(sizeof(void*) * 2);

void ReportCrash() {
  FaultFrame place = {};
  FindFaultFrame(g_facts.context, g_facts.stack, &place);
  FaultFrame raised = {};
#if defined(_WIN64)
  DescribeAddress(g_facts.context.Rip, &raised);
#else
  DescribeAddress(g_facts.context.Eip, &raised);
#endif

  char szMessage[kMessageBufferBytes] = {};
  FormatInto(szMessage,
             "Unhandled exception 0x%08lX in %s at offset 0x%llX on thread %lu (raised at 0x%0*llX in %s at offset "
             "0x%llX): the process ends",
             static_cast<unsigned long>(g_facts.dwCode), place.szModule, static_cast<unsigned long long>(place.uOffset),
             static_cast<unsigned long>(g_facts.dwThreadId), kPointerDigits,
             static_cast<unsigned long long>(raised.uAddress), raised.szModule,
             static_cast<unsigned long long>(raised.uOffset));
  TRACE_TEXT(LOG_ERROR, "ReportCrash", szMessage);

  wchar_t wszCode[16] = {};
  wchar_t wszModule[kFaultModuleChars] = {};
  wchar_t wszOffset[24] = {};
  wchar_t wszThread[16] = {};
  wchar_t wszRaised[kFaultModuleChars + 64] = {};
  wchar_t wszRaisedModule[kFaultModuleChars] = {};
  _snwprintf(wszCode, _countof(wszCode) - 1, L"0x%08lX", static_cast<unsigned long>(g_facts.dwCode));
  (void)AnsiToWideCut(place.szModule, wszModule, _countof(wszModule));
  (void)AnsiToWideCut(raised.szModule, wszRaisedModule, _countof(wszRaisedModule));
  _snwprintf(wszOffset, _countof(wszOffset) - 1, L"0x%llX", static_cast<unsigned long long>(place.uOffset));
  _snwprintf(wszThread, _countof(wszThread) - 1, L"%lu", static_cast<unsigned long>(g_facts.dwThreadId));
  _snwprintf(wszRaised, _countof(wszRaised) - 1, L"0x%0*llX in %ls at offset 0x%llX", kPointerDigits,
             static_cast<unsigned long long>(raised.uAddress), wszRaisedModule,
             static_cast<unsigned long long>(raised.uOffset));
  const wchar_t* const apStrings[] = {wszCode, wszModule, wszOffset, wszThread, wszRaised};
  // An event that cannot be written is in the trace already.
  (void)ReportServiceEvent(g_szServiceName, EVENTLOG_ERROR_TYPE, kMsgProcessCrashed, apStrings, 5);
}

DWORD WINAPI EnderThread(void* /*pvUnused*/) {
  ServeAsCrashEnder();
  return 0;
}

void TraceNoThread(const char* pszWhich, DWORD dwError) {
  char szMessage[kMessageBufferBytes] = {};
  FormatInto(szMessage, "No crash %s thread (error %lu)", pszWhich, static_cast<unsigned long>(dwError));
  TRACE_TEXT(LOG_ERROR, "InstallCrashReport", szMessage);
}

// Made before the service connects to the SCM, on a stack of its own: the
// crashed thread may have none left, and may hold the heap, the loader or the
// trace's locks. It starts the ender (unless a thread that waits anyway has
// taken on its part) and prepares what the report reads itself, so that the
// service pays for one thread only, and only once it runs.
DWORD WINAPI ReporterThread(void* /*pvUnused*/) {
  const bool bLent = InterlockedCompareExchange(&g_lReporterUse, 0, 0) == kReporterLent;
  if (bLent) {
    // What the report reads is ready before the lender's wait, which may last
    // to the process's end; the wait returns at a crash (or once the lender
    // needs it no more), and this thread goes on as the reporter.
    PrepareFaultPlace();
    g_pfnLentWait(g_pvLentContext, g_hWake.get());
  }
  // Let run by a crash: the report comes first, and this thread ends the
  // process should the crashed thread not get to it. A thread that waits
  // anyway may have taken on the ender's part already.
  const bool bEnder = InterlockedCompareExchange(&g_lEnder, 0, 0) == kEnderTakenOn;
  if (!bEnder && WaitForSingleObject(g_hWake.get(), 0) == WAIT_TIMEOUT &&
      InterlockedCompareExchange(&g_lEnder, kEnderOwn, kEnderNone) == kEnderNone) {
    // Its stack is small: it only sleeps and ends the process.
    UniqueHandle hEnder(
        CreateThread(nullptr, kEnderStackBytes, EnderThread, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    // Without it the report still comes; the crashed thread and this one end the process.
    if (!hEnder) TraceNoThread("ender", GetLastError());
  }
  if (!bLent) PrepareFaultPlace();
  WaitForSingleObject(g_hWake.get(), INFINITE);
  ReportCrash();
  SetEvent(g_hReported.get());
  // The ender's part too, for a crashed thread that cannot end the process:
  // the crash may be the ender's own (the checkpoint thread's), and once the
  // report is out this thread holds nothing that ending the process needs.
  Sleep(kEnderGraceMs);
  if (!IsDebuggerPresent()) TerminateProcess(GetCurrentProcess(), g_facts.dwCode);
  return 0;
}

// GCC 12 takes the segment read of NtCurrentTeb for an access to an empty array.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
const NT_TIB* CurrentThreadTib() { return reinterpret_cast<const NT_TIB*>(NtCurrentTeb()); }
#pragma GCC diagnostic pop

// Runs on the crashed thread: it stores the facts and hands over, nothing more.
LONG WINAPI CrashFilter(EXCEPTION_POINTERS* pPointers) {
  const EXCEPTION_RECORD* pRecord = pPointers->ExceptionRecord;
  if (pRecord->ExceptionCode == kGccThrowCode && (pRecord->ExceptionFlags & EXCEPTION_NONCONTINUABLE) == 0) {
    // No frame takes the C++ exception: the runtime goes on to std::terminate,
    // and its abort() comes back here as kAbortExceptionCode.
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  if (InterlockedCompareExchange(&g_lCrashed, 1, 0) != 0) {
    // Another thread's crash is being reported, or this is the reporter's own:
    // the process ends with the first one.
    Sleep(kHandOffWaitMs + kEnderGraceMs);
    return EXCEPTION_CONTINUE_SEARCH;
  }
  g_facts.dwCode = pRecord->ExceptionCode;
  g_facts.dwThreadId = GetCurrentThreadId();
  const NT_TIB* pTib = CurrentThreadTib();
  g_facts.stack.uBase = reinterpret_cast<ULONG_PTR>(pTib->StackBase);
  g_facts.stack.uLimit = reinterpret_cast<ULONG_PTR>(pTib->StackLimit);
  g_facts.stack.uSkipBelow = pRecord->ExceptionCode == kAbortExceptionCode ? g_uAbortFrame : 0;
  memcpy(&g_facts.context, pPointers->ContextRecord, sizeof(g_facts.context));
  if (!g_hWake || !SetEvent(g_hWake.get())) return EXCEPTION_CONTINUE_SEARCH;
  // A crash before the service ran finds the reporter suspended still: it is
  // let run here, whatever lent or let it run before.
  (void)InterlockedCompareExchange(&g_lReporterUse, kReporterLetRun, kReporterSuspended);
  if (g_hReporter) (void)ResumeThread(g_hReporter.get());
  WaitForSingleObject(g_hReported.get(), kHandOffWaitMs);
  // Ended here, with the exception code: the system's own handling (WER, a
  // JIT debugger, winedbg) can hang on a lock the crash holds. A debugger
  // attached before the crash had the exception already: this filter runs
  // only without one.
  TerminateProcess(GetCurrentProcess(), g_facts.dwCode);
  return EXCEPTION_CONTINUE_SEARCH;
}

// A stack overflow is taken where it is first seen, before any frame's
// handler: on a spent stack the search for a handler can itself fail (Wine's
// x86_64 loader then ends the thread silently), and the filter would never run.
LONG WINAPI StackOverflowHandler(EXCEPTION_POINTERS* pPointers) {
  if (pPointers->ExceptionRecord->ExceptionCode != EXCEPTION_STACK_OVERFLOW) return EXCEPTION_CONTINUE_SEARCH;
  return CrashFilter(pPointers);
}

// abort() raises SIGABRT first; as an exception it reaches the filter above,
// which looks for the fault's place above this frame.
__attribute__((noinline)) void OnAbortSignal(int /*nSignal*/) {
  g_uAbortFrame = reinterpret_cast<ULONG_PTR>(__builtin_frame_address(0));
  RaiseException(kAbortExceptionCode, EXCEPTION_NONCONTINUABLE, 0, nullptr);
}

}  // namespace

void InstallCrashReport(const char* pszServiceName) {
  CopyTextCut(g_szServiceName, pszServiceName);
  g_hWake.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  g_hReported.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // Suspended: a thread that starts up while the service starts costs that
  // start the server's time for its start-up as well as for its making; a
  // suspended one costs only the making (figures in bench/README.md).
  if (g_hWake && g_hReported) {
    g_hReporter.reset(CreateThread(nullptr, 0, ReporterThread, nullptr, CREATE_SUSPENDED, nullptr));
  }
  if (!g_hReporter) {
    // A crash then ends the process as the system ends it, without a report.
    TraceNoThread("reporter", GetLastError());
    g_hWake.reset();
  }
  SetUnhandledExceptionFilter(CrashFilter);
  (void)AddVectoredExceptionHandler(1, StackOverflowHandler);
  signal(SIGABRT, OnAbortSignal);
}

void LetCrashReporterRun() {
  // A second call, one after the thread was lent, or one racing a crash's,
  // finds it running: no change.
  if (!g_hReporter) return;
  if (InterlockedCompareExchange(&g_lReporterUse, kReporterLetRun, kReporterSuspended) != kReporterSuspended) return;
  (void)ResumeThread(g_hReporter.get());
}

bool LendCrashReporterThread(CrashReporterWait pfnWait, void* pvContext) {
  if (!g_hReporter || pfnWait == nullptr) return false;
  if (InterlockedCompareExchange(&g_lReporterUse, 0, 0) != kReporterSuspended) return false;
  // Read by the thread only once the exchange below has said so.
  g_pfnLentWait = pfnWait;
  g_pvLentContext = pvContext;
  if (InterlockedCompareExchange(&g_lReporterUse, kReporterLent, kReporterSuspended) != kReporterSuspended) {
    return false;  // let run meanwhile, by a crash or by the first RUNNING
  }
  // A crash may have resumed it already; it then finds itself lent all the same.
  (void)ResumeThread(g_hReporter.get());
  return true;
}

bool IsCrashReported() { return InterlockedCompareExchange(&g_lCrashed, 0, 0) != 0; }

HANDLE TakeOnCrashEnder() {
  if (!g_hWake) return nullptr;
  if (InterlockedCompareExchange(&g_lEnder, kEnderTakenOn, kEnderNone) != kEnderNone) return nullptr;
  return g_hWake.get();
}

// Ends the process should the crashed thread not get to do it (a second fault
// in the filter, on a spent stack). It needs nothing that a crash can hold: no
// heap, no loader, no trace.
void ServeAsCrashEnder() {
  WaitForSingleObject(g_hWake.get(), INFINITE);
  WaitForSingleObject(g_hReported.get(), kHandOffWaitMs);
  Sleep(kEnderGraceMs);
  // A debugger that has the process decides when it ends.
  if (!IsDebuggerPresent()) TerminateProcess(GetCurrentProcess(), g_facts.dwCode);
}
