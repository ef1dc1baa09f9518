#pragma once
// Test expectations on trace records (GoogleTest); the plain reading is in
// log_records.h.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_records.h"

namespace orvotest {

// The steps appear in this order, other records in between allowed. With pid
// nonzero, only that process's records count.
::testing::AssertionResult RecordsInOrder(const std::vector<LogRecord>& records, const std::vector<Step>& steps,
                                          DWORD pid = 0);
// The same for texts of a single function.
::testing::AssertionResult TextsInOrder(const std::vector<LogRecord>& records, const std::string& function,
                                        const std::vector<std::string>& texts, DWORD pid = 0);

// The lines of a text (see SplitLines); fails the test when the last has no end.
std::vector<std::string> Lines(const std::string& bytes);

// Every record of a file that only whole records may be in: fails the test on
// a line that is not one, or a last line without its end.
std::vector<LogRecord> ReadWholeRecords(const std::wstring& path);

}  // namespace orvotest
