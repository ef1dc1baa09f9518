#pragma once
// A verb that waits on a service (-start, -stop) and is interrupted (Ctrl-C,
// Ctrl-Break, its console closed) ends with one line on standard error that
// gives the service's state at that moment, and the exit code of an
// interrupted console program; the service is left as it is.
#include <windows.h>

// The exit code of an interrupted verb: what Windows ends a console program
// with on Ctrl-C (STATUS_CONTROL_C_EXIT), so a batch file sees it as such.
constexpr DWORD kVerbInterruptedExitCode = 0xC000013A;

// While it lives, an interruption of the process ends it as above. hService
// needs query status; pszAction ("start", "stop") and pszName are kept by
// pointer and must outlive it. One at a time.
class VerbInterruptWatch {
 public:
  VerbInterruptWatch(SC_HANDLE hService, const char* pszAction, const char* pszName);
  ~VerbInterruptWatch();
  VerbInterruptWatch(const VerbInterruptWatch&) = delete;
  VerbInterruptWatch& operator=(const VerbInterruptWatch&) = delete;

 private:
  bool m_bSet;
};
