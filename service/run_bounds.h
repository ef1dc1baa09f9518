#pragma once
// How long the run waits for the core before it takes it for hung. Fixed values
// of the product (docs/OPERATING.md gives the reasons); the tests that wait for a bound
// link a second copy of run_bounds.cpp built with ORVO_SHORT_RUN_BOUNDS.
#include <windows.h>

// From the start of the run to a core that runs: options, loading the core and
// AgentServerCoreStartUp together.
extern const DWORD g_dwCoreStartBoundMs;
// AgentServerCoreCleanUp, from its call to its return.
extern const DWORD g_dwCoreCleanupBoundMs;
