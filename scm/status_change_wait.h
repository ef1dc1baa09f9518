#pragma once
// Waiting for a service's state to change: the SCM's status change
// notifications where it gives them, else a pause, so that a waiter learns of
// a new state within milliseconds and still looks again at least as often as
// its caller asks.
#include <windows.h>

#include "unique_handles.h"

// One notification asked for. The SCM writes it, and queues its callback, up
// to the moment its handle is closed (under Wine also a little after): the
// records are never freed or used twice, so nothing can come into memory that
// is gone or into a record asked for again.
struct StatusNotifyRecord {
  SERVICE_NOTIFYW notify;
  volatile LONG lCame;
};

class StatusChangeWait {
 public:
  // Opens a handle of its own to the service pszName (query status only) for
  // the notifications.
  StatusChangeWait(SC_HANDLE hSCM, const char* pszName);
  // Ends any notification still asked for, and lets one already on its way come.
  ~StatusChangeWait();
  StatusChangeWait(const StatusChangeWait&) = delete;
  StatusChangeWait& operator=(const StatusChangeWait&) = delete;

  // Returns once the service has left dwState, or after at most dwMaxWaitMs
  // (at once for 0). Where no notification can be had, it pauses dwMaxWaitMs.
  // The caller reads the status itself: a return says only "look now".
  void WaitForChangeFrom(DWORD dwState, DWORD dwMaxWaitMs);

  // Asks once for a notification of dwMask: the SCM's answer (ERROR_SUCCESS, or
  // the error it refused with, such as ERROR_SERVICE_MARKED_FOR_DELETE). What
  // came so far is in Triggered(), after an alertable wait has let it in.
  [[nodiscard]] DWORD Ask(DWORD dwMask);
  [[nodiscard]] DWORD Triggered() const;

  // False once the SCM refused a notification (or none could be asked for):
  // the waits are pauses from then on.
  [[nodiscard]] bool Notifies() const { return m_bNotifies; }

 private:
  UniqueScHandle m_hService;
  StatusNotifyRecord* m_pAsked;  // the notification asked for last; null when none
  bool m_bNotifies;
};

// The notification mask of every state but dwState.
[[nodiscard]] DWORD NotifyMaskOtherThan(DWORD dwState);
