// The status engine's ordering rules, with a stand-in for SetServiceStatus:
// one report at a time with the newest record last, every state in order,
// STOPPED once from the thread that sets it, and a bound that fires as its
// phase ends handled by one side only.
#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "crash_report.h"
#include "lock_guards.h"
#include "poll.h"
#include "status_reporter.h"
#include "unique_handles.h"

namespace {

struct Sent {
  DWORD dwState;
  DWORD dwThread;
};

// What the stand-in SCM was sent. The first send can be held until released,
// to keep a report in flight.
class FakeScm {
 public:
  FakeScm() {
    InitializeCriticalSection(&m_cs);
    m_hEntered.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    m_hRelease.reset(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    s_pCurrent = this;
  }
  ~FakeScm() {
    s_pCurrent = nullptr;
    DeleteCriticalSection(&m_cs);
  }
  FakeScm(const FakeScm&) = delete;
  FakeScm& operator=(const FakeScm&) = delete;

  static BOOL WINAPI Send(SERVICE_STATUS_HANDLE /*hStatus*/, LPSERVICE_STATUS pStatus) {
    FakeScm& scm = *s_pCurrent;
    {
      CriticalSectionGuard lock(scm.m_cs);
      scm.m_sent.push_back({pStatus->dwCurrentState, GetCurrentThreadId()});
    }
    SetEvent(scm.m_hEntered.get());
    (void)WaitForSingleObject(scm.m_hRelease.get(), 30000);
    return TRUE;
  }
  void HoldSends() { ResetEvent(m_hRelease.get()); }
  void ReleaseSends() { SetEvent(m_hRelease.get()); }
  bool WaitEntered() { return WaitForSingleObject(m_hEntered.get(), 10000) == WAIT_OBJECT_0; }
  std::vector<Sent> SentSoFar() {
    CriticalSectionGuard lock(m_cs);
    return m_sent;
  }
  std::vector<DWORD> States() {
    std::vector<DWORD> states;
    for (const Sent& s : SentSoFar()) states.push_back(s.dwState);
    return states;
  }

 private:
  static FakeScm* s_pCurrent;
  CRITICAL_SECTION m_cs;
  std::vector<Sent> m_sent;
  UniqueHandle m_hEntered;
  UniqueHandle m_hRelease;
};
FakeScm* FakeScm::s_pCurrent = nullptr;

// The host's side: its record and handle, and what the engine called back.
class FakeHost : public StatusReporter::Events {
 public:
  FakeHost() {
    m_record = {};
    m_record.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    m_record.dwCurrentState = SERVICE_STOPPED;
    m_hBoundEntered.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  }
  void OnStateSet(SERVICE_STATUS_HANDLE /*hStatus*/, DWORD dwState) override { m_statesSet.push_back(dwState); }
  bool EndsRunAtBound(DWORD /*dwState*/, RunBoundEnd* /*pEnd*/) override { return false; }
  void OnProgressBound(DWORD dwState, const RunBoundEnd* /*pEnd*/) override {
    m_dwBoundState = dwState;
    SetEvent(m_hBoundEntered.get());
    Sleep(m_dwBoundWorkMs);
    InterlockedIncrement(&m_lBoundsDone);
  }

  SERVICE_STATUS m_record;
  SERVICE_STATUS_HANDLE m_hStatus = nullptr;
  std::vector<DWORD> m_statesSet;  // the caller's thread only
  UniqueHandle m_hBoundEntered;
  DWORD m_dwBoundWorkMs = 0;
  DWORD m_dwBoundState = 0;
  volatile LONG m_lBoundsDone = 0;
};

const std::vector<DWORD> kStartThenStop = {SERVICE_START_PENDING, SERVICE_STOP_PENDING};

// A report asked for while another is in flight is left to the sending
// thread, which sends the newest record once its call returns: the asker does
// not wait, and the SCM sees one report at a time, in order.
TEST(StatusReporter, AReportQueuedBehindOneInFlightGoesOutNextFromTheSender) {
  FakeScm scm;
  FakeHost host;
  StatusReporter reporter(host.m_record, host.m_hStatus, host, FakeScm::Send);
  reporter.EnterStartPending();
  scm.HoldSends();
  DWORD dwSender = 0;
  std::thread sender([&] {
    dwSender = GetCurrentThreadId();
    reporter.SetStatus(SERVICE_START_PENDING);
  });
  ASSERT_TRUE(scm.WaitEntered());
  // Both asked for while START_PENDING is in flight; only the newest goes out.
  reporter.SetStatus(SERVICE_STOP_PENDING);
  reporter.Report();
  EXPECT_EQ(scm.States(), std::vector<DWORD>{SERVICE_START_PENDING}) << "a second report went out beside the first";
  scm.ReleaseSends();
  sender.join();
  const std::vector<Sent> sent = scm.SentSoFar();
  EXPECT_EQ(scm.States(), kStartThenStop);
  for (const Sent& s : sent) EXPECT_EQ(s.dwThread, dwSender);
}

// STOPPED waits for the report in flight, goes out from the thread that set
// it, and only once; nothing is sent after it.
TEST(StatusReporter, StoppedGoesOutOnceAfterTheReportInFlight) {
  FakeScm scm;
  FakeHost host;
  StatusReporter reporter(host.m_record, host.m_hStatus, host, FakeScm::Send);
  reporter.EnterStartPending();
  scm.HoldSends();
  std::thread handler([&] { reporter.SetStatus(SERVICE_STOP_PENDING); });
  ASSERT_TRUE(scm.WaitEntered());
  volatile LONG lReleased = 0;
  std::thread releaser([&] {
    Sleep(200);
    InterlockedExchange(&lReleased, 1);
    scm.ReleaseSends();
  });
  reporter.SetStatus(SERVICE_STOPPED);
  EXPECT_EQ(lReleased, 1) << "STOPPED went out while STOP_PENDING was in flight";
  handler.join();
  releaser.join();
  reporter.SetStatus(SERVICE_STOPPED);
  reporter.SetStatus(SERVICE_STOP_PENDING);
  reporter.Report();
  const std::vector<Sent> sent = scm.SentSoFar();
  ASSERT_EQ(scm.States(), (std::vector<DWORD>{SERVICE_STOP_PENDING, SERVICE_STOPPED}));
  EXPECT_EQ(sent[1].dwThread, GetCurrentThreadId());
  EXPECT_EQ(host.m_record.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
}

// A first report sent beside the caller still goes out before the state after
// it: the SCM learns of every state, in order.
TEST(StatusReporter, AReportBesideGoesOutBeforeTheNextState) {
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    FakeScm scm;
    FakeHost host;
    StatusReporter reporter(host.m_record, host.m_hStatus, host, FakeScm::Send);
    reporter.EnterStartPending();
    ASSERT_TRUE(reporter.StartProgressThread());
    reporter.SetStatus(SERVICE_START_PENDING, true);
    reporter.SetStatus(SERVICE_RUNNING);
    ASSERT_TRUE(orvotest::PollUntil([&] { return scm.SentSoFar().size() >= 2; }));
    Sleep(50);
    EXPECT_EQ(scm.States(), (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING}));
    EXPECT_EQ(host.m_statesSet, (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_RUNNING}));
  }
}

// The bound fires while the work is ending: the work's EndProgress waits for
// the bound's handler, which runs once, on the checkpoint thread.
TEST(StatusReporter, ABoundThatFiresAsThePhaseEndsIsWaitedFor) {
  FakeScm scm;
  FakeHost host;
  host.m_dwBoundWorkMs = 300;
  StatusReporter reporter(host.m_record, host.m_hStatus, host, FakeScm::Send);
  reporter.EnterStartPending();
  reporter.BeginProgress(SERVICE_STOP_PENDING, 5000, 1000, 50);
  ASSERT_EQ(WaitForSingleObject(host.m_hBoundEntered.get(), 10000), WAIT_OBJECT_0);
  reporter.EndProgress();
  EXPECT_EQ(host.m_lBoundsDone, 1) << "EndProgress returned inside the bound's handler";
  EXPECT_EQ(host.m_dwBoundState, static_cast<DWORD>(SERVICE_STOP_PENDING));
  EXPECT_FALSE(reporter.SetProgressBound(SERVICE_STOP_PENDING, 100000)) << "the phase is over";
  Sleep(200);
  EXPECT_EQ(host.m_lBoundsDone, 1);
  EXPECT_EQ(scm.States(), std::vector<DWORD>{SERVICE_STOP_PENDING});
}

// The ids of this process's threads.
std::set<DWORD> ThreadIdsOfThisProcess() {
  std::set<DWORD> ids;
  UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot) return ids;
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Thread32First(snapshot.get(), &entry); more; more = Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ids.insert(entry.th32ThreadID);
  }
  return ids;
}

// The ender only waits, as the crash reporter does until a crash: the engine
// borrows the reporter's thread, made suspended before, rather than make one
// of its own, so its phases add the checkpoint thread alone. The last case
// here: the crash report stays installed in this process.
TEST(StatusReporter, ItsEnderIsTheCrashReportersThread) {
  InstallCrashReport("StatusReporterTest");
  FakeScm scm;
  FakeHost host;
  StatusReporter reporter(host.m_record, host.m_hStatus, host, FakeScm::Send);
  reporter.EnterStartPending();
  const std::set<DWORD> before = ThreadIdsOfThisProcess();
  ASSERT_FALSE(before.empty());
  // Its first phase waits until both threads run.
  reporter.BeginProgress(SERVICE_START_PENDING, 5000, 1000, 60000);
  std::vector<DWORD> added;
  for (DWORD id : ThreadIdsOfThisProcess()) {
    if (before.count(id) == 0) added.push_back(id);
  }
  EXPECT_EQ(added.size(), 1u) << "the checkpoint thread only";
  reporter.EndProgress();
  EXPECT_TRUE(reporter.CollectThreads()) << "both threads are out of the engine";
  EXPECT_EQ(scm.States(), std::vector<DWORD>{SERVICE_START_PENDING});
}

}  // namespace
