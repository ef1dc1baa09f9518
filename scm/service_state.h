#pragma once
// What the SCM's record of a service means.
#include <windows.h>

// The name of a service state as sc.exe shows it ("RUNNING"); "UNKNOWN" else.
[[nodiscard]] const char* ServiceStateName(DWORD dwState);

// True when the SCM holds a state other than STOPPED for a process that has
// ended (killed, or crashed before it could report): the service is stopped.
[[nodiscard]] bool HasServiceProcessEnded(const SERVICE_STATUS_PROCESS& status);
