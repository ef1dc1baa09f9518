#pragma once
// One start and stop cycle of a service, timed by the SCM: what the start and
// stop figures and the cycle figures share. Every time is a call's return or the
// state first seen by polling the SCM every millisecond; a cycle that cannot be
// measured fails the run.
#include <windows.h>

#include <string>

#include "bench_support.h"

namespace bench {

// When a cycle sends its STOP: long after RUNNING (the service has settled), or
// soon after it, as a restart or a deployment script does.
struct StopGap {
  bool bEarly;
  DWORD dwMs;  // after RUNNING was seen
};

// The times of one cycle, in ms.
struct CycleTimes {
  double startCall = 0;  // StartServiceW's call to its return: the service's first report
  double start = 0;      // StartServiceW to RUNNING seen
  double stopCall = 0;   // ControlService STOP to its return: the handler's report
  double stop = 0;       // ControlService STOP to STOPPED seen
  double exit = 0;       // ControlService STOP to the process's end
  double records = 0;    // lines of the service's process its trace log grew by, when one was named
  // StartServiceW to the process's end, less the gap the cycle waited between RUNNING and STOP.
  double Whole() const { return start + exit; }
};

// Bytes in the file now; 0 when it does not exist.
ULONGLONG FileBytes(const std::wstring& path);

// One start and one stop of service, restMs after the last process ended. A
// start that meets another start holding the SCM's database (1055) is tried
// again, up to five times; any other fault fails the run. logPath (may be
// empty): the service's trace log, whose records of the cycle are counted; a
// cycle that wrote none fails the run.
CycleTimes MeasuredCycle(const Scm& scm, SC_HANDLE service, const std::wstring& name, DWORD restMs, StopGap gap,
                         const std::wstring& logPath);

}  // namespace bench
