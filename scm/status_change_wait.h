#pragma once
// Waiting for a service's state to change: the SCM's status change
// notifications where it gives them, else a pause, so that a waiter learns of
// a new state within milliseconds and still looks again at least as often as
// its caller asks.
#include <windows.h>

#include "unique_handles.h"

class StatusChangeWait {
 public:
  // Opens a handle of its own to the service pszName (query status only) for
  // the notifications: the record the SCM writes them into must outlive it.
  StatusChangeWait(SC_HANDLE hSCM, const char* pszName);
  // Ends any notification still asked for, and lets one already on its way
  // come while the record is still there.
  ~StatusChangeWait();
  StatusChangeWait(const StatusChangeWait&) = delete;
  StatusChangeWait& operator=(const StatusChangeWait&) = delete;

  // Returns once the service has left dwState, or after at most dwMaxWaitMs
  // (at once for 0). Where no notification can be had, it pauses dwMaxWaitMs.
  // The caller reads the status itself: a return says only "look now".
  void WaitForChangeFrom(DWORD dwState, DWORD dwMaxWaitMs);

  // False once the SCM refused a notification (or none could be asked for):
  // the waits are pauses from then on.
  [[nodiscard]] bool Notifies() const { return m_bNotifies; }

 private:
  static void CALLBACK OnNotify(void* pvParameter);

  // Declared before the handle: the handle closes first, which ends any
  // notification still asked for, so none can come into a record that is gone.
  SERVICE_NOTIFYW m_notify;
  UniqueScHandle m_hService;
  bool m_bNotifies;
  bool m_bAsked;  // a notification is asked for and has not come
  volatile LONG m_lCame;
};

// The notification mask of every state but dwState.
[[nodiscard]] DWORD NotifyMaskOtherThan(DWORD dwState);
