// The product's start-up bound, a definition of its own so that the tests'
// build of the service links a short one instead (tests/service/short_start_bound.cpp).
#include "run_bounds.h"

// One minute: twice the 30 s that Windows gives any service for its first
// report, and several times what a real core that connects to its data on
// start-up takes on a busy machine; the SCM's own start wait follows the
// checkpoints all that time, and a hang still ends within a minute.
extern const DWORD g_dwCoreStartBoundMs = 60000;
