// Idle figures: CPU time, threads and handles of the running service beside the
// bare service, and the round trip of a user control.
#include <windows.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "orvobench.h"

namespace bench {
namespace {

// Runs four services side by side and watches them from outside through process handles.
// IdleFigures starts each with StartAndOpen, takes a first look at all four, and stops the
// protocol and companion floors early, so that the idle windows and the controls run with only the
// product and the bare service. CPU time is the difference between successive looks. The looks are
// returned as well, since the footprint figures are computed from them.
struct Running {
  UniqueHandle process;
  DWORD pid = 0;
};

// The process id comes from the status that reported RUNNING, so the service must have got that
// far before its process can be opened.
Running StartAndOpen(const Scm& scm, const Target& t) {
  scm.Start(t.service.get(), t.name);
  const SERVICE_STATUS_PROCESS status = scm.WaitFor(t.service.get(), t.name, SERVICE_RUNNING, 5);
  Running r;
  r.pid = status.dwProcessId;
  // The query and read rights serve LookAt; SYNCHRONIZE is needed for the waits on the process at
  // the end of IdleFigures.
  r.process.reset(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE, FALSE, r.pid));
  if (!r.process) Fail("OpenProcess of " + Utf8(t.name), GetLastError());
  return r;
}

// Returns once the SCM reports STOPPED; the process itself may live a little longer.
void StopRunning(const Scm& scm, const Target& t) {
  SERVICE_STATUS status = {};
  if (!ControlService(t.service.get(), SERVICE_CONTROL_STOP, &status)) {
    Fail("ControlService STOP " + Utf8(t.name), GetLastError());
  }
  scm.WaitFor(t.service.get(), t.name, SERVICE_STOPPED, 5);
}

// Under Wine the per-process calls leave CPU time still and PrivateUsage and the
// handle count at 0; the system process list and PagefileUsage (the same counter
// as PrivateUsage on Windows) carry the real figures.
double CpuMs(const ProcessLook& l, bool wine) { return wine ? l.cpuMsSystemInfo : l.cpuMsGetProcessTimes; }
// A count of 0 is taken as no answer: 0 and 57 give 57, while 60 and 57 give 60.
double Handles(const ProcessLook& l) {
  return l.handlesGetProcessHandleCount != 0 ? l.handlesGetProcessHandleCount : l.handlesSystemInfo;
}

}  // namespace

IdleLooks IdleFigures(const Options& o, const Scm& scm, Targets& t, const CoreCost& core, Report& report) {
  Progress("idle cost of the running services");
  const bool wine = RunningUnderWine();
  Target& product = t.product;
  Target& bare = t.bare;
  Running p = StartAndOpen(scm, product);
  Running b = StartAndOpen(scm, bare);
  Running f = StartAndOpen(scm, t.protocol);
  Running c = StartAndOpen(scm, t.companion);
  Pause(2000);  // the core's start-up runs after RUNNING

  const ProcessLook p0 = LookAt(p.process.get(), p.pid);
  const ProcessLook b0 = LookAt(b.process.get(), b.pid);
  const ProcessLook f0 = LookAt(f.process.get(), f.pid);
  ProcessLook c0 = LookAt(c.process.get(), c.pid);
  // Counted outside the looks whose processor times are set against each other.
  c0.guardAllocations = GuardAllocations(c.process.get());
  StopRunning(scm, t.protocol);
  StopRunning(scm, t.companion);

  std::vector<double> cpuP, cpuB, cpuRawP;
  ProcessLook lastP = p0, lastB = b0;
  for (int i = 0; i < o.idleWindows; ++i) {
    Pause(o.idleWindowMs);
    const ProcessLook nowP = LookAt(p.process.get(), p.pid);
    const ProcessLook nowB = LookAt(b.process.get(), b.pid);
    cpuP.push_back(CpuMs(nowP, wine) - CpuMs(lastP, wine));
    cpuB.push_back(CpuMs(nowB, wine) - CpuMs(lastB, wine));
    cpuRawP.push_back(nowP.cpuMsGetProcessTimes - lastP.cpuMsGetProcessTimes);
    lastP = nowP;
    lastB = nowB;
  }

  // User controls 128, each side in turn; every one reaches the handler.
  std::vector<double> ctlP, ctlB;
  for (int i = 0; i < o.controls; ++i) {
    ThrowIfCancelled();
    SERVICE_STATUS status = {};
    double t0 = NowMs();
    if (!ControlService(product.service.get(), 128, &status)) Fail("ControlService 128", GetLastError());
    ctlP.push_back(NowMs() - t0);
    t0 = NowMs();
    ControlService(bare.service.get(), 128, &status);  // the bare handler's answer does not matter
    ctlB.push_back(NowMs() - t0);
  }
  Pause(500);
  const ProcessLook p1 = LookAt(p.process.get(), p.pid);

  char window[160];
  _snprintf(window, sizeof(window) - 1, "kernel+user over %lu s idle, %s", o.idleWindowMs / 1000,
            wine ? "Wine's process list (GetProcessTimes does not follow another process)" : "GetProcessTimes");
  window[sizeof(window) - 1] = '\0';
  report.Section("4. Idle cost of the running service process (the services running at once)");
  report.Add("idle.cpu.orvosrvc", "ms", cpuP, GoalKind::kEqual, 0, window);
  report.Add("idle.cpu.bare", "ms", cpuB);
  if (wine) report.Add("idle.cpu.orvosrvc GetProcessTimes", "ms", cpuRawP, GoalKind::kNone, 0, "as Wine gives it");
  report.Add("threads.orvosrvc", "count", {static_cast<double>(p0.threads)}, GoalKind::kNone, 0,
             "CreateToolhelp32Snapshot");
  report.Add("threads.bare", "count", {static_cast<double>(b0.threads)}, GoalKind::kNone, 0,
             "CreateToolhelp32Snapshot");
  report.Add("threads.protocol", "count", {static_cast<double>(f0.threads)}, GoalKind::kNone, 0,
             "CreateToolhelp32Snapshot");
  report.Add("threads.companion", "count", {static_cast<double>(c0.threads)}, GoalKind::kNone, 0,
             "CreateToolhelp32Snapshot");
  report.Add("threads.core stand-in", "count", {core.threads}, GoalKind::kNone, 0, "started in this process");
  const char* handleSource = p0.handlesGetProcessHandleCount != 0
                                 ? "GetProcessHandleCount"
                                 : "Wine's process list (GetProcessHandleCount gives 0)";
  report.Add("handles.orvosrvc before", "count", {Handles(p0)}, GoalKind::kNone, 0, handleSource);
  report.Add("handles.orvosrvc after controls", "count", {Handles(p1)}, GoalKind::kNone, 0,
             std::to_string(o.controls) + " controls 128");
  report.Add("handles.orvosrvc delta", "count", {Handles(p1) - Handles(p0)}, GoalKind::kEqual, 0);
  report.Add("handles.bare", "count", {Handles(b0)});
  report.Add("control128.orvosrvc", "ms", ctlP, GoalKind::kNone, 0, "ControlService round trip");
  report.Add("control128.bare", "ms", ctlB);
  report.Add("control128.ratio orvosrvc/bare", "x", Ratios(ctlP, ctlB));
  report.Add("cpu.orvosrvc during controls", "ms", {CpuMs(p1, wine) - CpuMs(lastP, wine)}, GoalKind::kNone, 0,
             "same counter as idle.cpu: it does move");

  ProcessLook footprint = p0;
  footprint.guardAllocations = GuardAllocations(p.process.get());

  StopRunning(scm, product);
  StopRunning(scm, bare);
  WaitForSingleObject(p.process.get(), 10000);
  WaitForSingleObject(b.process.get(), 10000);
  WaitForSingleObject(f.process.get(), 10000);
  WaitForSingleObject(c.process.get(), 10000);
  return IdleLooks{footprint, p1, b0, f0, c0};
}

}  // namespace bench
