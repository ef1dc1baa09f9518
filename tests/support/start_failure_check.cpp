// Built into every test program that links testsupport: a program that did not
// start fails the running test, so that no case reads the exit code or output
// of a run that never happened.
#include <gtest/gtest.h>

#include <string>

#include "process_runner.h"

namespace {

void FailTheRunningTest(const std::string& what) { ADD_FAILURE() << what; }

const bool kReporterSet = (orvotest::SetStartFailureReporter(FailTheRunningTest), true);

}  // namespace
