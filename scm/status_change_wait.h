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
  bool bCounted;  // among those HaveAllNotificationsCome waits for
};

class StatusChangeWait {
 public:
  // Asks on the caller's handle to the service (it needs SERVICE_QUERY_STATUS):
  // a handle of its own would cost two more calls to the SCM, each a round
  // trip. A notification still asked for when this ends stays with that
  // handle until it is closed; its record is never used again.
  explicit StatusChangeWait(SC_HANDLE hService);
  // Lets a notification already on its way come.
  ~StatusChangeWait();
  StatusChangeWait(const StatusChangeWait&) = delete;
  StatusChangeWait& operator=(const StatusChangeWait&) = delete;

  // Returns once the service has left dwState, or after at most dwMaxWaitMs
  // (at once for 0). Where no notification can be had, it pauses dwMaxWaitMs.
  // True when a notification asked for in this call came with a state other
  // than dwState: *pNotified is then the status it brought, no older than the
  // caller's last read, which spares the caller a query (and, under Wine, a
  // second connection to the SCM while the notification's own call still
  // holds the first). Otherwise the caller reads the status itself: the
  // return says only "look now".
  bool WaitForChangeFrom(DWORD dwState, DWORD dwMaxWaitMs, SERVICE_STATUS_PROCESS* pNotified = nullptr);

  // Asks once for a notification of dwMask: the SCM's answer (ERROR_SUCCESS, or
  // the error it refused with, such as ERROR_SERVICE_MARKED_FOR_DELETE). What
  // came so far is in Triggered(), after an alertable wait has let it in.
  [[nodiscard]] DWORD Ask(DWORD dwMask);
  [[nodiscard]] DWORD Triggered() const;

 private:
  // The caller's; null once the SCM refused a notification (or none could be
  // asked for): the waits are pauses from then on.
  SC_HANDLE m_hService;
  StatusNotifyRecord* m_pAsked;  // the notification asked for last; null when none
};

// The notification mask of every state but dwState.
[[nodiscard]] DWORD NotifyMaskOtherThan(DWORD dwState);
// The notification mask of every state.
[[nodiscard]] DWORD NotifyMaskOfEveryState();

// True when every notification this process asked for has come, or was
// asked for every state (the SCM answers such a one at once, whatever the
// state). One still waited for holds the service in Wine's SCM until the
// handle it was asked on is closed, and for good when the process ends first
// (even a service marked for deletion stays): that handle is to be closed
// before the process ends, not left to its end.
[[nodiscard]] bool HaveAllNotificationsCome();
