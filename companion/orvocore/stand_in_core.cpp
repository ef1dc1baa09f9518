#include "stand_in_core.h"

#include <process.h>
#include <stdio.h>

#include <utility>

#include "lock_guards.h"
#include "lumkit.h"
#include "trace_record.h"
#include "unique_handles.h"

namespace orvo::core {
namespace {

// The worker's time to report that it runs; far more than it ever needs.
constexpr DWORD kWorkerStartMs = 30000;

// Start-up and clean-up may come from different threads of the host.
SRWLOCK g_lock = SRWLOCK_INIT;
UniqueHandle g_stop;    // manual reset: set once to end the worker
UniqueHandle g_worker;  // valid while the core runs

struct WorkerStart {
  HANDLE running;
  WorkerStep step;
};

unsigned __stdcall Worker(void* context) {
  const WorkerStep step = static_cast<const WorkerStart*>(context)->step;
  SetEvent(static_cast<const WorkerStart*>(context)->running);
  if (step != nullptr) step(g_stop.get());
  WaitForSingleObject(g_stop.get(), INFINITE);
  return 0;
}

}  // namespace

void TraceStartUpCalled(const wchar_t* pwszText1, const wchar_t* pwszText2, const BYTE* pbBlock) {
  ORVO_TRACE(LOG_TRACE, kTraceModule, kStartUp, "%s", "Entry");
  ORVO_TRACE(LOG_TRACE, kTraceModule, kStartUp, "%s", "AgentServerCoreStartUp called");
  ORVO_TRACE(LOG_DETAIL, kTraceModule, kStartUp, "pwszText1 %s, pwszText2 %s, pbBlock %s", pwszText1 ? "set" : "null",
             pwszText2 ? "set" : "null", pbBlock ? "set" : "null");
}

ORVO_BOOL8 StartWorker(WorkerStep step) {
  // The failure is traced once the lock is let go.
  char failure[96] = {};
  {
    SrwExclusiveGuard lock(g_lock);
    if (g_worker) {
      _snprintf(failure, sizeof(failure) - 1, "%s", "The core is already running");
    } else {
      UniqueHandle running(CreateEventW(nullptr, TRUE, FALSE, nullptr));
      g_stop.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!running || !g_stop) {
        const DWORD error = GetLastError();
        g_stop.reset();
        _snprintf(failure, sizeof(failure) - 1, "CreateEventW failed (error %lu)", error);
      } else {
        WorkerStart start = {running.get(), step};
        UniqueHandle worker(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, Worker, &start, 0, nullptr)));
        if (!worker) {
          const DWORD error = GetLastError();
          g_stop.reset();
          _snprintf(failure, sizeof(failure) - 1, "_beginthreadex failed (error %lu)", error);
        } else {
          // Wait for the worker, or its end should it die first.
          const HANDLE waits[] = {running.get(), worker.get()};
          const DWORD wait = WaitForMultipleObjects(2, waits, FALSE, kWorkerStartMs);
          if (wait != WAIT_OBJECT_0) {
            const DWORD error = GetLastError();
            SetEvent(g_stop.get());
            WaitForSingleObject(worker.get(), INFINITE);
            g_stop.reset();
            _snprintf(failure, sizeof(failure) - 1, "The worker did not start (wait %lu, error %lu)", wait, error);
          } else {
            g_worker = std::move(worker);
            return 1;
          }
        }
      }
    }
  }
  ORVO_TRACE(LOG_ERROR, kTraceModule, kStartUp, "%s", failure);
  return 0;
}

bool StopWorker() {
  bool running = true;
  {
    SrwExclusiveGuard lock(g_lock);
    UniqueHandle worker = std::move(g_worker);
    if (worker) {
      SetEvent(g_stop.get());
      WaitForSingleObject(worker.get(), INFINITE);
      worker.reset();
      g_stop.reset();
    } else {
      running = false;
    }
  }
  if (!running) ORVO_TRACE(LOG_ERROR, kTraceModule, kCleanUp, "%s", "The core is not running");
  return running;
}

ORVO_BOOL8 StartUp(const wchar_t* pwszText1, const wchar_t* pwszText2, const BYTE* pbBlock) {
  TraceStartUpCalled(pwszText1, pwszText2, pbBlock);
  const ORVO_BOOL8 started = StartWorker(nullptr);
  ORVO_TRACE(LOG_TRACE, kTraceModule, kStartUp, "%s", "Exit");
  return started;
}

ORVO_BOOL8 CleanUp() {
  ORVO_TRACE(LOG_TRACE, kTraceModule, kCleanUp, "%s", "AgentServerCoreCleanUp called");
  return StopWorker() ? 1 : 0;
}

}  // namespace orvo::core
