#pragma once
// The closure watcher: a thread that makes the close and exit-from-outer-module
// events and ends as soon as either is signalled. Its end is the end of a run.
#include <windows.h>

// Thread routine for _beginthreadex; pvParam is the COrvoSvc. Always gives 0.
unsigned __stdcall WaitForServiceClosure(void* pvParam);
