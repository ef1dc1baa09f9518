// The installation's service name as the host, the probe and the benchmark take
// it: the naming library's answer, refused when it does not fit the service.
#include <windows.h>

#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "service_name.h"

namespace {

// What the fake naming library was asked and what it answers.
struct FakeCall {
  std::string base;
  unsigned long capacity = 0;
};
FakeCall g_call;
std::string g_answer;  // written with its NUL when g_result is nonzero
bool g_noNul = false;  // fills the whole buffer instead, with no NUL
ORVO_BOOL8 g_result = 1;

ORVO_BOOL8 FakeGetRegKeyName(const char* base, char* name, unsigned long capacity) {
  g_call.base = base;
  g_call.capacity = capacity;
  if (g_result == 0) return 0;
  if (g_noNul) {
    memset(name, 'n', capacity);
  } else {
    memcpy(name, g_answer.c_str(), g_answer.size() + 1);
  }
  return g_result;
}

TEST(ServiceName, FitsTheServiceOrIsRefused) {
  struct Case {
    const char* label;
    ORVO_BOOL8 result;
    size_t length;  // of the answer
    bool noNul;
    ServiceNameStatus status;
  };
  const Case cases[] = {
      {"short", 1, 17, false, ServiceNameStatus::kOk},
      {"63 characters, the most that fits", 1, 63, false, ServiceNameStatus::kOk},
      {"64 characters", 1, 64, false, ServiceNameStatus::kTooLong},
      {"99 characters, the buffer full", 1, 99, false, ServiceNameStatus::kTooLong},
      {"no NUL in the buffer", 1, 0, true, ServiceNameStatus::kNoName},
      {"the library gives 0", 0, 17, false, ServiceNameStatus::kNoName},
      // Only the byte is tested: any nonzero value is success.
      {"a truth value of 0x80", 0x80, 17, false, ServiceNameStatus::kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    g_call = FakeCall();
    g_answer = "Agent Server_";
    g_answer.resize(c.length, 'v');
    g_noNul = c.noNul;
    g_result = c.result;
    char name[kServiceNameBufferBytes];
    memset(name, 'z', sizeof(name));
    EXPECT_EQ(GetServiceNameOfInstallation(FakeGetRegKeyName, name), c.status);
    EXPECT_EQ(g_call.base, "Agent Server");
    EXPECT_EQ(g_call.capacity, 100u);
    if (c.status == ServiceNameStatus::kNoName) {
      EXPECT_EQ(std::string(name, sizeof(name)), std::string(sizeof(name), '\0'));
    } else {
      EXPECT_EQ(std::string(name), g_answer);  // whole, never cut
    }
  }
  char name[kServiceNameBufferBytes];
  EXPECT_EQ(GetServiceNameOfInstallation(nullptr, name), ServiceNameStatus::kNoName);
}

}  // namespace
