#include "run_bounds.h"

#ifdef ORVO_SHORT_RUN_BOUNDS
// The tests' build: a hung core is given up within seconds.
extern const DWORD g_dwCoreStartBoundMs = 3000;
extern const DWORD g_dwCoreCleanupBoundMs = 3000;
#else
// Two minutes: a real core that connects to its data or network on start-up may
// take tens of seconds on a slow or busy machine; four times that is still a
// hang an operator sees within one coffee, and the SCM's own start wait follows
// the checkpoints all that time.
extern const DWORD g_dwCoreStartBoundMs = 120000;
// 45 s: the clean-up only lets go of what the core holds. Shorter than the
// 60 s preshutdown timeout set at -install, so that at a shutdown the service
// still reports STOPPED itself before Windows gives up on it.
extern const DWORD g_dwCoreCleanupBoundMs = 45000;
#endif
