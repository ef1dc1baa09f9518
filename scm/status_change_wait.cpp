#include "status_change_wait.h"

namespace {

// SERVICE_NOTIFY_STOPPED to SERVICE_NOTIFY_PAUSED: one bit for each state,
// SERVICE_STOPPED (1) to SERVICE_PAUSED (7), in the states' order.
constexpr DWORD kEveryStateMask = SERVICE_NOTIFY_STOPPED | SERVICE_NOTIFY_START_PENDING |
                                  SERVICE_NOTIFY_STOP_PENDING | SERVICE_NOTIFY_RUNNING |
                                  SERVICE_NOTIFY_CONTINUE_PENDING | SERVICE_NOTIFY_PAUSE_PENDING |
                                  SERVICE_NOTIFY_PAUSED;

}  // namespace

DWORD NotifyMaskOtherThan(DWORD dwState) {
  const DWORD dwBit = dwState >= SERVICE_STOPPED && dwState <= SERVICE_PAUSED ? 1u << (dwState - 1) : 0;
  return kEveryStateMask & ~dwBit;
}

StatusChangeWait::StatusChangeWait(SC_HANDLE hSCM, const char* pszName)
    : m_notify{}, m_bNotifies(false), m_bAsked(false), m_lCame(0) {
  if (hSCM != nullptr && pszName != nullptr) m_hService.reset(OpenServiceA(hSCM, pszName, SERVICE_QUERY_STATUS));
  m_bNotifies = m_hService.valid();
}

StatusChangeWait::~StatusChangeWait() {
  if (!m_hService) return;
  m_hService.reset();
  // No notification is queued once the handle is closed; one queued before
  // runs now, while the record lives.
  (void)SleepEx(0, TRUE);
}

void CALLBACK StatusChangeWait::OnNotify(void* pvParameter) {
  auto* pWait = static_cast<StatusChangeWait*>(static_cast<SERVICE_NOTIFYW*>(pvParameter)->pContext);
  InterlockedExchange(&pWait->m_lCame, 1);
}

void StatusChangeWait::WaitForChangeFrom(DWORD dwState, DWORD dwMaxWaitMs) {
  if (m_bNotifies && !m_bAsked) {
    m_notify = SERVICE_NOTIFYW{};
    m_notify.dwVersion = SERVICE_NOTIFY_STATUS_CHANGE;
    m_notify.pfnNotifyCallback = OnNotify;
    m_notify.pContext = this;
    InterlockedExchange(&m_lCame, 0);
    const DWORD dwError = NotifyServiceStatusChangeW(m_hService.get(), NotifyMaskOtherThan(dwState), &m_notify);
    if (dwError == ERROR_SUCCESS) {
      m_bAsked = true;
    } else {
      // Marked for deletion, or an SCM without notifications: the handle
      // must go, and pauses take over.
      m_bNotifies = false;
      m_hService.reset();
    }
  }
  if (!m_bAsked) {
    Sleep(dwMaxWaitMs);
    return;
  }
  // The notification comes as an APC to this thread, in an alertable wait.
  const DWORD dwBegin = GetTickCount();
  for (;;) {
    if (InterlockedCompareExchange(&m_lCame, 0, 0) != 0) {
      m_bAsked = false;
      return;
    }
    const DWORD dwWaited = GetTickCount() - dwBegin;
    if (dwWaited >= dwMaxWaitMs) return;
    (void)SleepEx(dwMaxWaitMs - dwWaited, TRUE);
  }
}
