#pragma once
// The last word of a service process that an unhandled exception ends: a
// trace record and an error event that say what the fault was and where.
// The SCM learns of the crash from the process's end, as it does for any
// service that crashes, and runs the recovery actions of a crash.
#include <windows.h>

// What abort() is raised as, so that it takes the exception's path: a C++
// exception that escapes (std::terminate), in this program or in a DLL that
// shares its C runtime, ends in abort(). STATUS_FATAL_APP_EXIT.
constexpr DWORD kAbortExceptionCode = 0x40000015;

// From the service's run, before it connects to the SCM, long before the core
// is loaded. Makes the thread that reports a crash, suspended until
// LetCrashReporterRun, LendCrashReporterThread or a crash lets it run; an
// unhandled exception of any
// thread is then handed to it (code, raising address, thread, the thread's
// context), the crashed thread waiting a few seconds at most. The report is
// traced at LOG_ERROR and written as an error event; no status is reported.
// Then the process ends with the exception code.
void InstallCrashReport(const char* pszServiceName);

// At the service's first RUNNING report (the status engine's call), unless
// the thread was lent before: the reporter starts up (and starts the thread
// that ends the process should the crashed thread not get to it, unless
// TakeOnCrashEnder gave that part to a thread that waits anyway). Safe to call
// more than once, and from any thread.
void LetCrashReporterRun();

// For a part of the service that needs, before the service's own work, a
// thread that only waits (the status engine's ender): the reporter's thread,
// let run now, runs pfnWait(pvContext, hCrashWake) before its own job, so that
// the process keeps one thread for both. pfnWait must need nothing a crash can
// hold (no heap, no loader, no trace), and must return as soon as hCrashWake
// is signalled; once it returns, the thread reports a crash as ever. False
// when there is no reporter or it runs already: the caller makes its own.
using CrashReporterWait = void (*)(void* pvContext, HANDLE hCrashWake);
[[nodiscard]] bool LendCrashReporterThread(CrashReporterWait pfnWait, void* pvContext);

// For a thread of the service that waits, that holds no lock a crash can
// hold while it waits, and that lives to the process's end (the status
// engine's checkpoint thread): it takes on the crash's ender, so that the
// reporter makes no thread for it. Gives the event a crash signals, or null when the part is
// taken already or there is no reporter. Once that event is signalled, or
// once the thread has nothing else to wait for, it calls ServeAsCrashEnder and
// touches nothing else.
[[nodiscard]] HANDLE TakeOnCrashEnder();
// The crash's ender: waits for a crash, then for its report (bounded), and
// ends the process with the first crash's code. Needs no heap, no loader and
// no trace. Returns only when a debugger has the process.
void ServeAsCrashEnder();

// True once a crash has been handed to the report: nothing may report a state
// after it.
[[nodiscard]] bool IsCrashReported();
