#pragma once
// Starting and stopping a service by name, from a console, with the waits that
// follow the state change.
#include <windows.h>

#include "service_open.h"
#include "service_state.h"
#include "service_waits.h"
#include "step_result.h"

// Starts the service of hService (opened with start and query status) and
// waits while it is SERVICE_START_PENDING and makes progress, learning of each
// new state as the SCM tells it. Succeeds when its
// last known state is SERVICE_RUNNING; a service that already runs succeeds:
// the state asked for holds. Else the error of the failed call, the service's
// own exit code when it stopped (with its service-specific code for 1066),
// ERROR_CANCELLED when a stop ended the start, ERROR_PROCESS_ABORTED when its
// process ended, or ERROR_SERVICE_REQUEST_TIMEOUT. A service still stopping is
// waited for (as the stop wait does) and started again; one whose process has
// ended is started.
[[nodiscard]] StepResult StartOpenedService(SC_HANDLE hService);

// Stops the service of hService (stop and query status) and waits while it is
// SERVICE_STOP_PENDING, up to the stop wait's bound (service_waits.h), or the
// longer of dwWaitFloorMs and its wait hint. Succeeds when it ends stopped, also
// when it was not running or its process has ended; errors as above. A start
// under way is waited for first, then the service is stopped; a stop already
// under way, refused STOP or not, is waited for.
[[nodiscard]] StepResult StopOpenedService(SC_HANDLE hService, const char* pszName,
                                           DWORD dwWaitFloorMs = kStopWaitFloorMs);

// The same by name, on a connection of their own.
[[nodiscard]] StepResult StartServiceByName(const char* pszName);
[[nodiscard]] StepResult StopServiceByName(const char* pszName, DWORD dwWaitFloorMs = kStopWaitFloorMs);
