#pragma once
// Starting and stopping a service by name, from a console, with the waits that
// follow the state change.
#include <windows.h>

#include "service_open.h"
#include "service_state.h"
#include "service_waits.h"

// Rights the verbs ask for: only what each uses.
constexpr DWORD kStartServiceAccess = SERVICE_START | SERVICE_QUERY_STATUS;
constexpr DWORD kStopServiceAccess = SERVICE_STOP | SERVICE_QUERY_STATUS;

// Starts the service and waits while it is SERVICE_START_PENDING and makes
// progress. Gives 1 when its last known state is SERVICE_RUNNING. pdwError, when
// given, receives 0 on success, else the error of the failed call, the
// service's own exit code when it stopped, or ERROR_SERVICE_REQUEST_TIMEOUT.
// A service that already runs gives 1 and 0 in pdwError: the state asked for
// holds. A service still starting is waited for;
// one still stopping is waited for (as the stop wait does) and started again.
// One whose process has ended is started. pdwServiceSpecific, when given,
// receives the service-specific code of a service that stopped with 1066.
[[nodiscard]] int StartServiceByName(const char* pszName, DWORD* pdwError = nullptr,
                                     DWORD* pdwServiceSpecific = nullptr);

// Stops the service and waits while it is SERVICE_STOP_PENDING, up to the stop
// wait's bound (service_waits.h). Gives 1 when its last known state is SERVICE_STOPPED. pdwError as above;
// a service that was not running gives 0 here and 0 in pdwError. A start under
// way is waited for first (as the start wait does), then the service is
// stopped; a stop already under way, refused STOP or not, is waited for. A
// service whose process has ended is stopped already: 0 in pdwError.
// pdwServiceSpecific as for StartServiceByName.
[[nodiscard]] int StopServiceByName(const char* pszName, DWORD* pdwError = nullptr,
                                    DWORD dwWaitFloorMs = kStopWaitFloorMs, DWORD* pdwServiceSpecific = nullptr);

// The SCM finds service names without regard to letter case. True when it
// holds a service whose name equals pszName but for letter case (another
// installation's: "2.0A" against "2.0a"), with that name in pszRegistered.
// False when there is none, or when the SCM cannot be asked.
[[nodiscard]] bool IsNameTakenInAnotherCase(const char* pszName, char* pszRegistered, size_t cbRegistered);
