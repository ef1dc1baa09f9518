#include "status_change_wait.h"

#include <stddef.h>

namespace {

// SERVICE_NOTIFY_STOPPED to SERVICE_NOTIFY_PAUSED: one bit for each state,
// SERVICE_STOPPED (1) to SERVICE_PAUSED (7), in the states' order.
constexpr DWORD kEveryStateMask = SERVICE_NOTIFY_STOPPED | SERVICE_NOTIFY_START_PENDING | SERVICE_NOTIFY_STOP_PENDING |
                                  SERVICE_NOTIFY_RUNNING | SERVICE_NOTIFY_CONTINUE_PENDING |
                                  SERVICE_NOTIFY_PAUSE_PENDING | SERVICE_NOTIFY_PAUSED;

// A verb asks for a few notifications in its life; past these, it polls.
constexpr LONG kNotifyRecords = 64;
StatusNotifyRecord g_aRecords[kNotifyRecords];
volatile LONG g_lRecordsTaken = 0;

// Asked for and not come yet.
volatile LONG g_lOutstanding = 0;

StatusNotifyRecord* TakeRecord() {
  const LONG lIndex = InterlockedIncrement(&g_lRecordsTaken) - 1;
  return lIndex < kNotifyRecords ? &g_aRecords[lIndex] : nullptr;
}

void CALLBACK OnNotify(void* pvNotify) {
  auto* pRecord =
      reinterpret_cast<StatusNotifyRecord*>(static_cast<BYTE*>(pvNotify) - offsetof(StatusNotifyRecord, notify));
  if (InterlockedExchange(&pRecord->lCame, 1) == 0 && pRecord->bCounted) InterlockedDecrement(&g_lOutstanding);
}

bool Came(const StatusNotifyRecord* pRecord) {
  return pRecord != nullptr && InterlockedCompareExchange(const_cast<volatile LONG*>(&pRecord->lCame), 0, 0) != 0;
}

}  // namespace

DWORD NotifyMaskOtherThan(DWORD dwState) {
  const DWORD dwBit = dwState >= SERVICE_STOPPED && dwState <= SERVICE_PAUSED ? 1u << (dwState - 1) : 0;
  return kEveryStateMask & ~dwBit;
}

DWORD NotifyMaskOfEveryState() { return kEveryStateMask; }

StatusChangeWait::StatusChangeWait(SC_HANDLE hService) : m_hService(hService), m_pAsked(nullptr) {}

StatusChangeWait::~StatusChangeWait() {
  // A callback already queued runs now; the records outlive it anyway.
  if (m_pAsked != nullptr) (void)SleepEx(0, TRUE);
}

DWORD StatusChangeWait::Ask(DWORD dwMask) {
  if (m_hService == nullptr) return ERROR_INVALID_HANDLE;
  StatusNotifyRecord* pRecord = TakeRecord();
  if (pRecord == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  pRecord->notify.dwVersion = SERVICE_NOTIFY_STATUS_CHANGE;
  pRecord->notify.pfnNotifyCallback = OnNotify;
  pRecord->notify.pContext = nullptr;
  // Counted before it is asked for (its callback can only come after), unless
  // the SCM answers it at once.
  const bool bAnsweredAtOnce = (dwMask & kEveryStateMask) == kEveryStateMask;
  if (!bAnsweredAtOnce) InterlockedIncrement(&g_lOutstanding);
  pRecord->bCounted = !bAnsweredAtOnce;
  const DWORD dwError = NotifyServiceStatusChangeW(m_hService, dwMask, &pRecord->notify);
  if (dwError != ERROR_SUCCESS && !bAnsweredAtOnce) InterlockedDecrement(&g_lOutstanding);
  m_pAsked = dwError == ERROR_SUCCESS ? pRecord : nullptr;
  return dwError;
}

bool HaveAllNotificationsCome() { return InterlockedCompareExchange(&g_lOutstanding, 0, 0) == 0; }

DWORD StatusChangeWait::Triggered() const { return Came(m_pAsked) ? m_pAsked->notify.dwNotificationTriggered : 0; }

bool StatusChangeWait::WaitForChangeFrom(DWORD dwState, DWORD dwMaxWaitMs, SERVICE_STATUS_PROCESS* pNotified) {
  // One asked for by an earlier call can bring a state from before the
  // caller's last read (a RUNNING left over from a start waited out by polls,
  // come after the STOP): only one asked for here is an answer.
  const bool bAskedHere = m_hService != nullptr && m_pAsked == nullptr;
  if (bAskedHere && Ask(NotifyMaskOtherThan(dwState)) != ERROR_SUCCESS) {
    // Marked for deletion, an SCM without notifications, or no record left:
    // pauses take over.
    m_hService = nullptr;
  }
  if (m_pAsked == nullptr) {
    Sleep(dwMaxWaitMs);
    return false;
  }
  // The notification comes as an APC to this thread, in an alertable wait.
  const DWORD dwBegin = GetTickCount();
  for (;;) {
    if (Came(m_pAsked)) {
      const SERVICE_NOTIFYW& came = m_pAsked->notify;
      m_pAsked = nullptr;
      if (!bAskedHere || pNotified == nullptr || came.dwNotificationStatus != ERROR_SUCCESS ||
          came.ServiceStatus.dwCurrentState == dwState) {
        return false;
      }
      *pNotified = came.ServiceStatus;
      return true;
    }
    const DWORD dwWaited = GetTickCount() - dwBegin;
    if (dwWaited >= dwMaxWaitMs) return false;
    (void)SleepEx(dwMaxWaitMs - dwWaited, TRUE);
  }
}
