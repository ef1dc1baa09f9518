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
  // The caller reads the status itself: a return says only "look now".
  void WaitForChangeFrom(DWORD dwState, DWORD dwMaxWaitMs);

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
