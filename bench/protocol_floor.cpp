// The floor services' protocol: see protocol_floor.h.
#include "protocol_floor.h"

#include <process.h>
#include <stdio.h>
#include <string.h>

#include "lock_guards.h"
#include "unique_handles.h"

namespace floorsvc {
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
FloorWork g_work;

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

// The checkpoint ticker of the run, one thread from the start to the end: while
// it is armed (a state is pending) a new checkpoint every tick. Arming reports
// the state once more, as the host's progress does.
class Ticker {
 public:
  Ticker() {
    m_changed.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    m_quit.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (m_changed && m_quit) {
      m_thread.reset(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, Tick, this, 0, nullptr)));
    }
  }
  ~Ticker() {
    if (!m_thread) return;
    SetEvent(m_quit.get());
    WaitForSingleObject(m_thread.get(), INFINITE);
  }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  void Arm() { Set(true); }
  void Disarm() { Set(false); }

 private:
  void Set(bool armed) {
    {
      CriticalSectionGuard lock(g_csStatus);
      m_armed = armed;
    }
    if (armed) Report();
    SetEvent(m_changed.get());
  }

  static unsigned __stdcall Tick(void* pvSelf) {
    Ticker* self = static_cast<Ticker*>(pvSelf);
    const HANDLE wake[] = {self->m_quit.get(), self->m_changed.get()};
    for (;;) {
      bool armed;
      {
        CriticalSectionGuard lock(g_csStatus);
        armed = self->m_armed;
      }
      const DWORD woken = WaitForMultipleObjects(2, wake, FALSE, armed ? kTickMs : INFINITE);
      if (woken != WAIT_TIMEOUT) {
        if (woken == WAIT_OBJECT_0 + 1) continue;  // armed or disarmed: the tick starts again
        return 0;
      }
      {
        CriticalSectionGuard lock(g_csStatus);
        if (!self->m_armed) continue;
        ++g_status.dwCheckPoint;
      }
      Report();
    }
  }

  bool m_armed = false;  // under g_csStatus
  UniqueHandle m_changed;
  UniqueHandle m_quit;
  UniqueHandle m_thread;
};

DWORD WINAPI Handler(DWORD dwControl, DWORD /*dwEventType*/, void* /*pEventData*/, void* /*pContext*/) {
  switch (dwControl) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN:
      SetState(SERVICE_STOP_PENDING, kWaitHintMs);
      Report();
      // The handler's last step: once STOPPED is out the process may end, and a
      // handler still reporting then would fail the caller's ControlService (109).
      SetEvent(g_stop.get());
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      break;
    default:
      if (dwControl < 128) return ERROR_CALL_NOT_IMPLEMENTED;
      break;
  }
  Report();
  return NO_ERROR;
}

void Fail(DWORD dwError) {
  g_status.dwWin32ExitCode = dwError != ERROR_SUCCESS ? dwError : ERROR_GEN_FAILURE;
  SetState(SERVICE_STOPPED, 0);
}

void WINAPI ServiceMain(DWORD /*dwArgc*/, LPSTR* /*lpszArgv*/) {
  g_hStatus = RegisterServiceCtrlHandlerExA(g_szName, Handler, nullptr);
  if (g_hStatus == nullptr) return;
  g_stop.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!g_stop) {
    Fail(GetLastError());
    return;
  }
  SetState(SERVICE_START_PENDING, kWaitHintMs);
  Ticker ticker;
  ticker.Arm();
  const DWORD dwStartError = g_work.startUp != nullptr ? g_work.startUp() : ERROR_SUCCESS;
  ticker.Disarm();
  if (dwStartError != ERROR_SUCCESS) {
    Fail(dwStartError);
    return;
  }
  SetState(SERVICE_RUNNING, 0);
  WaitForSingleObject(g_stop.get(), INFINITE);
  ticker.Arm();
  if (g_work.cleanUp != nullptr) g_work.cleanUp();
  ticker.Disarm();
  SetState(SERVICE_STOPPED, 0);
}

}  // namespace

DWORD RunProtocolFloor(const char* pszName, const FloorWork& work) {
  // A name longer than the SCM allows could not have been registered anyway.
  lstrcpynA(g_szName, pszName, static_cast<int>(sizeof(g_szName)));
  g_work = work;
  InitializeCriticalSection(&g_csStatus);
  g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  g_status.dwCurrentState = SERVICE_START_PENDING;
  g_status.dwControlsAccepted = kAccepted;
  SERVICE_TABLE_ENTRYA table[] = {{g_szName, ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherA(table)) return GetLastError();
  return ERROR_SUCCESS;
}

}  // namespace floorsvc
