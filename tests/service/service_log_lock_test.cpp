// The agent server while another process holds its trace log's order lock and
// does not let go (a frozen writer): the verbs and the service still run at
// their usual pace, and every record stays whole.
#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_lock_holder.h"
#include "service_fixture.h"

namespace servicetest {
namespace {

constexpr char kBusyMark[] = "[log lock busy] ";
// Far below the 2 s a record once waited (a start then took 44 s and failed),
// far above what a start and a stop cost on a slow machine.
constexpr DWORD kVerbBoundMs = 15000;

bool Marked(const orvotest::LogRecord& record) { return record.text.rfind(kBusyMark, 0) == 0; }

// Every line of the file must be a whole record.
size_t TornLines(const std::wstring& path) {
  const std::string bytes = orvotest::ReadFileBytes(path);
  size_t torn = 0;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    const bool ended = end != std::string::npos;
    if (!ended) end = bytes.size();
    const std::string line = bytes.substr(start, end - start);
    start = end + 1;
    if (!ended || line.empty() || line.back() != '\r' || !orvotest::ParseLogLine(line)) ++torn;
  }
  return torn;
}

class ServiceLogLockTest : public ServiceTest {};

TEST_F(ServiceLogLockTest, FrozenWriterDoesNotStallStartAndStop) {
  NewInstallation("frozen");
  InstallService();
  ASSERT_TRUE(inst_->CopyIn(orvotest::JoinPath(orvotest::TestBinDir(), L"companion_helper.exe"),
                            L"companion_helper.exe"))
      << inst_->Error();
  orvotest::LogLockHolder holder(inst_->Exe(L"companion_helper.exe"), inst_->LogPath());
  ASSERT_TRUE(holder.Held()) << holder.Error();

  DWORD begin = GetTickCount();
  const orvotest::ProcessResult start = inst_->Run({L"-start"});
  const DWORD startMs = GetTickCount() - begin;
  EXPECT_EQ(start.exitCode, 0u) << start.err;
  EXPECT_LT(startMs, kVerbBoundMs);
  const auto running = orvotest::QueryStatus(ServiceName());
  ASSERT_TRUE(running);
  EXPECT_EQ(running->dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));

  begin = GetTickCount();
  const orvotest::ProcessResult stop = inst_->Run({L"-stop"});
  const DWORD stopMs = GetTickCount() - begin;
  EXPECT_EQ(stop.exitCode, 0u) << stop.err;
  EXPECT_LT(stopMs, kVerbBoundMs);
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

}  // namespace
}  // namespace servicetest
