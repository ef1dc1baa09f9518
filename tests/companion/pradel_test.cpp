// pradel.dll: versioned names per installation, their validity, and the rule
// that a result that does not fit writes nothing.
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "companion_install.h"
#include "pradel.h"

namespace companion_test {
namespace {

struct Pradel {
  explicit Pradel(const std::wstring& folder)
      : library(folder + L"\\pradel.dll"),
        regKeyName(GET_PROC_ADDRESS_BY_DECLARATION(library.get(), GetRegKeyNameByVersion)),
        eventName(GET_PROC_ADDRESS_BY_DECLARATION(library.get(), GetEventNameByVersion)) {
    EXPECT_NE(regKeyName, nullptr);
    EXPECT_NE(eventName, nullptr);
  }
  Library library;
  decltype(&GetRegKeyNameByVersion) regKeyName;
  decltype(&GetEventNameByVersion) eventName;
};

using NameFunction = decltype(&GetRegKeyNameByVersion);

// The name, or "<0>" when the call gives 0.
std::string Name(NameFunction function, const char* base) {
  char name[1024];
  return function(base, name, sizeof(name)) ? std::string(name) : std::string("<0>");
}

// An installation whose settings file holds `settings` (none when null).
std::wstring Installation(const std::wstring& name, const wchar_t* settings) {
  const std::wstring folder = MakeInstall(name, {L"lumkit.dll", L"pradel.dll"});
  if (settings != nullptr) WriteIni(folder + L"\\orvosrvc.ini", settings);
  return folder;
}

// Each installation names things after its own version; several are loaded at once.
TEST(PradelNames, VersionOfEachInstallation) {
  struct Case {
    const wchar_t* folder;
    const wchar_t* settings;
    const char* version;
  };
  const Case cases[] = {
      {L"names-251", L"[Product]\r\nVersion=2.5.1\r\n", "2.5.1"},
      {L"names-300", L"[Product]\r\nVersion=3.0.0-rc_1\r\n", "3.0.0-rc_1"},
      // Spaces and printable punctuation are kept as written: a space and an
      // underscore give two names.
      {L"names-space", L"[Product]\r\nVersion=2.0 beta\r\n", "2.0 beta"},
      {L"names-underscore", L"[Product]\r\nVersion=2.0_beta\r\n", "2.0_beta"},
      {L"names-punct", L"[Product]\r\nVersion=4.0 (rc:1)+x!#%&*?<>|'~`@$^={}[];,\"\r\n",
       "4.0 (rc:1)+x!#%&*?<>|'~`@$^={}[];,\""},
      // Quotes around the whole value are the settings file's, not the version's.
      {L"names-quoted", L"[Product]\r\nVersion=\"5.0 rc\"\r\n", "5.0 rc"},
      // No file, no key, an empty value: the default.
      {L"names-nofile", nullptr, "1.0.0"},
      {L"names-nokey", L"[Product]\r\nOther=9\r\n", "1.0.0"},
      {L"names-empty", L"[Product]\r\nVersion=\r\n", "1.0.0"},
  };
  std::vector<std::unique_ptr<Pradel>> loaded;
  for (const Case& c : cases) {
    loaded.push_back(std::make_unique<Pradel>(Installation(c.folder, c.settings)));
    ASSERT_TRUE(loaded.back()->library.loaded());
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string version = cases[i].version;
    const Pradel& pradel = *loaded[i];
    EXPECT_EQ(Name(pradel.regKeyName, "OrvoAgent"), "OrvoAgent_" + version);
    EXPECT_EQ(Name(pradel.eventName, "OrvoStop"), "OrvoStop_" + version);
    // The namespace prefix stays in front.
    EXPECT_EQ(Name(pradel.eventName, "Global\\OrvoStop"), "Global\\OrvoStop_" + version);
    EXPECT_EQ(Name(pradel.eventName, "Local\\OrvoStop"), "Local\\OrvoStop_" + version);
    // Read once: a later change of the file does not change the names of this process.
    if (cases[i].settings != nullptr) {
      WriteIni(orvotest::WorkDir() + L"\\" + cases[i].folder + L"\\orvosrvc.ini", L"[Product]\r\nVersion=9.9.9\r\n");
      EXPECT_EQ(Name(pradel.regKeyName, "OrvoAgent"), "OrvoAgent_" + version);
    }
  }
  EXPECT_NE(Name(loaded[0]->regKeyName, "OrvoAgent"), Name(loaded[1]->regKeyName, "OrvoAgent"));
  EXPECT_NE(Name(loaded[2]->regKeyName, "OrvoAgent"), Name(loaded[3]->regKeyName, "OrvoAgent"));
  EXPECT_NE(Name(loaded[2]->eventName, "OrvoStop"), Name(loaded[3]->eventName, "OrvoStop"));
}

// A version of n characters: a tag of its length, then "x"s.
std::string VersionOfLength(size_t length) {
  std::string version = "L" + std::to_string(length) + "-";
  version.resize(length, 'x');
  return version;
}

// A long version is kept whole wherever the name it makes is valid, and gives
// no name where it is not: never cut, never replaced by a default.
TEST(PradelNames, LongVersionsAreKeptWholeOrGiveNoName) {
  // "Agent Server_" is 13 characters, service names hold 256: versions up to 243.
  // "Global\OrvoSrvcIsRunning_" is 24, kernel object names hold 259: up to 235.
  // "a_" is 2: up to 257, the longest version any name can hold.
  struct Case {
    size_t length;
    bool service;   // "Agent Server" through GetRegKeyNameByVersion
    bool running;   // "Global\OrvoSrvcIsRunning" through GetEventNameByVersion
    bool shortest;  // "a" through GetEventNameByVersion
  };
  const Case cases[] = {
      {50, true, true, true},    {63, true, true, true},    {64, true, true, true},     {65, true, true, true},
      {200, true, true, true},   {234, true, true, true},   {235, true, false, true},   {243, true, false, true},
      {244, false, false, true}, {257, false, false, true}, {258, false, false, false}, {5000, false, false, false},
  };
  std::vector<std::unique_ptr<Pradel>> loaded;
  for (const Case& c : cases) {
    const std::string version = VersionOfLength(c.length);
    const std::wstring settings = L"[Product]\r\nVersion=" + std::wstring(version.begin(), version.end()) + L"\r\n";
    loaded.push_back(
        std::make_unique<Pradel>(Installation(L"names-length-" + std::to_wstring(c.length), settings.c_str())));
    ASSERT_TRUE(loaded.back()->library.loaded());
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string version = VersionOfLength(c.length);
    SCOPED_TRACE("version of " + std::to_string(c.length) + " characters");
    EXPECT_EQ(Name(loaded[i]->regKeyName, "Agent Server"), c.service ? "Agent Server_" + version : "<0>");
    EXPECT_EQ(Name(loaded[i]->eventName, "Global\\OrvoSrvcIsRunning"),
              c.running ? "Global\\OrvoSrvcIsRunning_" + version : "<0>");
    EXPECT_EQ(Name(loaded[i]->eventName, "a"), c.shortest ? "a_" + version : "<0>");
  }
}

// A version that no service or kernel object name may hold gives no name at
// all, in whichever encoding the settings file is written.
TEST(PradelNames, VersionsThatNoNameMayHoldGiveNoName) {
  struct Case {
    const char* label;
    std::string bytes;  // the whole settings file
  };
  auto utf16 = [](const std::wstring& text) {
    std::string bytes = "\xFF\xFE";
    bytes.append(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
    return bytes;
  };
  const Case cases[] = {
      // Non-ASCII: two such versions must never meet on one name.
      {"e acute, UTF-16", utf16(L"[Product]\r\nVersion=3.0\u00e9\r\n")},
      {"u umlaut, UTF-16", utf16(L"[Product]\r\nVersion=3.0\u00fc\r\n")},
      {"CJK, UTF-16", utf16(L"[Product]\r\nVersion=3.0\u4e2d\r\n")},
      {"outside the BMP, UTF-16", utf16(L"[Product]\r\nVersion=3.0\U0001F600\r\n")},
      {"e acute, UTF-8", "\xEF\xBB\xBF[Product]\r\nVersion=3.0\xC3\xA9\r\n"},
      {"e acute, ANSI", "[Product]\r\nVersion=3.0\xE9\r\n"},
      // Separators.
      {"backslash", utf16(L"[Product]\r\nVersion=2.0\\beta\r\n")},
      {"slash", utf16(L"[Product]\r\nVersion=2.0/beta\r\n")},
      {"Global prefix", utf16(L"[Product]\r\nVersion=Global\\x\r\n")},
      // Control characters.
      {"0x01", utf16(L"[Product]\r\nVersion=2.0\x01x\r\n")},
      {"TAB", utf16(L"[Product]\r\nVersion=2.0\tx\r\n")},
      {"0x1F", utf16(L"[Product]\r\nVersion=2.0\x1Fx\r\n")},
      {"DEL", utf16(L"[Product]\r\nVersion=2.0\x7Fx\r\n")},
      // Spaces at an end survive only in quotes.
      {"leading space", utf16(L"[Product]\r\nVersion=\" 2.0\"\r\n")},
      {"trailing space", utf16(L"[Product]\r\nVersion=\"2.0 \"\r\n")},
      {"only spaces", utf16(L"[Product]\r\nVersion=\"   \"\r\n")},
  };
  constexpr char kSentinel = '\x5A';
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::wstring folder = Installation(L"names-refused-" + std::to_wstring(++index), nullptr);
    WriteBytes(folder + L"\\orvosrvc.ini", c.bytes);
    Pradel pradel(folder);
    ASSERT_TRUE(pradel.library.loaded());
    struct Call {
      NameFunction function;
      const char* base;
    };
    for (const Call& call : {Call{pradel.regKeyName, "Agent Server"}, Call{pradel.eventName, "OrvoStop"},
                             Call{pradel.eventName, "Global\\OrvoSrvcIsRunning"}}) {
      std::vector<char> buffer(512, kSentinel);
      EXPECT_EQ(call.function(call.base, buffer.data(), static_cast<unsigned long>(buffer.size())), 0) << call.base;
      for (size_t i = 0; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], kSentinel) << call.base << " byte " << i;
    }
  }
}

// Two other processes of one installation get the name that this one gets.
TEST(PradelNames, SameNameInEveryProcess) {
  const std::wstring folder = Installation(L"names-processes", L"[Product]\r\nVersion=7.1\r\n");
  const std::wstring helper = InstallHelper(folder);
  Pradel pradel(folder);
  struct Case {
    const wchar_t* kind;
    const char* base;
    NameFunction function;
  };
  const Case cases[] = {
      {L"event", "Global\\OrvoStop", pradel.eventName},
      {L"reg", "OrvoAgent", pradel.regKeyName},
  };
  for (const Case& c : cases) {
    const std::string expected = Name(c.function, c.base);
    EXPECT_NE(expected, "<0>");
    for (int run = 0; run < 2; ++run) {
      const std::wstring out = folder + L"\\name" + std::to_wstring(run) + L".txt";
      const std::wstring base(c.base, c.base + strlen(c.base));
      const orvotest::ProcessResult result = orvotest::RunProcess(helper, {L"name", c.kind, base, out});
      EXPECT_EQ(result.startError, 0u);
      EXPECT_EQ(result.exitCode, 0u) << result.err;
      EXPECT_EQ(ReadFileBytes(out), expected) << ToUtf8(c.kind) << " run " << run;
    }
  }
}

// Base names that give no valid name, and null arguments.
TEST(PradelNames, InvalidBaseNames) {
  const std::wstring folder = Installation(L"names-invalid", L"[Product]\r\nVersion=2.5.1\r\n");
  Pradel pradel(folder);
  // "_2.5.1" is 6 characters: a base of 250 gives the longest service name, 256.
  const std::string base250(250, 'a');
  const std::string base251(251, 'a');
  // Kernel object names hold at most MAX_PATH - 1 characters.
  const std::string object253(253, 'b');
  const std::string object254(254, 'b');
  struct Case {
    std::string base;
    bool regValid;
    bool eventValid;
  };
  const Case cases[] = {
      {"", false, false},         {"a\\b", false, false},    {"a/b", false, true},  // a slash is fine in an object name
      {"Global\\", false, false}, {"Local\\", false, false}, {"Global\\a\\b", false, false}, {"Global\\a", false, true},
      {base250, true, true},      {base251, false, true},    {object253, false, true},       {object254, false, false},
  };
  for (const Case& c : cases) {
    char name[1024];
    EXPECT_EQ(pradel.regKeyName(c.base.c_str(), name, sizeof(name)), c.regValid ? 1 : 0)
        << "reg " << c.base.size() << " " << c.base.substr(0, 20);
    EXPECT_EQ(pradel.eventName(c.base.c_str(), name, sizeof(name)), c.eventValid ? 1 : 0)
        << "event " << c.base.size() << " " << c.base.substr(0, 20);
  }
  char name[64];
  for (NameFunction function : {pradel.regKeyName, pradel.eventName}) {
    EXPECT_EQ(function(nullptr, name, sizeof(name)), 0);
    EXPECT_EQ(function("OrvoAgent", nullptr, sizeof(name)), 0);
    EXPECT_EQ(function("OrvoAgent", name, 0), 0);
  }
}

// A result that does not fit (NUL included) gives 0 and leaves every byte as it was.
TEST(PradelNames, CapacityBoundary) {
  const std::wstring folder = Installation(L"names-capacity", L"[Product]\r\nVersion=2.5.1\r\n");
  Pradel pradel(folder);
  struct Case {
    NameFunction function;
    const char* base;
    const char* expected;
  };
  const Case cases[] = {
      {pradel.regKeyName, "OrvoAgent", "OrvoAgent_2.5.1"},
      {pradel.eventName, "Global\\OrvoStop", "Global\\OrvoStop_2.5.1"},
  };
  constexpr char kSentinel = '\x5A';
  for (const Case& c : cases) {
    const unsigned long fit = static_cast<unsigned long>(strlen(c.expected) + 1);
    for (unsigned long capacity : {1ul, fit - 2, fit - 1, fit, fit + 1}) {
      std::vector<char> buffer(64, kSentinel);
      const ORVO_BOOL8 result = c.function(c.base, buffer.data(), capacity);
      if (capacity >= fit) {
        EXPECT_EQ(result, 1) << c.base << " capacity " << capacity;
        EXPECT_STREQ(buffer.data(), c.expected);
        for (size_t i = fit; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], kSentinel) << "byte " << i;
      } else {
        EXPECT_EQ(result, 0) << c.base << " capacity " << capacity;
        for (size_t i = 0; i < buffer.size(); ++i) {
          ASSERT_EQ(buffer[i], kSentinel) << c.base << " capacity " << capacity << " byte " << i;
        }
      }
    }
  }
}

// The scripted fixture fails both exports for the listed base names, with or without a prefix.
TEST(PradelNames, ScriptedFixture) {
  const std::wstring folder = Installation(L"names-scripted", L"[Product]\r\nVersion=2.5.1\r\n");
  InstallFixture(folder, L"pradel-scripted", L"pradel.dll");
  WriteIni(folder + L"\\fixture.ini", L"[Pradel]\r\nFail=OrvoStop|OrvoAgent\r\n");
  Pradel pradel(folder);
  EXPECT_EQ(Name(pradel.regKeyName, "OrvoAgent"), "<0>");
  EXPECT_EQ(Name(pradel.eventName, "OrvoAgent"), "<0>");
  EXPECT_EQ(Name(pradel.eventName, "OrvoStop"), "<0>");
  EXPECT_EQ(Name(pradel.eventName, "Global\\OrvoStop"), "<0>");
  EXPECT_EQ(Name(pradel.regKeyName, "OrvoOther"), "OrvoOther_2.5.1");
  EXPECT_EQ(Name(pradel.eventName, "Global\\OrvoOther"), "Global\\OrvoOther_2.5.1");
}

}  // namespace
}  // namespace companion_test
