#pragma once
#include <stddef.h>
// Base names of the service's named events. Each is used only through the
// versioned name that the naming library makes of it.

// Exists while the service runs; never signalled.
constexpr char kIsRunningEventBase[] = "Global\\OrvoSrvcIsRunning";
// Signalled on a STOP, or by the run itself when the core cannot be started.
constexpr char kCloseEventBase[] = "OrvoSrvcCloseFromServicef";
// Signalled by a module outside the program to end the run.
constexpr char kExitEventBase[] = "OrvoSrvcExitFromOuterModuleEvent";

// Base names and versioned names of events are worked on in buffers of this size.
constexpr size_t kEventNameBytes = 500;

// The versioned name of the event whose base name is pszBase, in pszName: the
// base copied into a name buffer, versioned by the naming library, copied back.
// False, with pszName empty, when the library gives no name or it does not fit.
[[nodiscard]] bool VersionEventName(const char* pszBase, char* pszName, size_t cbName);
