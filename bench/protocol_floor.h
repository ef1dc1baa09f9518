#pragma once
// The protocol of the floor services: the status reports and debugger lines that
// the agent server host makes, in its order, one report at a time.
//
// Start: START_PENDING with a wait hint (a debugger line), START_PENDING again
// while a checkpoint ticker runs, RUNNING (a debugger line). Stop: the handler's
// STOP_PENDING (a debugger line) and its own report after it, STOP_PENDING again
// while a checkpoint ticker runs, STOPPED (a debugger line). Every other control
// gets the handler's report.
#include <windows.h>

namespace floorsvc {

// Work of a floor inside the protocol, both optional: startUp runs while the
// start is pending and gives the run's Windows error (0: it runs), cleanUp while
// the stop is pending.
struct FloorWork {
  DWORD (*startUp)() = nullptr;
  void (*cleanUp)() = nullptr;
};

// Connects to the dispatcher as service pszName and runs the protocol around the
// work. Gives the dispatcher's error, or 0.
[[nodiscard]] DWORD RunProtocolFloor(const char* pszName, const FloorWork& work);

}  // namespace floorsvc
