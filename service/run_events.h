#pragma once
// The events of one run: the close and exit events, by name, and the run's own
// stop event, which has no name, so nobody else can reset it. Made before the
// service can be seen to run and held to the run's end, so that neither a STOP
// nor the watcher depends on reopening a name that another process can take,
// deny or keep signalled. The owner's lock guards every call (see COrvoSvc).
#include <windows.h>

#include "unique_handles.h"

class RunEvents {
 public:
  RunEvents() = default;
  // Clears what the run leaves signalled, so that a handle another process
  // keeps never ends a later run, then lets the events go.
  ~RunEvents();
  RunEvents(const RunEvents&) = delete;
  RunEvents& operator=(const RunEvents&) = delete;

  // Creates or opens the events. A signal the exit event already carries (a
  // peer's exit request during the start) is kept, one the close event carries
  // (an earlier run's) is cleared. Failures are traced under pszFunction.
  [[nodiscard]] bool Hold(SECURITY_ATTRIBUTES* pAttributes, const char* pszFunction);
  // The stop event, then the close event; false once the watch has ended.
  [[nodiscard]] bool SignalClose();
  // The stop event, the close event, the exit event.
  void Watched(HANDLE (&ahEvents)[3]) const;
  // Once the watcher is done: clears the events and lets the stop event go,
  // so that a later STOP signals nothing.
  void EndWatch();
  void Clear();

 private:
  UniqueHandle m_hStop;
  UniqueHandle m_hClose;
  UniqueHandle m_hExit;
};
