// The agent server service run by the real SCM: a normal run, its events, its
// controls, and every way a run can fail.
#include <windows.h>

#include <stdio.h>
#include <tlhelp32.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "poll.h"
#include "service_fixture.h"
#include "unique_handles.h"
#include "wine_side.h"

namespace servicetest {
namespace {

using orvotest::FindRecords;
using orvotest::HasRecord;
using orvotest::RecordsInOrder;
using orvotest::TextsInOrder;

bool EventExists(const std::string& name, DWORD* error = nullptr) {
  UniqueHandle event(OpenEventA(SYNCHRONIZE, FALSE, name.c_str()));
  if (error != nullptr) *error = event ? 0 : GetLastError();
  return event.valid();
}

// The core's arguments as the recording core wrote them: name=value lines.
std::vector<std::string> ReadArgs(const Installation& inst) {
  return orvotest::SplitLines(orvotest::ReadFileBytes(orvotest::JoinPath(inst.Dir(), L"core-args.txt")));
}

std::string StatusKey(const std::string& serviceName) {
  return "SYSTEM\\CurrentControlSet\\Services\\" + serviceName + "\\Status";
}

class ServiceRunTest : public ServiceTest {};

// Starts a service whose run fails at once. Wine's SCM: a service that reports
// STOPPED right after its first START_PENDING can make StartService give 1053,
// though the report came (about one start in thirty, never with 100 ms between
// the two); Windows returns at the first report. The run's own codes are for
// the caller to check either way.
::testing::AssertionResult StartARunThatFailsAtOnce(const std::wstring& name) {
  const DWORD startError = orvotest::StartServiceRetrying(name);
  if (startError == 0) return ::testing::AssertionSuccess();
  if (startError == ERROR_SERVICE_REQUEST_TIMEOUT && orvotest::RunningUnderWine()) {
    printf("Wine's StartService gave 1053 for a run that failed at once; its codes follow\n");
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "StartService gave " << startError;
}

// ---- A normal run --------------------------------------------------------

TEST_F(ServiceRunTest, NormalRunStartsTheCoreWithTheOptionsAndCleansUpOnStop) {
  std::string block(520, '0');
  block.replace(0, 6, "01a2ff");
  NewInstallation("run",
                  "[StartUp]\r\n"
                  "wszText2=second text\r\n"
                  "abBlock=" +
                      block +
                      "\r\n"
                      "wValue1=1\r\nwValue2=2\r\nwValue3=3\r\nwValue4=65535\r\n"
                      "dwValue1=11\r\ndwValue2=12\r\ndwValue3=13\r\ndwValue4=444444\r\ndwValue5=15\r\n"
                      "dwValue6=16\r\ndwValue7=17\r\ndwValue8=18\r\ndwValue9=19\r\ndwValue10=20\r\n"
                      "dwValue11=21\r\ndwValue12=22\r\ndwValue13=4294967295\r\n");
  ASSERT_TRUE(UseFixture(*inst_, L"core-scripted", L"orvocore.dll"));
  ASSERT_TRUE(inst_->WriteFile(L"fixture.ini", "[Core]\r\nRecordFile=core-args.txt\r\n"));
  InstallService();

  const std::string isRunning = inst_->EventName("Global\\OrvoSrvcIsRunning");
  EXPECT_FALSE(EventExists(isRunning));

  const orvotest::ProcessResult start = inst_->Run({L"-start"});
  EXPECT_EQ(start.exitCode, 0u) << start.err;
  EXPECT_EQ(start.out, "");
  const auto running = orvotest::QueryStatus(ServiceName());
  ASSERT_TRUE(running);
  EXPECT_EQ(running->dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_TRUE(EventExists(isRunning)) << "another process sees the is-running event";

  // The 19 arguments, in order: texts as null or pointer, the block, four
  // 16-bit values, then every 32-bit value but dwValue4.
  // One row a case, as the table reads.
  // clang-format off
  const std::vector<std::string> expected = {
      "pwszText1=null", "pwszText2=second text", "pbBlock=" + block,
      "wValue1=1", "wValue2=2", "wValue3=3", "wValue4=65535",
      "dwValue1=11", "dwValue2=12", "dwValue3=13", "dwValue5=15", "dwValue6=16", "dwValue7=17",
      "dwValue8=18", "dwValue9=19", "dwValue10=20", "dwValue11=21", "dwValue12=22", "dwValue13=4294967295"};
  // clang-format on
  EXPECT_EQ(ReadArgs(*inst_), expected);

  // The stop comes while the run waits for it.
  ASSERT_TRUE(WaitForRecord("COrvoSvc::Run", "Before Calling WaitForSingleObject"));
  const orvotest::ProcessResult stop = inst_->Run({L"-stop"});
  EXPECT_EQ(stop.exitCode, 0u) << stop.err;
  EXPECT_EQ(stop.out, "");
  SERVICE_STATUS_PROCESS stopped = {};
  ASSERT_TRUE(WaitStopped(&stopped));
  EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
  DWORD error = 0;
  EXPECT_FALSE(EventExists(isRunning, &error));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  const auto records = inst_->ReadLog();
  const DWORD pid = ServicePid(records);
  ASSERT_NE(pid, 0u);
  EXPECT_TRUE(RecordsInOrder(records,
                             {{"COrvoSvc::OnInit", "Entry"},
                              {"COrvoSvc::OnInit", "Exit"},
                              {"COrvoSvc::Run", "Entry"},
                              {"COrvoSvc::Run", "Before calling GetAgentServerStartUpOptions"},
                              {"COrvoSvc::Run", "After calling GetAgentServerStartUpOptions"},
                              {"LoadOrvocoreDll", "Entry"},
                              {"LoadOrvocoreDll", "wszFilePath: " + orvotest::ToUtf8(inst_->Dir()) + "\\orvocore.dll"},
                              {"LoadOrvocoreDll", "Exit."},
                              {"COrvoSvc::Run", "Before calling AgentServerCoreStartUp"},
                              {"AgentServerCoreStartUp", "AgentServerCoreStartUp called"},
                              {"COrvoSvc::Run", "After calling AgentServerCoreStartUp"},
                              {"COrvoSvc::Run", "Before Calling WaitForSingleObject"},
                              {"COrvoSvc::OnStop", "Entry"},
                              {"WaitForServiceClosure", "Close Event Signalled"},
                              {"WaitForServiceClosure", "Exit"},
                              {"COrvoSvc::Run", "After Calling WaitForSingleObject"},
                              {"COrvoSvc::Run", "Before calling AgentServerCoreCleanUp"},
                              {"AgentServerCoreCleanUp", "AgentServerCoreCleanUp called"},
                              {"COrvoSvc::Run", "After calling AgentServerCoreCleanUp"},
                              {"COrvoSvc::Run", "Before calling FreeSecurityAttributeForEveryone"},
                              {"COrvoSvc::Run", "After calling FreeSecurityAttributeForEveryone"},
                              {"COrvoSvc::Run", "Exit"},
                              {"main", "Exit"},
                              {"COrvoSvc::~COrvoSvc", "Exit"},
                              {"CNTService::~CNTService", "Exit"}},
                             pid));
  EXPECT_EQ(CountRecords(records, "AgentServerCoreCleanUp", "AgentServerCoreCleanUp called"), 1u);
  // The one wide record is at the detail level.
  const auto wide = FindRecords(records, "LoadOrvocoreDll", "", pid);
  ASSERT_GE(wide.size(), 2u);
  EXPECT_EQ(wide[1].level, "DETAIL");
  // The service start passes no verb: that is traced as an error every time.
  const auto noVerb = FindRecords(records, "main", "asServiceObj.ParseStandardArgs Failed", pid);
  ASSERT_EQ(noVerb.size(), 1u);
  EXPECT_EQ(noVerb[0].level, "ERROR");

  const orvotest::ProcessResult uninstall = inst_->Run({L"-uninstall"});
  EXPECT_EQ(uninstall.exitCode, 0u);
  EXPECT_EQ(uninstall.out, "");
}

// Empty texts reach the core as null pointers; a set text as itself.
struct TextsCase {
  const char* label;
  const char* settings;
  const char* text1;
  const char* text2;
};

// One row a case, as the table reads.
// clang-format off
const TextsCase kTextsCases[] = {
    {"no texts", "", "pwszText1=null", "pwszText2=null"},
    {"second only", "[StartUp]\r\nwszText2=only the second\r\n", "pwszText1=null", "pwszText2=only the second"},
    {"both", "[StartUp]\r\nwszText1=C:\\agent\\data\r\nwszText2=x\r\n", "pwszText1=C:\\agent\\data",
     "pwszText2=x"},
};
// clang-format on

class ServiceTextsTest : public ServiceTest, public ::testing::WithParamInterface<TextsCase> {};

INSTANTIATE_TEST_SUITE_P(Texts, ServiceTextsTest, ::testing::ValuesIn(kTextsCases), orvotest::NameByLabel());

TEST_P(ServiceTextsTest, TextsReachTheCoreAsNullOrPointer) {
  const TextsCase& c = GetParam();
  NewInstallation("texts", c.settings);
  ASSERT_TRUE(UseFixture(*inst_, L"core-scripted", L"orvocore.dll"));
  ASSERT_TRUE(inst_->WriteFile(L"fixture.ini", "[Core]\r\nRecordFile=core-args.txt\r\n"));
  InstallService();
  ASSERT_EQ(StartAndSettle(), static_cast<DWORD>(SERVICE_RUNNING));
  ASSERT_TRUE(WaitForRecord("COrvoSvc::Run", "After calling AgentServerCoreStartUp"));
  const auto args = ReadArgs(*inst_);
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[0], c.text1);
  EXPECT_EQ(args[1], c.text2);
  ASSERT_TRUE(StopAndWait());
}

// ---- The exit-from-outer-module event ------------------------------------

// Threads of the process pid, -1 when they cannot be counted.
int ThreadsOf(DWORD pid) {
  UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot) return -1;
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof(entry);
  int count = 0;
  for (BOOL more = Thread32First(snapshot.get(), &entry); more; more = Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID == pid) ++count;
  }
  return count;
}

// Once the work after RUNNING is over, the host keeps five threads of its own:
// main (the dispatcher and the handler), service-main, the checkpoint thread
// (which is also the crash report's ender), the crash reporter (which is also
// the status engine's ender) and the closure watcher; beside them the core
// stand-in's one and the one Wine gives every service process. A second
// thread that only waits shows here.
TEST_F(ServiceRunTest, TheRunningServiceKeepsOneThreadThatOnlyWaits) {
  if (!orvotest::RunningUnderWine()) {
    GTEST_SKIP() << "Windows gives a process loader and thread-pool threads of its own, which come and go";
  }
  constexpr int kHostThreads = 5;
  constexpr int kCoreStandInThreads = 1;
  constexpr int kWineServiceThreads = 1;
  constexpr int kExpected = kHostThreads + kCoreStandInThreads + kWineServiceThreads;
  NewInstallation("threads");
  InstallService();
  ASSERT_EQ(StartAndSettle(), static_cast<DWORD>(SERVICE_RUNNING));
  const auto running = orvotest::QueryStatus(ServiceName());
  ASSERT_TRUE(running);
  // The work after RUNNING runs on a thread of its own, which ends with it.
  ASSERT_TRUE(WaitForRecord("AfterRunningWork", "Exit"));
  int threads = -1;
  // The work's own thread ends a moment after its last record.
  const bool settled = orvotest::PollUntil([&] {
    threads = ThreadsOf(running->dwProcessId);
    return threads == kExpected;
  });
  EXPECT_TRUE(settled) << threads << " threads, not " << kExpected;
  EXPECT_TRUE(StopAndWait());
}

TEST_F(ServiceRunTest, ExitEventFromAnotherProcessStopsTheService) {
  NewInstallation("exit");
  InstallService();
  ASSERT_EQ(StartAndSettle(), static_cast<DWORD>(SERVICE_RUNNING));

  // As a peer would: by the versioned name, with all access.
  const std::string name = inst_->EventName("OrvoSrvcExitFromOuterModuleEvent");
  UniqueHandle exitEvent;
  DWORD openError = 0;
  // OnInit makes it before RUNNING; the run holds it until its end.
  orvotest::PollUntil(
      [&] {
        exitEvent.reset(OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str()));
        openError = exitEvent ? 0 : GetLastError();
        return exitEvent.valid();
      },
      kStateWaitMs, 10);
  ASSERT_TRUE(exitEvent) << openError;
  ASSERT_TRUE(SetEvent(exitEvent.get()));

  SERVICE_STATUS_PROCESS stopped = {};
  ASSERT_TRUE(WaitStopped(&stopped));
  EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
  const auto records = inst_->ReadLog();
  EXPECT_TRUE(HasRecord(records, "WaitForServiceClosure", "Exit Event Signalled"));
  EXPECT_FALSE(HasRecord(records, "COrvoSvc::OnStop", "Entry")) << "no STOP control was sent";
  EXPECT_TRUE(TextsInOrder(records, "COrvoSvc::Run",
                           {"After Calling WaitForSingleObject", "Before calling AgentServerCoreCleanUp",
                            "After calling AgentServerCoreCleanUp", "Exit"}));
  EXPECT_EQ(CountRecords(records, "AgentServerCoreCleanUp", "AgentServerCoreCleanUp called"), 1u);
}

// ---- User controls -------------------------------------------------------

TEST_F(ServiceRunTest, UserControl128WritesTheStatusValueAndOthersWriteNothing) {
  NewInstallation("ctl");
  InstallService();
  ASSERT_EQ(StartAndSettle(), static_cast<DWORD>(SERVICE_RUNNING));
  const std::wstring key = W(StatusKey(inst_->ServiceName()));

  ASSERT_EQ(orvotest::SendControl(ServiceName(), 129), 0u);
  ASSERT_EQ(orvotest::SendControl(ServiceName(), 200), 0u);
  EXPECT_FALSE(orvotest::RegKeyExists(HKEY_LOCAL_MACHINE, key));

  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(orvotest::SendControl(ServiceName(), 128), 0u);
    const auto value = orvotest::ReadRegDword(HKEY_LOCAL_MACHINE, key, L"Current");
    ASSERT_TRUE(value) << "after control 128 #" << i;
    EXPECT_EQ(*value, 0u);
  }
  const auto status = orvotest::QueryStatus(ServiceName());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING)) << "controls change no state";

  ASSERT_TRUE(StopAndWait());
  const auto records = inst_->ReadLog();
  EXPECT_EQ(CountRecords(records, "COrvoSvc::OnUserControl", "case Default"), 2u);
  EXPECT_EQ(CountRecords(records, "COrvoSvc::SaveStatus", "Exit"), 2u);
  EXPECT_TRUE(TextsInOrder(records, "COrvoSvc::SaveStatus",
                           {"Entry", "Before calling RegCreateKeyEx", "Before aclling RegSetValueEx", "Exit"}));
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
}

// ---- Failed runs ---------------------------------------------------------

struct FailureRow {
  const char* label;
  const wchar_t* fixtureFolder;  // a fixture DLL to put in, or null
  const wchar_t* fixtureDll;
  std::string fixtureIni;  // fixture.ini beside it
  std::string settings;    // more of orvosrvc.ini
  bool removeCore;
  std::vector<Step> records;  // in this order, in the service process
  bool watcherSignalled;      // the watcher saw "Close Event Signalled"
  bool coreStarted;
  bool coreCleanedUp;
  DWORD win32ExitCode;
  DWORD specificExitCode;
  bool needsStop;  // the run goes on until a STOP
};

std::string LongText(size_t n) { return std::string(n, 'x'); }

std::vector<FailureRow> FailureRows() {
  // One row a case, as the table reads.
  // clang-format off
  return {
      {"no versioned is-running name", L"pradel-scripted", L"pradel.dll", "[Pradel]\r\nFail=Global\\OrvoSrvcIsRunning\r\n",
       "", false,
       {{"COrvoSvc::Run", "Entry"}, {"COrvoSvc::Run", "GetEventNameByVersion Failed"}},
       false, false, false, ERROR_SERVICE_SPECIFIC_ERROR, 2, false},
      {"no start-up options", nullptr, nullptr, "", "[StartUp]\r\nwszText1=" + LongText(260) + "\r\n", false,
       {{"COrvoSvc::Run", "Before calling GetAgentServerStartUpOptions"},
        {"COrvoSvc::Run", "GetAgentServerStartUpOptions Failed"},
        {"WaitForServiceClosure", "Close Event Signalled"}},
       true, false, false, ERROR_SERVICE_SPECIFIC_ERROR, 5, false},
      {"core library missing", nullptr, nullptr, "", "", true,
       {{"LoadOrvocoreDll", "Load Library Fail... with error (126)"},
        {"COrvoSvc::Run", "LoadOrvocoreDll Failed."},
        {"WaitForServiceClosure", "Close Event Signalled"}},
       true, false, false, ERROR_MOD_NOT_FOUND, 0, false},
      {"no root directory", nullptr, nullptr, "", "[Paths]\r\nRootDir=C:\\" + LongText(300) + "\r\n", false,
       {{"LoadOrvocoreDll", "GetAdmnConRootDir Fail..."}, {"COrvoSvc::Run", "LoadOrvocoreDll Failed."}},
       true, false, false, ERROR_SERVICE_SPECIFIC_ERROR, 6, false},
      // Refused, never glued to the last folder's name.
      {"root directory without its separator", L"orvomisc-scripted", L"orvomisc.dll",
       "[Misc]\r\nRootDirNoSeparator=1\r\n", "", false,
       {{"LoadOrvocoreDll", "Entry"}, {"COrvoSvc::Run", "LoadOrvocoreDll Failed."}},
       true, false, false, ERROR_SERVICE_SPECIFIC_ERROR, 15, false},
      {"no start-up export", L"core-no-startup", L"orvocore.dll", "", "", false,
       {{"LoadOrvocoreDll", "Exit."}, {"COrvoSvc::Run", "NULL == pfnAsCoreStartup."},
        {"WaitForServiceClosure", "Close Event Signalled"}},
       true, false, false, ERROR_PROC_NOT_FOUND, 0, false},
      {"no clean-up export", L"core-no-cleanup", L"orvocore.dll", "", "", false,
       {{"LoadOrvocoreDll", "Exit."}, {"COrvoSvc::Run", "NULL == pfnAsCoreCleanup."},
        {"WaitForServiceClosure", "Close Event Signalled"}},
       true, false, false, ERROR_PROC_NOT_FOUND, 0, false},
      {"start-up gives 0", L"core-scripted", L"orvocore.dll", "[Core]\r\nStartUpResult=0\r\n", "", false,
       {{"COrvoSvc::Run", "Before calling AgentServerCoreStartUp"},
        {"AgentServerCoreStartUp", "AgentServerCoreStartUp called"},
        {"COrvoSvc::Run", "AgentServerCoreStartUp Failed"},
        {"WaitForServiceClosure", "Close Event Signalled"}},
       true, true, false, ERROR_SERVICE_SPECIFIC_ERROR, 9, false},
      // The watcher's events are made before the service can be seen to run:
      // without them the start fails, and no core is started.
      {"no close-event name", L"pradel-scripted", L"pradel.dll",
       "[Pradel]\r\nFail=OrvoSrvcCloseFromServicef\r\n", "", false,
       {{"COrvoSvc::OnInit", "Entry"}, {"COrvoSvc::OnInit", "GetEventNameByVersion Failed"}},
       false, false, false, ERROR_SERVICE_SPECIFIC_ERROR, 10, false},
      {"no exit-event name", L"pradel-scripted", L"pradel.dll",
       "[Pradel]\r\nFail=OrvoSrvcExitFromOuterModuleEvent\r\n", "", false,
       {{"COrvoSvc::OnInit", "Entry"}, {"COrvoSvc::OnInit", "GetEventNameByVersion Failed"}},
       false, false, false, ERROR_SERVICE_SPECIFIC_ERROR, 10, false},
      // A clean-up that fails ends a run that was asked to end: a warning
      // event (code 11), and exit code 0, so that no recovery restarts it.
      {"clean-up gives 0", L"core-scripted", L"orvocore.dll", "[Core]\r\nCleanUpResult=0\r\n", "", false,
       {{"COrvoSvc::Run", "Before calling AgentServerCoreCleanUp"},
        {"COrvoSvc::Run", "AgentServerCoreCleanUp Failed"},
        {"ReportRunWarning", "Entry"},
        {"ReportServiceEvent", "Event 11 written"},
        {"COrvoSvc::Run", "After calling AgentServerCoreCleanUp"},
        {"COrvoSvc::Run", "Exit"}},
       true, true, true, 0, 0, true},
  };
  // clang-format on
}

class ServiceFailedRunTest : public ServiceTest, public ::testing::WithParamInterface<FailureRow> {};

INSTANTIATE_TEST_SUITE_P(EveryFailedRun, ServiceFailedRunTest, ::testing::ValuesIn(FailureRows()),
                         orvotest::NameByLabel());

TEST_P(ServiceFailedRunTest, StopsWithItsRecordsAndExitCode) {
  const FailureRow& row = GetParam();
  NewInstallation("fail", row.settings);
  if (row.fixtureFolder != nullptr) {
    ASSERT_TRUE(UseFixture(*inst_, row.fixtureFolder, row.fixtureDll));
  }
  if (!row.fixtureIni.empty()) {
    ASSERT_TRUE(inst_->WriteFile(L"fixture.ini", row.fixtureIni));
  }
  if (row.removeCore) {
    ASSERT_TRUE(DeleteFileW(orvotest::JoinPath(inst_->Dir(), L"orvocore.dll").c_str()));
  }
  InstallService();
  if (row.needsStop) {
    ASSERT_EQ(orvotest::StartServiceRetrying(ServiceName()), 0u);
  } else {
    ASSERT_TRUE(StartARunThatFailsAtOnce(ServiceName()));
  }
  if (row.needsStop) {
    ASSERT_TRUE(StopAndWait());
  }
  SERVICE_STATUS_PROCESS stopped = {};
  ASSERT_TRUE(WaitStopped(&stopped));
  EXPECT_EQ(stopped.dwWin32ExitCode, row.win32ExitCode);
  if (row.win32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR) {
    EXPECT_EQ(stopped.dwServiceSpecificExitCode, row.specificExitCode);
  }

  // STOPPED is reported before the process has ended: wait for its last record.
  auto records = inst_->ReadLog();
  const DWORD pid = ServicePid(records);
  ASSERT_NE(pid, 0u);
  orvotest::PollUntil(
      [&] {
        records = inst_->ReadLog();
        return HasRecord(records, "CNTService::~CNTService", "Exit", pid);
      },
      kStateWaitMs);
  EXPECT_TRUE(RecordsInOrder(records, row.records, pid));
  EXPECT_EQ(HasRecord(records, "WaitForServiceClosure", "Close Event Signalled", pid), row.watcherSignalled);
  EXPECT_EQ(HasRecord(records, "AgentServerCoreStartUp", "AgentServerCoreStartUp called", pid), row.coreStarted);
  EXPECT_EQ(HasRecord(records, "AgentServerCoreCleanUp", "AgentServerCoreCleanUp called", pid), row.coreCleanedUp);
  // Every run that began releases its attributes, however it ended.
  EXPECT_EQ(HasRecord(records, "COrvoSvc::Run", "After calling FreeSecurityAttributeForEveryone", pid),
            HasRecord(records, "COrvoSvc::Run", "Entry", pid));
  EXPECT_TRUE(HasRecord(records, "CNTService::~CNTService", "Exit", pid)) << "the process ends";
}

// The is-running name taken by an object of another type: the event cannot be made.
TEST_F(ServiceRunTest, IsRunningEventNotCreatedStopsWithTheWindowsError) {
  NewInstallation("clash");
  UniqueHandle squatter(CreateMutexA(nullptr, FALSE, inst_->EventName("Global\\OrvoSrvcIsRunning").c_str()));
  ASSERT_TRUE(squatter);
  InstallService();
  ASSERT_TRUE(StartARunThatFailsAtOnce(ServiceName()));
  SERVICE_STATUS_PROCESS stopped = {};
  ASSERT_TRUE(WaitStopped(&stopped));
  EXPECT_EQ(stopped.dwWin32ExitCode, static_cast<DWORD>(ERROR_INVALID_HANDLE));
  const auto records = inst_->ReadLog();
  EXPECT_TRUE(HasRecord(records, "COrvoSvc::Run", "CreateEvent Failed for Is_Service_Running Event : 6"));
  EXPECT_FALSE(HasRecord(records, "WaitForServiceClosure", "Entry")) << "no watcher is started";
}

// ---- Other processes and the run's events ---------------------------------

// A local process denies everyone the close event (Everyone may rewrite its
// DACL): STOP still ends the run. While that process keeps the event open,
// the next start cannot hold it and fails with its own code.
TEST_F(ServiceRunTest, StopGetsThroughACloseEventDeniedToEveryone) {
  NewInstallation("deny");
  InstallService();
  const orvotest::ProcessResult start = inst_->Run({L"-start"});
  ASSERT_EQ(start.exitCode, 0u) << start.err;

  const std::string name = inst_->EventName("OrvoSrvcCloseFromServicef");
  UniqueHandle hostile(OpenEventA(WRITE_DAC | SYNCHRONIZE, FALSE, name.c_str()));
  ASSERT_TRUE(hostile) << GetLastError();
  ASSERT_EQ(orvotest::DenyEveryone(hostile.get()), 0u);

  const orvotest::ProcessResult stop = inst_->Run({L"-stop"});
  EXPECT_EQ(stop.exitCode, 0u) << stop.err;
  SERVICE_STATUS_PROCESS stopped = {};
  ASSERT_TRUE(WaitStopped(&stopped));
  EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
  EXPECT_TRUE(HasRecord(inst_->ReadLog(), "WaitForServiceClosure", "Close Event Signalled"));

  const orvotest::ProcessResult again = inst_->Run({L"-start"});
  EXPECT_EQ(again.exitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR)) << again.err;
  ASSERT_TRUE(WaitStopped(&stopped));
  EXPECT_EQ(stopped.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(stopped.dwServiceSpecificExitCode, 10u);
  EXPECT_TRUE(HasRecord(inst_->ReadLog(), "COrvoSvc::OnInit", "CreateEvent Failed for " + name + " (5):"));
}

// A process that keeps the close or exit event open across a stop keeps it
// signalled: the next run must still start with both events clear.
enum class KeptSignal {
  kEndsTheRun,        // the test signals it, and that ends the run
  kByStop,            // -stop ends the run
  kDuringTheCleanUp,  // a STOP ends the run; the test signals it while the core cleans up
};

struct KeptEventCase {
  const char* label;
  const char* base;
  KeptSignal signal;
};

// One row a case, as the table reads.
// clang-format off
const KeptEventCase kKeptEventCases[] = {
    {"exit event", "OrvoSrvcExitFromOuterModuleEvent", KeptSignal::kEndsTheRun},
    {"close event", "OrvoSrvcCloseFromServicef", KeptSignal::kByStop},
    {"exit event during the clean-up", "OrvoSrvcExitFromOuterModuleEvent", KeptSignal::kDuringTheCleanUp},
    {"close event during the clean-up", "OrvoSrvcCloseFromServicef", KeptSignal::kDuringTheCleanUp},
};
// clang-format on

class ServiceKeptEventTest : public ServiceTest, public ::testing::WithParamInterface<KeptEventCase> {};

INSTANTIATE_TEST_SUITE_P(Events, ServiceKeptEventTest, ::testing::ValuesIn(kKeptEventCases), orvotest::NameByLabel());

TEST_P(ServiceKeptEventTest, KeptSignalledAcrossAStopDoesNotEndTheNextRun) {
  const KeptEventCase& c = GetParam();
  NewInstallation("stale");
  if (c.signal == KeptSignal::kDuringTheCleanUp) {
    ASSERT_TRUE(UseFixture(*inst_, L"core-scripted", L"orvocore.dll"));
    ASSERT_TRUE(inst_->WriteFile(L"fixture.ini", "[Core]\r\nCleanUpDelayMs=2000\r\n"));
  }
  InstallService();
  ASSERT_EQ(inst_->Run({L"-start"}).exitCode, 0u);
  UniqueHandle kept(orvotest::OpenEventAllAccess(inst_->EventName(c.base)));
  ASSERT_TRUE(kept) << GetLastError();
  switch (c.signal) {
    case KeptSignal::kEndsTheRun:
      ASSERT_TRUE(SetEvent(kept.get()));
      break;
    case KeptSignal::kByStop:
      ASSERT_EQ(inst_->Run({L"-stop"}).exitCode, 0u);
      break;
    case KeptSignal::kDuringTheCleanUp:
      ASSERT_EQ(orvotest::SendControl(ServiceName(), SERVICE_CONTROL_STOP), 0u);
      ASSERT_TRUE(WaitForRecord("AgentServerCoreCleanUp", "AgentServerCoreCleanUp called"));
      ASSERT_TRUE(SetEvent(kept.get()));
      break;
  }
  ASSERT_TRUE(WaitStopped());
  ASSERT_TRUE(WaitForRecordCount("COrvoSvc::Run", "Exit", 1));
  EXPECT_FALSE(orvotest::IsSignalled(kept.get())) << "the run that ended cleared it";

  const orvotest::ProcessResult start = inst_->Run({L"-start"});
  EXPECT_EQ(start.exitCode, 0u) << start.err;
  EXPECT_TRUE(WaitUntilTheRunWaits(2)) << "the second run goes on";
  EXPECT_FALSE(orvotest::IsSignalled(kept.get()));

  const orvotest::ProcessResult stop = inst_->Run({L"-stop"});
  EXPECT_EQ(stop.exitCode, 0u) << stop.err;
  ASSERT_TRUE(WaitStopped());
}

// The watcher's events cannot be held: the name taken by another kind of
// object. The start fails with code 10 and starts no core.
class ServiceSquattedEventTest : public ServiceTest, public ::testing::WithParamInterface<const char*> {};

INSTANTIATE_TEST_SUITE_P(Events, ServiceSquattedEventTest,
                         ::testing::Values("OrvoSrvcExitFromOuterModuleEvent", "OrvoSrvcCloseFromServicef"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return orvotest::TestNameOf(info.param);
                         });

TEST_P(ServiceSquattedEventTest, NameTakenByAMutexFailsTheStart) {
  const char* base = GetParam();
  NewInstallation("squat");
  const std::string name = inst_->EventName(base);
  UniqueHandle squatter(CreateMutexA(nullptr, FALSE, name.c_str()));
  ASSERT_TRUE(squatter);
  InstallService();
  const orvotest::ProcessResult start = inst_->Run({L"-start"});
  EXPECT_EQ(start.exitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR)) << start.err;
  SERVICE_STATUS_PROCESS stopped = {};
  ASSERT_TRUE(WaitStopped(&stopped));
  EXPECT_EQ(stopped.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(stopped.dwServiceSpecificExitCode, 10u);
  const auto records = inst_->ReadLog();
  EXPECT_TRUE(HasRecord(records, "COrvoSvc::OnInit", "CreateEvent Failed for " + name + " (6):"));
  EXPECT_FALSE(HasRecord(records, "AgentServerCoreStartUp", "AgentServerCoreStartUp called"));
}

// ---- The core's timing ---------------------------------------------------

// -start answers only once the core has started, or failed to.
struct StartAnswerCase {
  const char* label;
  const char* fixtureIni;  // for the scripted core; null: no core at all
  DWORD exitCode;          // of -start, and the run's dwWin32ExitCode when it stopped
  DWORD specific;
  DWORD minMs;  // -start took at least this long
};

// One row a case, as the table reads.
// clang-format off
const StartAnswerCase kStartAnswerCases[] = {
    {"slow start-up", "[Core]\r\nStartUpDelayMs=5000\r\n", 0, 0, 4500},
    {"start-up gives 0", "[Core]\r\nStartUpDelayMs=2000\r\nStartUpResult=0\r\n", ERROR_SERVICE_SPECIFIC_ERROR, 9,
     1500},
    {"no core", nullptr, ERROR_MOD_NOT_FOUND, 0, 0},
};
// clang-format on

class ServiceStartAnswerTest : public ServiceTest, public ::testing::WithParamInterface<StartAnswerCase> {};

INSTANTIATE_TEST_SUITE_P(Core, ServiceStartAnswerTest, ::testing::ValuesIn(kStartAnswerCases), orvotest::NameByLabel());

TEST_P(ServiceStartAnswerTest, StartAnswersOnceTheCoreHasStartedOrFailed) {
  const StartAnswerCase& c = GetParam();
  NewInstallation("truth");
  if (c.fixtureIni != nullptr) {
    ASSERT_TRUE(UseFixture(*inst_, L"core-scripted", L"orvocore.dll"));
    ASSERT_TRUE(inst_->WriteFile(L"fixture.ini", c.fixtureIni));
  } else {
    ASSERT_TRUE(DeleteFileW(orvotest::JoinPath(inst_->Dir(), L"orvocore.dll").c_str()));
  }
  InstallService();
  orvotest::StatusSampler sampler(ServiceName());
  const DWORD begin = GetTickCount();
  const orvotest::ProcessResult start = inst_->Run({L"-start"});
  const DWORD took = GetTickCount() - begin;
  const auto status = orvotest::QueryStatus(ServiceName());
  sampler.Stop();
  EXPECT_EQ(start.exitCode, c.exitCode) << start.err;
  EXPECT_GE(took, c.minMs);
  ASSERT_TRUE(status);
  if (c.exitCode == 0) {
    EXPECT_EQ(status->dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_TRUE(HasRecord(inst_->ReadLog(), "COrvoSvc::Run", "After calling AgentServerCoreStartUp"));
    // While the core started, START_PENDING told the waiters to go on waiting.
    const auto pending = sampler.In(SERVICE_START_PENDING);
    EXPECT_GT(pending.count, 0u);
    EXPECT_GT(pending.minWaitHintOfProgress, 0u);
    EXPECT_GE(pending.distinctCheckPoints, 3u);
    EXPECT_TRUE(pending.checkPointsForward);
    ASSERT_TRUE(StopAndWait());
  } else {
    SERVICE_STATUS_PROCESS stopped = {};
    ASSERT_TRUE(WaitStopped(&stopped));
    EXPECT_EQ(stopped.dwWin32ExitCode, c.exitCode);
    if (c.specific != 0) {
      EXPECT_EQ(stopped.dwServiceSpecificExitCode, c.specific);
    }
    EXPECT_EQ(sampler.In(SERVICE_RUNNING).count, 0u) << "never seen running";
    EXPECT_NE(start.err.find(std::to_string(c.exitCode)), std::string::npos) << start.err;
  }
}

// A STOP control while the core starts (this SCM delivers it; Windows refuses
// controls while START_PENDING, and -stop then waits): it is kept, the service
// is never seen running, and the core that started is cleaned up once.
TEST_F(ServiceRunTest, StopDuringTheCoreStartUpIsKept) {
  NewInstallation("stopinstart");
  ASSERT_TRUE(UseFixture(*inst_, L"core-scripted", L"orvocore.dll"));
  ASSERT_TRUE(inst_->WriteFile(L"fixture.ini", "[Core]\r\nStartUpDelayMs=2000\r\n"));
  InstallService();
  orvotest::StatusSampler sampler(ServiceName(), 20);
  ASSERT_EQ(orvotest::StartServiceRetrying(ServiceName()), 0u);
  ASSERT_TRUE(WaitForRecord("COrvoSvc::Run", "Before calling AgentServerCoreStartUp"));
  const DWORD error = orvotest::SendControl(ServiceName(), SERVICE_CONTROL_STOP);
  if (error == ERROR_SERVICE_CANNOT_ACCEPT_CTRL && !orvotest::RunningUnderWine()) {
    ASSERT_TRUE(StopAndWait());
    GTEST_SKIP() << "this SCM refuses STOP while the service starts (1061), as Windows does; Wine's delivers it";
  }
  ASSERT_EQ(error, 0u);
  SERVICE_STATUS_PROCESS stopped = {};
  ASSERT_TRUE(WaitStopped(&stopped));
  sampler.Stop();
  EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
  EXPECT_EQ(sampler.In(SERVICE_RUNNING).count, 0u) << "never seen running";
  const auto stopPending = sampler.In(SERVICE_STOP_PENDING);
  EXPECT_GT(stopPending.count, 0u) << "STOP_PENDING while the core's start-up ended";
  EXPECT_TRUE(stopPending.checkPointsForward);
  ASSERT_TRUE(WaitForRecordCount("COrvoSvc::Run", "Exit", 1));
  const auto records = inst_->ReadLog();
  EXPECT_TRUE(RecordsInOrder(records, {{"COrvoSvc::OnStop", "Entry"},
                                       {"WaitForServiceClosure", "Close Event Signalled"},
                                       {"COrvoSvc::Run", "After calling AgentServerCoreStartUp"},
                                       {"COrvoSvc::Run", "After Calling WaitForSingleObject"},
                                       {"AgentServerCoreCleanUp", "AgentServerCoreCleanUp called"},
                                       {"COrvoSvc::Run", "Exit"}}));
  EXPECT_EQ(CountRecords(records, "AgentServerCoreCleanUp", "AgentServerCoreCleanUp called"), 1u);
}

// A peer that signals the exit event while the service starts (the event
// exists: the peer holds it) ends that run once the core has started; the
// signal is not cleared away by the start.
TEST_F(ServiceRunTest, ExitEventSignalledDuringTheStartEndsTheRun) {
  NewInstallation("exitinstart");
  ASSERT_TRUE(UseFixture(*inst_, L"core-scripted", L"orvocore.dll"));
  ASSERT_TRUE(inst_->WriteFile(L"fixture.ini", "[Core]\r\nStartUpDelayMs=1000\r\n"));
  InstallService();
  UniqueHandle peer(CreateEventA(nullptr, TRUE, FALSE, inst_->EventName("OrvoSrvcExitFromOuterModuleEvent").c_str()));
  ASSERT_TRUE(peer);
  ASSERT_TRUE(SetEvent(peer.get()));
  ASSERT_EQ(orvotest::StartServiceRetrying(ServiceName()), 0u);
  SERVICE_STATUS_PROCESS stopped = {};
  ASSERT_TRUE(WaitStopped(&stopped));
  EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
  ASSERT_TRUE(WaitForRecordCount("COrvoSvc::Run", "Exit", 1));
  const auto records = inst_->ReadLog();
  EXPECT_TRUE(HasRecord(records, "WaitForServiceClosure", "Exit Event Signalled"));
  EXPECT_EQ(CountRecords(records, "AgentServerCoreCleanUp", "AgentServerCoreCleanUp called"), 1u);
  EXPECT_FALSE(orvotest::IsSignalled(peer.get())) << "cleared as the run ended";
}

// The close event is the service's own: a signal it carries before the start
// (a run killed or crashed after a STOP, while a peer kept the event open) is
// an earlier run's, and must not end every later run at once.
TEST_F(ServiceRunTest, CloseEventSignalledBeforeTheStartDoesNotEndTheRun) {
  NewInstallation("closebefore");
  InstallService();
  UniqueHandle peer(CreateEventA(nullptr, TRUE, FALSE, inst_->EventName("OrvoSrvcCloseFromServicef").c_str()));
  ASSERT_TRUE(peer);
  ASSERT_TRUE(SetEvent(peer.get()));
  const orvotest::ProcessResult start = inst_->Run({L"-start"});
  EXPECT_EQ(start.exitCode, 0u) << start.err;
  EXPECT_TRUE(WaitUntilTheRunWaits()) << "the run goes on";
  EXPECT_FALSE(HasRecord(inst_->ReadLog(), "WaitForServiceClosure", "Close Event Signalled"));
  const orvotest::ProcessResult stop = inst_->Run({L"-stop"});
  EXPECT_EQ(stop.exitCode, 0u) << stop.err;
  ASSERT_TRUE(WaitStopped());
}

// The process may end as soon as STOPPED is out: a STOPPED sent from the
// control handler's thread could end it before the handler returns, and the
// caller's ControlService would fail (109). The STOP itself always succeeds.
TEST_F(ServiceRunTest, StopControlItselfNeverFailsWhileTheServiceStops) {
  NewInstallation("stopcall");
  InstallService();
  for (int cycle = 0; cycle < 40; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    ASSERT_EQ(orvotest::StartServiceRetrying(ServiceName()), 0u);
    ASSERT_TRUE(orvotest::WaitForState(ServiceName(), SERVICE_RUNNING, kStateWaitMs));
    SERVICE_STATUS status = {};
    ASSERT_EQ(orvotest::SendControl(ServiceName(), SERVICE_CONTROL_STOP, &status), 0u);
    ASSERT_TRUE(WaitStopped());
  }
}

// A clean-up slower than the stop wait's 30 s floor is waited for while it
// makes progress.
TEST_F(ServiceRunTest, StopWaitsForASlowCleanUp) {
  NewInstallation("slowclean");
  ASSERT_TRUE(UseFixture(*inst_, L"core-scripted", L"orvocore.dll"));
  ASSERT_TRUE(inst_->WriteFile(L"fixture.ini", "[Core]\r\nCleanUpDelayMs=40000\r\n"));
  InstallService();
  ASSERT_EQ(inst_->Run({L"-start"}).exitCode, 0u);

  orvotest::StatusSampler sampler(ServiceName(), 200);
  const DWORD begin = GetTickCount();
  const orvotest::ProcessResult stop = inst_->Run({L"-stop"}, L"orvosrvc.exe", 120000);
  const DWORD took = GetTickCount() - begin;
  sampler.Stop();
  EXPECT_EQ(stop.exitCode, 0u) << stop.err;
  EXPECT_GE(took, 38000u);
  SERVICE_STATUS_PROCESS stopped = {};
  ASSERT_TRUE(WaitStopped(&stopped));
  EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
  // From the STOP's own report on, STOP_PENDING carried a wait hint.
  const auto pending = sampler.In(SERVICE_STOP_PENDING);
  EXPECT_GT(pending.count, 0u);
  EXPECT_GT(pending.minWaitHint, 0u);
  EXPECT_GE(pending.distinctCheckPoints, 30u);
  EXPECT_TRUE(pending.checkPointsForward);
}

}  // namespace
}  // namespace servicetest
