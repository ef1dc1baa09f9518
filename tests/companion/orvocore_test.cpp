// The stand-in core (orvocore.dll) and its failure fixtures.
#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "companion_install.h"
#include "lumkit.h"
#include "orvocore.h"

namespace companion_test {
namespace {

// Threads of this process: the core's worker shows here.
int ThreadCount() {
  // A thread snapshot covers the whole system whatever process id is passed, so the loop has to
  // pick out this process's own threads by owner.
  UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  // -1 cannot be mistaken for a count, because the calling thread itself makes the result at least
  // 1.
  if (!snapshot) return -1;
  THREADENTRY32 entry = {};
  // Thread32First fails unless dwSize is set beforehand.
  entry.dwSize = sizeof(entry);
  int count = 0;
  for (BOOL more = Thread32First(snapshot.get(), &entry); more; more = Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  }
  return count;
}

// Gives each test an installation with lumkit already tracing to a file. The core is left for the
// test to load, so that a fixture build can first take the place of orvocore.dll.
class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = MakeInstall(CurrentTestName(), {L"lumkit.dll", L"orvocore.dll"});
    m_lumkit = std::make_unique<Library>(m_folder + L"\\lumkit.dll");
    const auto setLogOptions = GET_PROC_ADDRESS_BY_DECLARATION(m_lumkit->get(), SetLogOptions);
    ASSERT_NE(setLogOptions, nullptr);
    // All levels are needed because the tests count TRACE and DETAIL records as well as ERROR.
    ASSERT_EQ(setLogOptions(TraceFile().c_str(), LUMKIT_ALL_LEVELS), 1);
  }

  // FixtureExports does not use this: its builds may lack an export, which the asserts here would
  // report as a failure.
  void LoadCore() {
    m_core = std::make_unique<Library>(m_folder + L"\\orvocore.dll");
    m_startUp = GET_PROC_ADDRESS_BY_DECLARATION(m_core->get(), AgentServerCoreStartUp);
    m_cleanUp = GET_PROC_ADDRESS_BY_DECLARATION(m_core->get(), AgentServerCoreCleanUp);
    ASSERT_NE(m_startUp, nullptr);
    ASSERT_NE(m_cleanUp, nullptr);
  }

  // Each number equals the number in its parameter's name: wValue1 to wValue4, then dwValue1 to
  // dwValue3 and dwValue5 to dwValue13. The parameter list has no dwValue4, hence the step from 3
  // to 5.
  ORVO_BOOL8 StartUp(const wchar_t* text1 = nullptr, const wchar_t* text2 = nullptr, const BYTE* block = nullptr) {
    return m_startUp(text1, text2, block, 1, 2, 3, 4, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13);
  }

  std::wstring TraceFile() const { return m_folder + L"\\trace.log"; }

  // Records of the core with this level and text.
  int Count(const char* level, const std::string& text) {
    // Counts from the start of the trace on each call, so the results are totals for the whole
    // test.
    int count = 0;
    for (const LogRecord& record : ReadWholeRecords(TraceFile())) {
      EXPECT_EQ(record.module, "orvocore.dll");
      if (record.level == level && record.text == text) ++count;
    }
    return count;
  }

  // Members are destroyed in reverse order, so the core's Library goes before that of lumkit,
  // which the core logs through.
  std::wstring m_folder;
  std::unique_ptr<Library> m_lumkit;
  std::unique_ptr<Library> m_core;
  // Both pointers lead into the module held by m_core and are null until LoadCore has run.
  PFN_AGENT_SERVER_CORE_STARTUP m_startUp = nullptr;
  PFN_AGENT_SERVER_CORE_CLEANUP m_cleanUp = nullptr;
};

// Start-up runs one worker until clean-up; a second start-up or a clean-up
// without a core gives 0.
TEST_F(CoreTest, StartUpAndCleanUp) {
  LoadCore();
  // Taken after loading, so that only threads started by the calls below change the difference.
  const int threadsBefore = ThreadCount();
  enum Call { kStart, kClean };
  struct Step {
    Call call;
    ORVO_BOOL8 result;
    int workers;  // running after the call
  };
  const Step steps[] = {
      {kClean, 0, 0},                                  // nothing to clean up
      {kStart, 1, 1}, {kStart, 0, 1},                  // already running: no second worker
      {kClean, 1, 0}, {kClean, 0, 0}, {kStart, 1, 1},  // starts again after a clean-up
      {kClean, 1, 0},
  };
  int index = 0;
  for (const Step& step : steps) {
    const ORVO_BOOL8 result = step.call == kStart ? StartUp(L"one", nullptr, nullptr) : m_cleanUp();
    EXPECT_EQ(result, step.result) << "step " << index;
    // Read without waiting: clean-up may return only once its worker has ended.
    EXPECT_EQ(ThreadCount(), threadsBefore + step.workers) << "step " << index;
    ++index;
  }
  // Refused calls are traced too: the steps hold three start-ups and four clean-ups, of which only
  // two each succeed.
  EXPECT_EQ(Count("TRACE", "AgentServerCoreStartUp called"), 3);
  EXPECT_EQ(Count("TRACE", "AgentServerCoreCleanUp called"), 4);
  EXPECT_EQ(Count("TRACE", "Entry"), 3);
  EXPECT_EQ(Count("TRACE", "Exit"), 3);
  EXPECT_EQ(Count("DETAIL", "pwszText1 set, pwszText2 null, pbBlock null"), 3);
  // One error for each of the three steps that expect 0: the first clean-up, the second start-up
  // and the repeated clean-up.
  int errors = 0;
  for (const LogRecord& record : ReadWholeRecords(TraceFile())) errors += record.level == "ERROR";
  EXPECT_EQ(errors, 3);
}

// Each build of the core exports what its folder's name says.
TEST_F(CoreTest, FixtureExports) {
  struct Case {
    const wchar_t* fixture;  // null: the product's own
    bool startUp;
    bool cleanUp;
  };
  // The product's own build has to come first, since the later cases replace orvocore.dll in the
  // same folder.
  const Case cases[] = {
      {nullptr, true, true},
      {L"core-no-startup", false, true},
      {L"core-no-cleanup", true, false},
      {L"core-scripted", true, true},
  };
  for (const Case& c : cases) {
    if (c.fixture != nullptr) InstallFixture(m_folder, c.fixture, L"orvocore.dll");
    // Local to the loop body, so that this build is released before the next one is put in its
    // place.
    Library core(m_folder + L"\\orvocore.dll");
    ASSERT_TRUE(core.loaded());
    const std::string name = c.fixture ? ToUtf8(c.fixture) : "orvocore";
    EXPECT_EQ(GetProcAddress(core.get(), "AgentServerCoreStartUp") != nullptr, c.startUp) << name;
    EXPECT_EQ(GetProcAddress(core.get(), "AgentServerCoreCleanUp") != nullptr, c.cleanUp) << name;
  }
}

// The scripted fixture records its arguments and gives the results fixture.ini asks for.
TEST_F(CoreTest, ScriptedFixture) {
  // Must precede LoadCore, while orvocore.dll is not yet in use.
  InstallFixture(m_folder, L"core-scripted", L"orvocore.dll");
  LoadCore();
  const int threadsBefore = ThreadCount();

  // Every argument recorded, in order.
  WriteIni(m_folder + L"\\fixture.ini", L"[Core]\r\nRecordFile=args.txt\r\n");
  BYTE block[kStartupBlockBytes];
  std::string blockHex;
  // Steps of 7 modulo 256 do not repeat within 256 bytes, so a shifted block would show. Byte 5 is
  // 35, or 0x23, and is written high digit first as "23"; byte 37 is 259, which wraps to 0x03.
  for (size_t i = 0; i < sizeof(block); ++i) {
    block[i] = static_cast<BYTE>(i * 7);
    static const char kDigits[] = "0123456789abcdef";
    blockHex += kDigits[block[i] >> 4];
    blockHex += kDigits[block[i] & 0xF];
  }
  // The values include the ends of both ranges. 4000000000 is above the signed 32-bit maximum and
  // would be recorded as -294967296 if it were treated as signed.
  ASSERT_EQ(m_startUp(L"Alpha \u00e9\u2713", nullptr, block, 0, 1, 65535, 4, 0, 4294967295u, 3, 5, 6, 7, 8, 9, 10, 11,
                      12, 4000000000u),
            1);
  EXPECT_EQ(ThreadCount(), threadsBefore + 1);
  EXPECT_EQ(Lines(ReadFileBytes(m_folder + L"\\args.txt")),
            (std::vector<std::string>{"pwszText1=Alpha \xC3\xA9\xE2\x9C\x93", "pwszText2=null", "pbBlock=" + blockHex,
                                      "wValue1=0", "wValue2=1", "wValue3=65535", "wValue4=4", "dwValue1=0",
                                      "dwValue2=4294967295", "dwValue3=3", "dwValue5=5", "dwValue6=6", "dwValue7=7",
                                      "dwValue8=8", "dwValue9=9", "dwValue10=10", "dwValue11=11", "dwValue12=12",
                                      "dwValue13=4000000000"}));
  EXPECT_EQ(m_cleanUp(), 1);
  EXPECT_EQ(ThreadCount(), threadsBefore);

  // Start-up fails on request, with no worker; it still records.
  WriteIni(m_folder + L"\\fixture.ini", L"[Core]\r\nStartUpResult=0\r\nRecordFile=args2.txt\r\n");
  // The null and the set text change places compared with the first call, and a new record file
  // keeps the two sets of lines apart.
  EXPECT_EQ(StartUp(nullptr, L"two", nullptr), 0);
  EXPECT_EQ(ThreadCount(), threadsBefore);
  const std::vector<std::string> lines = Lines(ReadFileBytes(m_folder + L"\\args2.txt"));
  // Two texts, the block, four wValue and twelve dwValue lines make 19. An assert, because the
  // lines are indexed next.
  ASSERT_EQ(lines.size(), 19u);
  EXPECT_EQ(lines[0], "pwszText1=null");
  EXPECT_EQ(lines[1], "pwszText2=two");
  EXPECT_EQ(lines[2], "pbBlock=null");

  // Clean-up fails on request, and the worker still ends.
  WriteIni(m_folder + L"\\fixture.ini", L"[Core]\r\nCleanUpResult=0\r\n");
  // The new settings no longer ask for a failing start-up, so it succeeds again without the core
  // being reloaded.
  EXPECT_EQ(StartUp(), 1);
  EXPECT_EQ(m_cleanUp(), 0);
  EXPECT_EQ(ThreadCount(), threadsBefore);
}

}  // namespace
}  // namespace companion_test
