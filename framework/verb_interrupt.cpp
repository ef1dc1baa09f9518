#include "verb_interrupt.h"

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include "console_text.h"
#include "service_state.h"
#include "trace.h"

namespace {

// The verb being waited for; read by the handler's thread, which the system
// makes for each console event.
SC_HANDLE volatile g_hService = nullptr;
const char* volatile g_pszAction = nullptr;
const char* volatile g_pszName = nullptr;
volatile LONG g_lInterrupted = 0;

BOOL WINAPI OnConsoleEvent(DWORD dwEvent) {
  if (dwEvent != CTRL_C_EVENT && dwEvent != CTRL_BREAK_EVENT && dwEvent != CTRL_CLOSE_EVENT) return FALSE;
  // One line, however many events come.
  if (InterlockedExchange(&g_lInterrupted, 1) != 0) {
    Sleep(INFINITE);
  }
  SERVICE_STATUS status = {};
  const bool bKnown = g_hService != nullptr && QueryServiceStatus(g_hService, &status);
  wchar_t wszName[300] = {};
  AnsiToWideCut(g_pszName != nullptr ? g_pszName : "", wszName, _countof(wszName));
  wchar_t wszAction[16] = {};
  AnsiToWideCut(g_pszAction != nullptr ? g_pszAction : "", wszAction, _countof(wszAction));
  wchar_t wszState[32] = {};
  AnsiToWideCut(bKnown ? ServiceStateName(status.dwCurrentState) : "unknown", wszState, _countof(wszState));
  TRACE_TEXT(LOG_ERROR, "VerbInterruptWatch", "Interrupted while waiting: the service is left as it is");
  fflush(stdout);
  PrintConsoleText(stderr,
                   L"Interrupted: no longer waiting to %s %s, which is %s now and is left so. (Exit code 0x%08lX)\n",
                   wszAction, wszName, wszState, static_cast<unsigned long>(kVerbInterruptedExitCode));
  fflush(stderr);
  // As Windows ends an interrupted console program; nothing of the verb is
  // left to do.
  ExitProcess(kVerbInterruptedExitCode);
}

}  // namespace

VerbInterruptWatch::VerbInterruptWatch(SC_HANDLE hService, const char* pszAction, const char* pszName) {
  g_hService = hService;
  g_pszAction = pszAction;
  g_pszName = pszName;
  m_bSet = SetConsoleCtrlHandler(OnConsoleEvent, TRUE) != FALSE;
}

VerbInterruptWatch::~VerbInterruptWatch() {
  if (m_bSet) (void)SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  g_hService = nullptr;
}
