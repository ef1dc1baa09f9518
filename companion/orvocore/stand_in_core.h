#pragma once
// The stand-in core's run: one worker thread from start-up until clean-up, and
// the traces of its two calls. orvocore.cpp's exports are made of it, and so
// are the fixture cores built beside the tests (tests/fixtures).
#include <windows.h>

#include "companion_api.h"

namespace orvo::core {

constexpr char kTraceModule[] = "orvocore.dll";
constexpr char kStartUp[] = "AgentServerCoreStartUp";
constexpr char kCleanUp[] = "AgentServerCoreCleanUp";

// Runs on the worker once it runs, before it waits for the stop (which it is given).
using WorkerStep = void (*)(HANDLE stop);

// "Entry", "AgentServerCoreStartUp called" and which of the pointers are set.
void TraceStartUpCalled(const wchar_t* pwszText1, const wchar_t* pwszText2, const BYTE* pbBlock);

// Starts the worker (step may be null); nonzero once it runs. Traces its failure.
ORVO_BOOL8 StartWorker(WorkerStep step);

// Ends the worker and waits for it; false, traced, when the core is not running.
bool StopWorker();

// The stand-in core's two exports.
ORVO_BOOL8 StartUp(const wchar_t* pwszText1, const wchar_t* pwszText2, const BYTE* pbBlock);
ORVO_BOOL8 CleanUp();

}  // namespace orvo::core
