#pragma once
// The closure watcher: a thread that waits on the events the run holds (its own
// stop event, the close event and the exit-from-outer-module event) and ends as
// soon as one is signalled. Its end, which it signals as its last act, is the
// end of a run.
#include <windows.h>

// Thread routine for _beginthreadex; pvParam is the COrvoSvc. Always gives 0.
unsigned __stdcall WaitForServiceClosure(void* pvParam);
