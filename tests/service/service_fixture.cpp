#include "service_fixture.h"

#include <stdio.h>

namespace servicetest {

std::vector<LogRecord> RecordsOf(const std::vector<LogRecord>& records, DWORD pid) {
  std::vector<LogRecord> result;
  for (const LogRecord& record : records) {
    if (record.pid == pid) result.push_back(record);
  }
  return result;
}

DWORD ServicePid(const std::vector<LogRecord>& records) {
  // The first match wins, so a log holding several runs gives the pid of the run listed first; 0
  // means no run got that far.
  for (const LogRecord& record : records) {
    if (record.function == "COrvoSvc::OnInit") return record.pid;
  }
  return 0;
}

size_t CountRecords(const std::vector<LogRecord>& records, const std::string& function, const std::string& text) {
  return orvotest::FindRecords(records, function, text).size();
}

bool WaitForGone(const std::wstring& name, DWORD timeoutMs) {
  return orvotest::PollUntil([&] { return !orvotest::ServiceExists(name); }, timeoutMs);
}

::testing::AssertionResult UseFixture(Installation& inst, const std::wstring& folder, const std::wstring& dll) {
  const std::wstring source = orvotest::JoinPath(orvotest::JoinPath(orvotest::FixturesDir(), folder), dll);
  if (!inst.CopyIn(source, dll)) {
    return ::testing::AssertionFailure() << "cannot copy the fixture " << orvotest::ToUtf8(source);
  }
  return ::testing::AssertionSuccess();
}

void ServiceTest::TearDown() {
  if (inst_ && HasFailure()) {
    printf("---- trace of %s ----\n%s\n", orvotest::ToUtf8(inst_->Dir()).c_str(),
           orvotest::Describe(inst_->ReadLog()).c_str());
  }
  inst_.reset();
}

Installation& ServiceTest::NewInstallation(const std::string& label, const std::string& settings) {
  // Destroys the old installation before the new one is built; the assignment below alone would
  // have both alive at once. References returned earlier dangle from here.
  inst_.reset();
  inst_ = std::make_unique<Installation>(orvotest::UniqueLabel(label), settings);
  EXPECT_TRUE(inst_->Ok()) << inst_->Error();
  return *inst_;
}

void ServiceTest::InstallService() {
  const orvotest::ProcessResult result = inst_->Run({L"-install"});
  ASSERT_TRUE(result.ran) << "-install did not start: error " << result.startError;
  ASSERT_EQ(result.exitCode, 0u) << result.out << result.err;
  ASSERT_TRUE(orvotest::ServiceExists(ServiceName()));
}

DWORD ServiceTest::StartAndSettle() {
  const DWORD error = orvotest::StartServiceRetrying(ServiceName());
  EXPECT_EQ(error, 0u) << "StartService";
  // 0 is no service state (SERVICE_STOPPED is 1), so a caller's comparison with SERVICE_RUNNING
  // fails.
  if (error != 0) return 0;
  DWORD state = SERVICE_START_PENDING;
  const bool settled = orvotest::PollUntil(
      [&] {
        const auto status = orvotest::QueryStatus(ServiceName());
        // A failed query keeps the last state and polling goes on. A run that ends at once settles
        // as SERVICE_STOPPED, so callers must compare the result.
        if (status) state = status->dwCurrentState;
        return state != SERVICE_START_PENDING;
      },
      kStateWaitMs);
  EXPECT_TRUE(settled) << "the service stayed START_PENDING";
  return state;
}

::testing::AssertionResult ServiceTest::StopAndWait() {
  DWORD error = 0;
  DWORD before = 0;  // the state just before the STOP that was answered
  // The SCM refuses controls while the service is still starting.
  orvotest::PollUntil(
      [&] {
        const auto status = orvotest::QueryStatus(ServiceName());
        before = status ? status->dwCurrentState : 0;
        error = orvotest::SendControl(ServiceName(), SERVICE_CONTROL_STOP);
        return error != ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
      },
      kStateWaitMs, 5);
  // 1062 is a STOP that found the service stopped: one that ran just before
  // should have taken it.
  if (error == ERROR_SERVICE_NOT_ACTIVE && before == SERVICE_RUNNING) {
    return ::testing::AssertionFailure() << "STOP answered 1062 (not active) though the service was RUNNING";
  }
  if (error != 0 && error != ERROR_SERVICE_NOT_ACTIVE) {
    return ::testing::AssertionFailure() << "STOP failed with " << error;
  }
  return WaitStopped();
}

::testing::AssertionResult ServiceTest::WaitStopped(SERVICE_STATUS_PROCESS* last) {
  SERVICE_STATUS_PROCESS status = {};
  if (!orvotest::WaitForState(ServiceName(), SERVICE_STOPPED, kStateWaitMs, &status)) {
    return ::testing::AssertionFailure() << "not STOPPED; state " << status.dwCurrentState;
  }
  if (last != nullptr) *last = status;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult ServiceTest::WaitUntilTheRunWaits(int runs) {
  ::testing::AssertionResult waits = WaitForRecordCount("COrvoSvc::Run", "Before Calling WaitForSingleObject", runs);
  if (!waits) return waits;
  SERVICE_STATUS status = {};
  const DWORD error = orvotest::SendControl(ServiceName(), SERVICE_CONTROL_INTERROGATE, &status);
  if (error != 0) return ::testing::AssertionFailure() << "INTERROGATE failed with " << error;
  if (status.dwCurrentState != SERVICE_RUNNING) {
    return ::testing::AssertionFailure() << "INTERROGATE answered state " << status.dwCurrentState;
  }
  const auto records = inst_->ReadLog();
  // Each run before this one was woken once.
  const size_t woken = CountRecords(records, "WaitForServiceClosure", "Close Event Signalled") +
                       CountRecords(records, "WaitForServiceClosure", "Exit Event Signalled");
  if (woken >= static_cast<size_t>(runs)) {
    return ::testing::AssertionFailure() << "the run's watcher was woken (" << woken << " wakes in " << runs
                                         << " runs)";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult ServiceTest::WaitForRecord(const std::string& function, const std::string& text) {
  return WaitForRecordCount(function, text, 1);
}

::testing::AssertionResult ServiceTest::WaitForRecordCount(const std::string& function, const std::string& text,
                                                           int count) {
  size_t seen = 0;
  if (orvotest::PollUntil(
          [&] {
            // Counts across all processes in the log: after one run has written the record,
            // waiting for the second run's needs a count of 2.
            seen = orvotest::FindRecords(inst_->ReadLog(), function, text).size();
            return seen >= static_cast<size_t>(count);
          },
          kStateWaitMs)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << seen << " of " << count << " records " << function << ": " << text;
}

}  // namespace servicetest
