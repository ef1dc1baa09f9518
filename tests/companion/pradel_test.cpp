// pradel.dll: versioned names per installation, their validity, and the rule
// that a result that does not fit writes nothing.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "companion_install.h"
#include "pradel.h"

namespace companion_test {
namespace {

struct Pradel {
  explicit Pradel(const std::wstring& folder)
      : library(folder + L"\\pradel.dll"),
        regKeyName(library.Get<decltype(&GetRegKeyNameByVersion)>("GetRegKeyNameByVersion")),
        eventName(library.Get<decltype(&GetEventNameByVersion)>("GetEventNameByVersion")) {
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
      // Characters that no name may hold become "_".
      {L"names-odd", L"[Product]\r\nVersion=4.0 beta/x\\y:\u00e9\r\n", "4.0_beta_x_y__"},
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
      WriteIni(std::wstring(Env(L"ORVO_TEST_WORK")) + L"\\" + cases[i].folder + L"\\orvosrvc.ini",
               L"[Product]\r\nVersion=9.9.9\r\n");
      EXPECT_EQ(Name(pradel.regKeyName, "OrvoAgent"), "OrvoAgent_" + version);
    }
  }
  EXPECT_NE(Name(loaded[0]->regKeyName, "OrvoAgent"), Name(loaded[1]->regKeyName, "OrvoAgent"));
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
      EXPECT_EQ(RunProcess(helper, std::wstring(L"companion_helper.exe name ") + c.kind + L" " + base +
                                       L" " + out),
                0u);
      EXPECT_EQ(ReadBytes(out), expected) << Utf8(c.kind) << " run " << run;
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
      {"", false, false},
      {"a\\b", false, false},
      {"a/b", false, true},  // a slash is fine in an object name
      {"Global\\", false, false},
      {"Local\\", false, false},
      {"Global\\a\\b", false, false},
      {"Global\\a", false, true},
      {base250, true, true},
      {base251, false, true},
      {object253, false, true},
      {object254, false, false},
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
