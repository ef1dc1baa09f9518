// The agent server's trace log under trouble: another process holds its order
// lock and does not let go (a frozen writer), or the log file goes away while
// the service runs.
#include <windows.h>

#include <stdio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_lock_holder.h"
#include "service_fixture.h"
#include "wine_side.h"

namespace servicetest {
namespace {

constexpr char kBusyMark[] = "[log lock busy] ";
// Far below the 2 s a record once waited (a start then took 44 s and failed),
// far above what a start and a stop cost on a slow machine.
constexpr DWORD kVerbBoundMs = 15000;

bool Marked(const orvotest::LogRecord& record) { return record.text.rfind(kBusyMark, 0) == 0; }

// Every line of the file must be a whole record.
size_t TornLines(const std::wstring& path) {
  size_t torn = 0;
  orvotest::ParseWholeLines(orvotest::ReadFileBytes(path), &torn);
  return torn;
}

class ServiceLogLockTest : public ServiceTest {};

TEST_F(ServiceLogLockTest, FrozenWriterDoesNotStallStartAndStop) {
  NewInstallation("frozen");
  InstallService();
  ASSERT_TRUE(
      inst_->CopyIn(orvotest::JoinPath(orvotest::TestBinDir(), L"companion_helper.exe"), L"companion_helper.exe"))
      << inst_->Error();
  orvotest::LogLockHolder holder(inst_->Exe(L"companion_helper.exe"), inst_->LogPath());
  ASSERT_TRUE(holder.Held()) << holder.Error();

  DWORD begin = GetTickCount();
  const orvotest::ProcessResult start = inst_->Run({L"-start"});
  const DWORD startMs = GetTickCount() - begin;
  EXPECT_EQ(start.exitCode, 0u) << start.err;
  EXPECT_LT(startMs, kVerbBoundMs);
  printf("-start with the lock held: %lu ms\n", startMs);
  const auto running = orvotest::QueryStatus(ServiceName());
  ASSERT_TRUE(running);
  EXPECT_EQ(running->dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));

  begin = GetTickCount();
  const orvotest::ProcessResult stop = inst_->Run({L"-stop"});
  const DWORD stopMs = GetTickCount() - begin;
  EXPECT_EQ(stop.exitCode, 0u) << stop.err;
  EXPECT_LT(stopMs, kVerbBoundMs);
  printf("-stop with the lock held: %lu ms\n", stopMs);
  ASSERT_TRUE(WaitStopped());

  // Let go: a later process writes as before.
  ASSERT_TRUE(holder.Release());
  const orvotest::ProcessResult again = inst_->Run({L"-stop"});
  EXPECT_EQ(again.exitCode, 0u) << again.err;

  EXPECT_EQ(TornLines(inst_->LogPath()), 0u);
  const auto records = inst_->ReadLog();
  const DWORD servicePid = ServicePid(records);
  ASSERT_NE(servicePid, 0u);
  const std::vector<LogRecord> service = RecordsOf(records, servicePid);
  EXPECT_TRUE(orvotest::HasRecord(service, "COrvoSvc::Run", std::string(kBusyMark) + "Entry"));
  for (const LogRecord& record : service) EXPECT_TRUE(Marked(record)) << record.function << ": " << record.text;
  for (const LogRecord& record : RecordsOf(records, start.pid)) EXPECT_TRUE(Marked(record)) << record.text;
  const std::vector<LogRecord> after = RecordsOf(records, again.pid);
  ASSERT_FALSE(after.empty());
  for (const LogRecord& record : after) EXPECT_FALSE(Marked(record)) << record.text;
}

// ---- The log file goes away while the service runs --------------------------

constexpr char kWentAwayText[] = "The previous log file went away (deleted or moved); records continue in this file";

struct GoneRow {
  const char* name;
  bool unlinkFromUnix;  // else moved away with MoveFileExW
};

class ServiceLogGoneTest : public ServiceTest, public ::testing::WithParamInterface<GoneRow> {};

TEST_P(ServiceLogGoneTest, RecordsAfterItGoToANewFile) {
  const GoneRow& row = GetParam();
  if (row.unlinkFromUnix && !orvotest::RunningUnderWine()) GTEST_SKIP() << "no Unix side outside Wine";
  NewInstallation("gone");
  InstallService();
  ASSERT_EQ(StartAndSettle(), static_cast<DWORD>(SERVICE_RUNNING));
  ASSERT_TRUE(WaitForRecord("COrvoSvc::Run", "Before Calling WaitForSingleObject"));
  const DWORD servicePid = ServicePid(inst_->ReadLog());
  ASSERT_NE(servicePid, 0u);

  const std::wstring moved = orvotest::JoinPath(inst_->Dir(), L"moved.log");
  if (row.unlinkFromUnix) {
    ASSERT_TRUE(orvotest::UnlinkFromUnixSide(inst_->LogPath()));
  } else {
    ASSERT_TRUE(MoveFileExW(inst_->LogPath().c_str(), moved.c_str(), 0)) << GetLastError();
  }
  Sleep(1100);
  // Records of the service only: a control it takes, then its stop.
  ASSERT_EQ(orvotest::SendControl(ServiceName(), 129), 0u);
  ASSERT_TRUE(StopAndWait());

  const auto records = inst_->ReadLog();
  ASSERT_FALSE(records.empty()) << "no new log file";
  EXPECT_EQ(records.front().text, kWentAwayText);
  EXPECT_EQ(records.front().pid, servicePid);
  EXPECT_TRUE(orvotest::RecordsInOrder(records,
                                       {{"COrvoSvc::OnStop", "Entry"},
                                        {"COrvoSvc::Run", "After Calling WaitForSingleObject"},
                                        {"COrvoSvc::Run", "Exit"}},
                                       servicePid));
  if (!row.unlinkFromUnix) {
    const auto old = orvotest::ReadLog(moved);
    EXPECT_TRUE(orvotest::HasRecord(old, "COrvoSvc::Run", "Before Calling WaitForSingleObject", servicePid));
    EXPECT_FALSE(orvotest::HasRecord(old, "COrvoSvc::OnStop", "Entry"));
  }
}

const GoneRow kGoneRows[] = {
    {"MovedAway", false},
    {"UnlinkedFromUnix", true},
};

INSTANTIATE_TEST_SUITE_P(Ways, ServiceLogGoneTest, ::testing::ValuesIn(kGoneRows),
                         [](const ::testing::TestParamInfo<GoneRow>& info) { return info.param.name; });

}  // namespace
}  // namespace servicetest
