// The protocol floor: a service that makes the status reports and debugger lines
// that the agent server host makes, in the same order, and nothing else (no core,
// no events, no trace, no libraries, no settings). Against it the benchmark tells
// the host's own work apart from what its way of reporting costs.
//
// Start: START_PENDING with a wait hint (a debugger line), START_PENDING again
// while a checkpoint ticker runs, RUNNING (a debugger line). Stop: the handler's
// STOP_PENDING (a debugger line) and its own report after it, STOP_PENDING again
// while a checkpoint ticker runs, STOPPED (a debugger line). Every other control
// gets the handler's report. The name comes as the first argument.
#include <windows.h>

#include <process.h>
#include <stdio.h>
#include <string.h>

#include "lock_guards.h"
#include "unique_handles.h"

namespace {

constexpr DWORD kWaitHintMs = 10000;
constexpr DWORD kTickMs = 1000;
constexpr size_t kLineBytes = 1024;
constexpr DWORD kAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN;

char g_szName[257];
SERVICE_STATUS_HANDLE g_hStatus = nullptr;
CRITICAL_SECTION g_csStatus;
SERVICE_STATUS g_status = {};
UniqueHandle g_stop;

bool g_bReporting = false;
bool g_bReportWanted = false;

// The current status, copied under the lock and sent outside it, by one thread
// at a time: a report asked for meanwhile is sent by the thread already
// sending, so an older status never arrives after a newer one.
void Report() {
  {
    CriticalSectionGuard lock(g_csStatus);
    g_bReportWanted = true;
    if (g_bReporting) return;
    g_bReporting = true;
  }
  for (;;) {
    SERVICE_STATUS status;
    {
      CriticalSectionGuard lock(g_csStatus);
      if (!g_bReportWanted) {
        g_bReporting = false;
        return;
      }
      g_bReportWanted = false;
      status = g_status;
    }
    SetServiceStatus(g_hStatus, &status);
  }
}

void DebugLine(DWORD dwState) {
  char szLine[kLineBytes];
  _snprintf(szLine, sizeof(szLine) - 2, "[%s](%lu): SetStatus(%lu, %lu)", g_szName, GetCurrentThreadId(),
            static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(g_hStatus)), dwState);
  szLine[sizeof(szLine) - 2] = '\0';
  strcat(szLine, "\n");  // fits: two bytes were kept
  OutputDebugStringA(szLine);
}

// A new state: checkpoint and wait hint only while it is pending.
void SetState(DWORD dwState, DWORD dwWaitHint) {
  {
    CriticalSectionGuard lock(g_csStatus);
    g_status.dwCurrentState = dwState;
    g_status.dwCheckPoint = 0;
    g_status.dwWaitHint = dwWaitHint;
  }
  DebugLine(dwState);
  Report();
}

// The checkpoint ticker of a pending state: the state reported once more, then
// a new checkpoint every tick until it is ended.
class Progress {
 public:
  Progress() {
    Report();
    m_end.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (m_end) m_thread.reset(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, Tick, this, 0, nullptr)));
  }
  ~Progress() {
    if (!m_thread) return;
    SetEvent(m_end.get());
    WaitForSingleObject(m_thread.get(), INFINITE);
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

 private:
  static unsigned __stdcall Tick(void* pvSelf) {
    const Progress* self = static_cast<const Progress*>(pvSelf);
    while (WaitForSingleObject(self->m_end.get(), kTickMs) == WAIT_TIMEOUT) {
      {
        CriticalSectionGuard lock(g_csStatus);
        ++g_status.dwCheckPoint;
      }
      Report();
    }
    return 0;
  }

  UniqueHandle m_end;
  UniqueHandle m_thread;
};

DWORD WINAPI Handler(DWORD dwControl, DWORD /*dwEventType*/, void* /*pEventData*/, void* /*pContext*/) {
  switch (dwControl) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN:
      SetState(SERVICE_STOP_PENDING, kWaitHintMs);
      SetEvent(g_stop.get());
      break;
    case SERVICE_CONTROL_INTERROGATE:
      break;
    default:
      if (dwControl < 128) return ERROR_CALL_NOT_IMPLEMENTED;
      break;
  }
  Report();
  return NO_ERROR;
}

void WINAPI ServiceMain(DWORD /*dwArgc*/, LPSTR* /*lpszArgv*/) {
  g_hStatus = RegisterServiceCtrlHandlerExA(g_szName, Handler, nullptr);
  if (g_hStatus == nullptr) return;
  g_stop.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!g_stop) {
    const DWORD dwError = GetLastError();
    g_status.dwWin32ExitCode = dwError != ERROR_SUCCESS ? dwError : ERROR_GEN_FAILURE;
    SetState(SERVICE_STOPPED, 0);
    return;
  }
  SetState(SERVICE_START_PENDING, kWaitHintMs);
  { Progress starting; }
  SetState(SERVICE_RUNNING, 0);
  WaitForSingleObject(g_stop.get(), INFINITE);
  { Progress stopping; }
  SetState(SERVICE_STOPPED, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return ERROR_INVALID_PARAMETER;
  // A name longer than the SCM allows could not have been registered anyway.
  lstrcpynA(g_szName, argv[1], static_cast<int>(sizeof(g_szName)));
  InitializeCriticalSection(&g_csStatus);
  g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  g_status.dwCurrentState = SERVICE_START_PENDING;
  g_status.dwControlsAccepted = kAccepted;
  SERVICE_TABLE_ENTRYA table[] = {{g_szName, ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherA(table)) return static_cast<int>(GetLastError());
  return 0;
}
