// The start-up bound of the tests' build of the service, linked in place of
// service/start_bound.cpp: a hung start-up is given up within seconds.
#include "run_bounds.h"

extern const DWORD g_dwCoreStartBoundMs = 3000;
