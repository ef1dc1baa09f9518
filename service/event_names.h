#pragma once
// The service's named events: their base names, and the versioned name the
// naming library makes of each, the only name under which one is used.
#include <stddef.h>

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
