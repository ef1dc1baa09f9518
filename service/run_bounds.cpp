#include "run_bounds.h"

#ifdef ORVO_SHORT_RUN_BOUNDS
// The tests' build: a hung core is given up within seconds.
extern const DWORD g_dwCoreStartBoundMs = 3000;
extern const DWORD g_dwCoreCleanupBoundMs = 3000;
#else
// One minute: twice the 30 s that Windows gives any service for its first
// report, and several times what a real core that connects to its data on
// start-up takes on a busy machine; the SCM's own start wait follows the
// checkpoints all that time, and a hang still ends within a minute.
extern const DWORD g_dwCoreStartBoundMs = 60000;
// 45 s: the clean-up only lets go of what the core holds. Shorter than the
// 60 s preshutdown timeout set at -install, so that at a shutdown the service
// still reports STOPPED itself before Windows gives up on it.
extern const DWORD g_dwCoreCleanupBoundMs = 45000;
#endif
