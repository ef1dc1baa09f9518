// COrvoSvc in-process: its controls at moments the SCM rarely hits, and the
// status value when its key cannot be made. The program runs beside its own
// copies of the companion DLLs, so the names are this folder's.
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "case_names.h"
#include "kernel_objects.h"
#include "log_expect.h"
#include "orvosvc.h"
#include "pradel.h"
#include "security.h"
#include "test_env.h"
#include "unique_handles.h"

extern const char* const g_pszTraceModule = "service_object_test.exe";

namespace {

using orvotest::FindRecords;
using orvotest::LogRecord;

std::wstring LogPath() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir(path);
  dir.resize(dir.find_last_of(L'\\'));
  return dir + L"\\logs\\orvosrvc.log";
}

// Wine gives out the same process ids again in a new server: records of an
// earlier run of this program would pass for this one's.
class FreshLog : public ::testing::Environment {
 public:
  void SetUp() override { DeleteFileW(LogPath().c_str()); }
};
::testing::Environment* const g_pFreshLog = ::testing::AddGlobalTestEnvironment(new FreshLog);

std::vector<LogRecord> MyRecords() {
  std::vector<LogRecord> mine;
  for (const LogRecord& record : orvotest::ReadLog(LogPath())) {
    if (record.pid == GetCurrentProcessId()) mine.push_back(record);
  }
  return mine;
}

std::string CloseEventName() {
  char name[500] = {};
  EXPECT_TRUE(GetEventNameByVersion("OrvoSrvcCloseFromServicef", name, sizeof(name)));
  return name;
}

bool IsSignalled(const std::string& name) {
  UniqueHandle event(OpenEventA(SYNCHRONIZE, FALSE, name.c_str()));
  return event && WaitForSingleObject(event.get(), 0) == WAIT_OBJECT_0;
}

std::string UniqueName(const char* tag) {
  return std::string("orvo-object-test-") + tag + "-" + std::to_string(GetCurrentProcessId());
}

// The status value that a fresh service writes is checked through the registry
// (StatusValueIsWrittenUnderTheServiceKey).
TEST(ServiceObject, ConstructionTracesAndRegistersTheInstance) {
  {
    COrvoSvc service(UniqueName("ctor").c_str());
    EXPECT_EQ(service.m_Status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(service.m_hServiceStatus, nullptr);
    EXPECT_EQ(CNTService::s_pInstance, &service);
  }
  const auto records = MyRecords();
  EXPECT_TRUE(orvotest::RecordsInOrder(records, {{"CNTService::CNTService", "Entry"},
                                                 {"CNTService::CNTService", "Exit"},
                                                 {"COrvoSvc::COrvoSvc", "Entry"},
                                                 {"COrvoSvc::COrvoSvc", "Exit"},
                                                 {"COrvoSvc::~COrvoSvc", "Entry"},
                                                 {"COrvoSvc::~COrvoSvc", "Exit"},
                                                 {"CNTService::~CNTService", "Entry"},
                                                 {"CNTService::~CNTService", "Exit"}}));
}

// A STOP while the run holds the close event: the event is signalled and stays so.
TEST(ServiceObject, StopSignalsTheCloseEvent) {
  COrvoSvc service(UniqueName("stop").c_str());
  ASSERT_FALSE(service.OnInit().Failed());
  const std::string name = CloseEventName();
  EXPECT_FALSE(IsSignalled(name));
  service.OnStop();
  EXPECT_TRUE(IsSignalled(name)) << "the signal outlives OnStop's own handle";
}

// A STOP taken before OnInit has made the attributes is kept, and OnInit
// signals it as soon as the close event exists.
TEST(ServiceObject, StopBeforeInitIsKept) {
  COrvoSvc service(UniqueName("early").c_str());
  service.OnStop();
  const auto records = MyRecords();
  EXPECT_EQ(FindRecords(records, "COrvoSvc::OnStop", "STOP kept until the service has started").size(), 1u);
  ASSERT_FALSE(service.OnInit().Failed());
  EXPECT_TRUE(IsSignalled(CloseEventName()));
}

std::string ExitEventName() {
  char name[500] = {};
  EXPECT_TRUE(GetEventNameByVersion("OrvoSrvcExitFromOuterModuleEvent", name, sizeof(name)));
  return name;
}

// A peer that holds the events signals them before the service has made its
// own handles (while it starts): the requests are kept, not cleared away by
// the start. The run that ends clears what it leaves signalled instead.
struct EarlySignalCase {
  const char* label;
  bool stopBeforeInit;
};

const EarlySignalCase kEarlySignalCases[] = {{"no STOP", false}, {"STOP before OnInit", true}};

class EarlySignalTest : public ::testing::TestWithParam<EarlySignalCase> {};

INSTANTIATE_TEST_SUITE_P(ServiceObject, EarlySignalTest, ::testing::ValuesIn(kEarlySignalCases),
                         orvotest::NameByLabel());

TEST_P(EarlySignalTest, SignalsMadeWhileTheServiceStartsAreKept) {
  const EarlySignalCase& c = GetParam();
  UniqueHandle close(CreateEventA(nullptr, TRUE, FALSE, CloseEventName().c_str()));
  UniqueHandle exit(CreateEventA(nullptr, TRUE, TRUE, ExitEventName().c_str()));
  ASSERT_TRUE(close && exit);
  {
    COrvoSvc service(UniqueName("early-signal").c_str());
    if (c.stopBeforeInit) service.OnStop();
    ASSERT_FALSE(service.OnInit().Failed());
    HANDLE watched[3] = {};
    service.GetWatchedEvents(watched);
    EXPECT_TRUE(orvotest::IsSignalled(exit.get()));
    EXPECT_EQ(orvotest::IsSignalled(close.get()), c.stopBeforeInit);
    // The stop event and the close event come first in the watcher's list.
    EXPECT_EQ(WaitForMultipleObjects(3, watched, FALSE, 0), c.stopBeforeInit ? WAIT_OBJECT_0 : WAIT_OBJECT_0 + 2);
    service.OnStop();
    EXPECT_TRUE(orvotest::IsSignalled(close.get()));
  }
}

// Another process denies everyone the close event while the run holds it: a
// STOP still gets through, on the handles made before the run could be seen.
TEST(ServiceObject, StopGetsThroughAnEventDeniedToEveryone) {
  COrvoSvc service(UniqueName("deny").c_str());
  ASSERT_FALSE(service.OnInit().Failed());
  UniqueHandle hostile(OpenEventA(WRITE_DAC | SYNCHRONIZE, FALSE, CloseEventName().c_str()));
  ASSERT_TRUE(hostile) << GetLastError();
  ASSERT_EQ(orvotest::DenyEveryone(hostile.get()), 0u);
  DWORD error = 0;
  UniqueHandle reopened(orvotest::OpenEventAllAccess(CloseEventName(), &error));
  EXPECT_FALSE(reopened);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED)) << "by name nobody gets in";

  HANDLE watched[3] = {};
  service.GetWatchedEvents(watched);
  service.OnStop();
  EXPECT_TRUE(orvotest::IsSignalled(watched[0])) << "the run's own stop event";
  EXPECT_TRUE(orvotest::IsSignalled(hostile.get())) << "the close event, through the held handle";
  EXPECT_FALSE(FindRecords(MyRecords(), "COrvoSvc::OnStop", "Exit").empty());
}

// A name taken by another kind of object, or an event nobody may open: the
// start fails with its own code, so the SCM's recovery runs.
struct UnheldEventCase {
  const char* label;
  bool exitByMutex;  // else the close event is denied to everyone
};

const UnheldEventCase kUnheldEventCases[] = {{"exit name taken by a mutex", true}, {"close event denied", false}};

class UnheldEventTest : public ::testing::TestWithParam<UnheldEventCase> {};

INSTANTIATE_TEST_SUITE_P(ServiceObject, UnheldEventTest, ::testing::ValuesIn(kUnheldEventCases),
                         orvotest::NameByLabel());

TEST_P(UnheldEventTest, EventsThatCannotBeHeldFailTheStart) {
  const UnheldEventCase& c = GetParam();
  const std::string record = c.exitByMutex ? "CreateEvent Failed for " + ExitEventName() + " (6):"
                                           : "CreateEvent Failed for " + CloseEventName() + " (5):";
  UniqueHandle squatter;
  if (c.exitByMutex) {
    squatter.reset(CreateMutexA(nullptr, FALSE, ExitEventName().c_str()));
  } else {
    squatter.reset(CreateEventA(nullptr, TRUE, FALSE, CloseEventName().c_str()));
    ASSERT_TRUE(squatter);
    ASSERT_EQ(orvotest::DenyEveryone(squatter.get()), 0u);
  }
  ASSERT_TRUE(squatter);
  COrvoSvc service(UniqueName("held").c_str());
  const StepResult init = service.OnInit();
  EXPECT_EQ(init.dwWin32, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(init.dwSpecific, 10u);
  EXPECT_EQ(g_hAdvapi32, nullptr) << "the attributes made before are released";
  const auto failed = FindRecords(MyRecords(), "COrvoSvc::OnInit", record);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, "ERROR");
  // Nothing is left to stop: a late STOP finds the run over.
  service.OnStop();
  HANDLE watched[3] = {};
  service.GetWatchedEvents(watched);
  EXPECT_EQ(watched[0], nullptr);
}

// The attributes go on every path: at the end of a run that failed before
// its core started, and at the end of the object when no run followed OnInit.
TEST(ServiceObject, AFailedRunReleasesItsAttributes) {
  char name[500] = {};
  ASSERT_TRUE(GetEventNameByVersion("Global\\OrvoSrvcIsRunning", name, sizeof(name)));
  // The is-running name taken by a mutex: the run fails at its first step.
  UniqueHandle squatter(CreateMutexA(nullptr, FALSE, name));
  ASSERT_TRUE(squatter);
  COrvoSvc service(UniqueName("failed-run").c_str());
  ASSERT_FALSE(service.OnInit().Failed());
  ASSERT_NE(g_hAdvapi32, nullptr);
  service.Run();
  EXPECT_EQ(service.m_Status.dwWin32ExitCode, static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(g_hAdvapi32, nullptr);
  EXPECT_EQ(FindRecords(MyRecords(), "COrvoSvc::Run", "After calling FreeSecurityAttributeForEveryone").size(), 1u);
}

TEST(ServiceObject, AttributesWithoutARunGoWithTheObject) {
  {
    COrvoSvc service(UniqueName("no-run").c_str());
    ASSERT_FALSE(service.OnInit().Failed());
    ASSERT_NE(g_hAdvapi32, nullptr);
  }
  EXPECT_EQ(g_hAdvapi32, nullptr);
}

TEST(ServiceObject, UserControlsOtherThan128AreNotHandled) {
  COrvoSvc service(UniqueName("codes").c_str());
  for (DWORD code : {129u, 200u, 255u}) {
    EXPECT_FALSE(service.OnUserControl(code)) << code;
  }
  EXPECT_EQ(FindRecords(MyRecords(), "COrvoSvc::OnUserControl", "case Default").size(), 3u);
}

// The status key under a volatile parent cannot be made non-volatile: 128 is
// still handled, and the failure is traced with the registry's own code.
TEST(ServiceObject, StatusKeyThatCannotBeMadeStillHandles128) {
  const std::string name = UniqueName("volatile");
  const std::string parent = "SYSTEM\\CurrentControlSet\\Services\\" + name;
  UniqueHKey key;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, parent.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                            nullptr, key.put(), nullptr),
            ERROR_SUCCESS);
  key.reset();

  COrvoSvc service(name.c_str());
  const size_t exitsBefore = FindRecords(MyRecords(), "COrvoSvc::OnUserControl", "Exit").size();
  EXPECT_TRUE(service.OnUserControl(128));
  const auto failed = FindRecords(MyRecords(), "COrvoSvc::SaveStatus", "RegCreateKeyEx Failed 1021");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, "ERROR");
  EXPECT_EQ(FindRecords(MyRecords(), "COrvoSvc::OnUserControl", "Exit").size(), exitsBefore) << "128 traces no Exit";
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, parent.c_str());
}

// A fresh service writes the status it starts with, 0.
TEST(ServiceObject, StatusValueIsWrittenUnderTheServiceKey) {
  const std::string name = UniqueName("status");
  COrvoSvc service(name.c_str());
  EXPECT_TRUE(service.OnUserControl(128));
  const std::string path = "SYSTEM\\CurrentControlSet\\Services\\" + name + "\\Status";
  DWORD value = 0xFFFFFFFF;
  DWORD size = sizeof(value);
  DWORD type = 0;
  ASSERT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, path.c_str(), "Current", RRF_RT_ANY, &type, &value, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(value, 0u);
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str());
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, ("SYSTEM\\CurrentControlSet\\Services\\" + name).c_str());
}

}  // namespace
