#pragma once
// The last word of a service process that an unhandled exception ends. Without
// it the SCM keeps the dead process's last state (Wine never notices the end),
// nothing is traced and no event is written.
#include <windows.h>

// What abort() is raised as, so that it takes the exception's path: a C++
// exception that escapes (std::terminate), in this program or in a DLL with a
// runtime of its own, ends in abort(). STATUS_FATAL_APP_EXIT.
constexpr DWORD kAbortExceptionCode = 0x40000015;

// From ServiceMain, once the status handle exists. An unhandled exception of any
// thread is then traced at LOG_ERROR (code, faulting module and offset, thread),
// written as an error event and reported as SERVICE_STOPPED with
// ERROR_PROCESS_ABORTED, as the SCM itself would; then the system's own handling
// (WER, a debugger) has its turn and the process ends with the exception code.
// The report takes no lock of this program and allocates nothing of its own.
void InstallCrashReport(const char* pszServiceName, SERVICE_STATUS_HANDLE hStatus);

// True once a crash has been reported: nothing else may report a state after it.
[[nodiscard]] bool IsCrashReported();
