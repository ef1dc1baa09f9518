#pragma once
// The agent server service of a private installation, driven through the real
// Service Control Manager.
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace servicetest {

using orvotest::Installation;
using orvotest::LogRecord;
using orvotest::Step;

// Generous: a slow machine must not fail a test by its clock.
constexpr DWORD kStateWaitMs = 60000;

inline std::wstring W(const std::string& text) { return orvotest::FromUtf8(text); }

// The records of one process of the installation's log.
std::vector<LogRecord> RecordsOf(const std::vector<LogRecord>& records, DWORD pid);
// The process id of the service run (the process that wrote "COrvoSvc::OnInit").
DWORD ServicePid(const std::vector<LogRecord>& records);
// How many records of that function carry that text.
size_t CountRecords(const std::vector<LogRecord>& records, const std::string& function, const std::string& text);

// Waits until the SCM has forgotten the service (a deleted service goes once
// it has stopped and its last handle is closed).
bool WaitForGone(const std::wstring& name, DWORD timeoutMs = kStateWaitMs);

// Copies a fixture DLL (FixturesDir()\<folder>\<dll>) over the installation's own.
::testing::AssertionResult UseFixture(Installation& inst, const std::wstring& folder, const std::wstring& dll);

// A test of one installation; its trace is printed when the test failed.
class ServiceTest : public ::testing::Test {
 protected:
  void TearDown() override;

  // A new installation with its own version; extra settings are appended to
  // its orvosrvc.ini.
  Installation& NewInstallation(const std::string& label, const std::string& settings = std::string());

  // -install through the executable itself; fails the test when it did not work.
  void InstallService();
  // Starts through the SCM (retrying while the database is locked) and waits
  // until the service has left START_PENDING; gives the state it reached.
  DWORD StartAndSettle();
  // Sends STOP (retrying while the service cannot take it yet) and waits for
  // SERVICE_STOPPED.
  ::testing::AssertionResult StopAndWait();
  ::testing::AssertionResult WaitStopped(SERVICE_STATUS_PROCESS* last = nullptr);
  // Waits until the run (the runs-th of the installation's trace) has reached
  // its wait for the end, then asks the service its state (INTERROGATE): it
  // must answer, RUNNING, and its watcher must not have been woken.
  ::testing::AssertionResult WaitUntilTheRunWaits(int runs = 1);
  // Waits until the installation's trace holds the record.
  ::testing::AssertionResult WaitForRecord(const std::string& function, const std::string& text);
  // Waits until it holds the record at least count times.
  ::testing::AssertionResult WaitForRecordCount(const std::string& function, const std::string& text, int count);

  std::wstring ServiceName() const { return W(inst_->ServiceName()); }

  std::unique_ptr<Installation> inst_;
};

}  // namespace servicetest
