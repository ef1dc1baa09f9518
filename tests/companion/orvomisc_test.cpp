// orvomisc.dll: the start-up options record, the root directory and the log
// options, each read from the installation's orvosrvc.ini.
#include <windows.h>

#include <gtest/gtest.h>

#include <stddef.h>
#include <string.h>

#include <string>
#include <vector>

#include "companion_install.h"
#include "lumkit.h"
#include "orvomisc.h"

namespace companion_test {
namespace {

// Runs the exports of orvomisc.dll against an orvosrvc.ini that each test writes with Settings.
// Results are checked twice: in what the export returns, and in the ERROR records that NewErrors
// picks out of the trace file.
class OrvomiscTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_folder = MakeInstall(CurrentTestName(), {L"lumkit.dll", L"orvomisc.dll"});
    // lumkit first, so that orvomisc binds to this copy; its records go to a file of this case.
    m_lumkit = std::make_unique<Library>(m_folder + L"\\lumkit.dll");
    m_setLogOptions = GET_PROC_ADDRESS_BY_DECLARATION(m_lumkit->get(), SetLogOptions);
    m_write = GET_PROC_ADDRESS_BY_DECLARATION(m_lumkit->get(), WriteLogEntry);
    ASSERT_NE(m_setLogOptions, nullptr);
    // Set before LoadMisc, so that whatever orvomisc logs from its loading on lands in the trace
    // file.
    ASSERT_EQ(m_setLogOptions(TraceFile().c_str(), LUMKIT_ALL_LEVELS), 1);
    LoadMisc();
  }

  // Separate from SetUp so that ScriptedFixture can load another build. The three pointers belong
  // to the module in m_misc and have to be fetched again with it.
  void LoadMisc() {
    // The new Library is constructed before the assignment drops the old one. A caller that wants
    // a different build must therefore reset m_misc first, or the old module is still loaded from
    // the same path.
    m_misc = std::make_unique<Library>(m_folder + L"\\orvomisc.dll");
    m_logOptions = GET_PROC_ADDRESS_BY_DECLARATION(m_misc->get(), SetAdmnConAdmnSrvLogOptions);
    m_rootDir = GET_PROC_ADDRESS_BY_DECLARATION(m_misc->get(), GetAdmnConRootDir);
    m_options = GET_PROC_ADDRESS_BY_DECLARATION(m_misc->get(), GetAgentServerStartUpOptions);
    ASSERT_NE(m_logOptions, nullptr);
    ASSERT_NE(m_rootDir, nullptr);
    ASSERT_NE(m_options, nullptr);
  }

  std::wstring TraceFile() const { return m_folder + L"\\trace.log"; }
  // The tests treat each call as the complete file: keys from an earlier call must not remain.
  void Settings(const std::wstring& content) { WriteIni(m_folder + L"\\orvosrvc.ini", content); }

  // Texts of the ERROR records written since the last call.
  std::vector<std::string> NewErrors() {
    std::vector<std::string> errors;
    const std::vector<LogRecord> records = ReadWholeRecords(TraceFile());
    // m_seenRecords is the index of the first unread record: with 3 seen and 5 in the file,
    // records 3 and 4 are looked at.
    for (size_t i = m_seenRecords; i < records.size(); ++i) {
      EXPECT_EQ(records[i].module, "orvomisc.dll");
      if (records[i].level == "ERROR") errors.push_back(records[i].text);
    }
    // Advances past records of every level, so a call whose result is ignored still clears the way
    // for the next check.
    m_seenRecords = records.size();
    return errors;
  }

  std::wstring RootDir() {
    // The export takes the size in bytes, not characters, so sizeof is right here and passes 2048.
    wchar_t root[1024];
    EXPECT_EQ(m_rootDir(root, sizeof(root)), 1);
    return root;
  }

  std::wstring m_folder;
  std::unique_ptr<Library> m_lumkit;
  std::unique_ptr<Library> m_misc;
  // The pointer types come from the declarations in the headers, so a changed signature shows up
  // when the tests are compiled.
  decltype(&SetLogOptions) m_setLogOptions = nullptr;
  decltype(&WriteLogEntry) m_write = nullptr;
  decltype(&SetAdmnConAdmnSrvLogOptions) m_logOptions = nullptr;
  decltype(&GetAdmnConRootDir) m_rootDir = nullptr;
  decltype(&GetAgentServerStartUpOptions) m_options = nullptr;
  // Counts records of trace.log only; LogOptions reads the other log files directly.
  size_t m_seenRecords = 0;
};

// Both parts must occur in the same text, in either order. An empty part2 matches everything,
// which callers use to look for one part alone.
bool Contains(const std::vector<std::string>& texts, const std::string& part1, const std::string& part2) {
  for (const std::string& text : texts) {
    if (text.find(part1) != std::string::npos && text.find(part2) != std::string::npos) return true;
  }
  return false;
}

// Serves failure messages and searches across all texts at once; no texts give an empty string.
std::string Joined(const std::vector<std::string>& texts) {
  std::string all;
  for (const std::string& text : texts) all += text + "\n";
  return all;
}

// Lets the table-driven tests read a field by offset. Only the field's own width is read, so a
// neighbouring field cannot leak into the value, and memcpy makes the alignment of the offset
// irrelevant.
unsigned long FieldValue(const AGENT_SERVER_STARTUP_OPTIONS& options, size_t offset, size_t size) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&options) + offset;
  if (size == 2) {
    WORD word;
    memcpy(&word, bytes, sizeof(word));
    return word;
  }
  DWORD dword;
  memcpy(&dword, bytes, sizeof(dword));
  return dword;
}

// Expands to two initializers, offset and size, so a row such as {L"wValue1=0", FIELD(wValue1), 0}
// fills all four members of NumberCase.
#define FIELD(name) offsetof(AGENT_SERVER_STARTUP_OPTIONS, name), sizeof(AGENT_SERVER_STARTUP_OPTIONS::name)

struct NumberCase {
  const wchar_t* line;  // as written in [StartUp]
  size_t offset;
  size_t size;
  unsigned long expected;
};

// Every field from its key: 0, the top of each range, hex, spaces around the value.
const NumberCase kNumbers[] = {
    {L"wValue1=0", FIELD(wValue1), 0},
    {L"wValue2=65535", FIELD(wValue2), 65535},
    {L"wValue3=0x1F", FIELD(wValue3), 0x1F},
    {L"wValue4=0X00ff", FIELD(wValue4), 0xFF},
    {L"dwValue1=4294967295", FIELD(dwValue1), 4294967295ul},
    {L"dwValue2=0xFFFFFFFF", FIELD(dwValue2), 0xFFFFFFFFul},
    {L"dwValue3=123456789", FIELD(dwValue3), 123456789},
    {L"dwValue4=4", FIELD(dwValue4), 4},
    {L"dwValue5=5", FIELD(dwValue5), 5},
    {L"dwValue6 =  66  ", FIELD(dwValue6), 66},
    {L"dwValue7=007", FIELD(dwValue7), 7},
    {L"dwValue8=8", FIELD(dwValue8), 8},
    {L"dwValue9=0x9", FIELD(dwValue9), 9},
    {L"dwValue10=10", FIELD(dwValue10), 10},
    {L"dwValue11=11", FIELD(dwValue11), 11},
    {L"dwValue12=12", FIELD(dwValue12), 12},
    {L"dwValue13=13", FIELD(dwValue13), 13},
};

TEST_F(OrvomiscTest, DefaultsWithoutSettingsFile) {
  // The fill of 0xCC proves that the export writes the zeros itself: a byte it skipped would still
  // be 0xCC.
  std::vector<unsigned char> record(sizeof(AGENT_SERVER_STARTUP_OPTIONS), 0xCC);
  ASSERT_EQ(m_options(reinterpret_cast<AGENT_SERVER_STARTUP_OPTIONS*>(record.data())), 1);
  // Goes byte by byte over the whole record, so reserved bytes are covered along with the named
  // fields.
  for (size_t i = 0; i < record.size(); ++i) ASSERT_EQ(record[i], 0) << "byte " << i;
  EXPECT_EQ(RootDir(), m_folder + L"\\");
  EXPECT_EQ(m_options(nullptr), 0);
  // Only [StartUp] is searched for, as the null call just before may have left an error of its
  // own. A missing file must not be reported as a bad value.
  EXPECT_EQ(Joined(NewErrors()).find("[StartUp]"), std::string::npos);
}

TEST_F(OrvomiscTest, ValuesReadBack) {
  // The texts hold characters outside ASCII and inner spaces, both of which must come back
  // unchanged.
  std::wstring ini =
      L"[StartUp]\r\nwszText1=Gr\u00fc\u00dfe \u2713 one\r\nwszText2=second text\r\n"
      L"abBlock=00ff10\r\n";
  // No section header comes in between, so these lines still belong to [StartUp].
  for (const NumberCase& c : kNumbers) ini += std::wstring(c.line) + L"\r\n";
  Settings(ini);
  AGENT_SERVER_STARTUP_OPTIONS options;
  ASSERT_EQ(m_options(&options), 1);
  EXPECT_STREQ(options.wszText1, L"Gr\u00fc\u00dfe \u2713 one");
  EXPECT_STREQ(options.wszText2, L"second text");
  EXPECT_EQ(options.abBlock[0], 0x00);
  EXPECT_EQ(options.abBlock[1], 0xFF);
  EXPECT_EQ(options.abBlock[2], 0x10);
  // The setting gives three bytes; the fourth shows that the rest of the block is cleared, as
  // options was not initialized here.
  EXPECT_EQ(options.abBlock[3], 0x00);
  for (const NumberCase& c : kNumbers) {
    EXPECT_EQ(FieldValue(options, c.offset, c.size), c.expected) << ToUtf8(c.line);
  }
  for (unsigned char b : options.abReserved) EXPECT_EQ(b, 0);
  EXPECT_TRUE(NewErrors().empty());
}

// A number that is out of range or no number is traced and takes 0; the rest is read.
TEST_F(OrvomiscTest, UnusableNumbersTakeTheDefault) {
  // Some values lie just past the range: 65536 for a WORD, 4294967296 for a DWORD. Others begin
  // with a usable number: 12ab, 1e3 and 7 7 would give 12, 1 and 7 if reading stopped at the first
  // bad character, so a 0 shows that the whole value was refused.
  const NumberCase bad[] = {
      {L"wValue1=65536", FIELD(wValue1), 0},        {L"wValue2=-1", FIELD(wValue2), 0},
      {L"wValue3=12ab", FIELD(wValue3), 0},         {L"wValue4=0x", FIELD(wValue4), 0},
      {L"dwValue1=4294967296", FIELD(dwValue1), 0}, {L"dwValue2=0x100000000", FIELD(dwValue2), 0},
      {L"dwValue3=1e3", FIELD(dwValue3), 0},        {L"dwValue5=+5", FIELD(dwValue5), 0},
      {L"dwValue6=7 7", FIELD(dwValue6), 0},        {L"dwValue7=99999999999999999999", FIELD(dwValue7), 0},
  };
  std::wstring ini = L"[StartUp]\r\ndwValue8=8\r\n";
  for (const NumberCase& c : bad) ini += std::wstring(c.line) + L"\r\n";
  Settings(ini);
  AGENT_SERVER_STARTUP_OPTIONS options;
  ASSERT_EQ(m_options(&options), 1);
  // A good key among the bad ones keeps its value, and the result above is still 1.
  EXPECT_EQ(options.dwValue8, 8u);
  const std::vector<std::string> errors = NewErrors();
  for (const NumberCase& c : bad) {
    EXPECT_EQ(FieldValue(options, c.offset, c.size), 0u) << ToUtf8(c.line);
    const std::string line = ToUtf8(c.line);
    const std::string key = line.substr(0, line.find('='));
    // For wValue1=65536 one record must hold both "[StartUp] wValue1=" and "65536". The record
    // matters because 65536 cut to 16 bits is also 0, so the field alone cannot tell a refused
    // value from a truncated one.
    EXPECT_TRUE(Contains(errors, "[StartUp] " + key + "=", line.substr(line.find('=') + 1)))
        << line << " not traced in:\n"
        << Joined(errors);
  }
}

// A text of 259 characters fits its field; one of 260 does not, and the record is unusable.
TEST_F(OrvomiscTest, TextLengthBoundary) {
  struct Case {
    const wchar_t* key;
    size_t length;
    ORVO_BOOL8 result;
  };
  // 259 characters and the terminator take 260 units, the most the field holds. Each field is
  // tried on both sides of that limit.
  const Case cases[] = {
      {L"wszText1", 259, 1},
      {L"wszText1", 260, 0},
      {L"wszText2", 259, 1},
      {L"wszText2", 300, 0},
  };
  for (const Case& c : cases) {
    // A character outside ASCII shows that the limit counts characters: in UTF-8 this one takes
    // two bytes, so 259 of them would be 518.
    const std::wstring text(c.length, L'\u00e9');
    Settings(L"[StartUp]\r\n" + std::wstring(c.key) + L"=" + text + L"\r\ndwValue1=5\r\n");
    AGENT_SERVER_STARTUP_OPTIONS options;
    EXPECT_EQ(m_options(&options), c.result) << ToUtf8(c.key) << " " << c.length;
    // Holds for result 0 as well: a text that does not fit makes the call fail but does not stop
    // the other keys from being read.
    EXPECT_EQ(options.dwValue1, 5u);
    const wchar_t* field = wcscmp(c.key, L"wszText1") == 0 ? options.wszText1 : options.wszText2;
    const std::vector<std::string> errors = NewErrors();
    if (c.result) {
      EXPECT_EQ(std::wstring(field), text);
      EXPECT_TRUE(errors.empty()) << Joined(errors);
    } else {
      EXPECT_TRUE(Contains(errors, ToUtf8(c.key), "does not fit")) << Joined(errors);
    }
  }
}

TEST_F(OrvomiscTest, BlockFromHexDigits) {
  std::string full;  // 520 digits: every byte its index
  std::vector<unsigned char> fullBytes;
  for (int i = 0; i < 260; ++i) {
    char pair[3];
    // The mask keeps each number to two digits. Index 256 would otherwise be "100" and be cut to
    // "10" by the buffer; masked it gives "00", the same value the cast below stores.
    snprintf(pair, sizeof(pair), "%02x", i & 0xFF);
    full += pair;
    fullBytes.push_back(static_cast<unsigned char>(i));
  }
  struct Case {
    std::string digits;
    std::vector<unsigned char> bytes;  // the leading bytes; the rest is zero
    bool traced;
  };
  // "0x12" has an even length, so it is the x that rules it out, although numbers may carry that
  // prefix. The last case is 522 digits, one byte more than the block takes.
  const Case cases[] = {
      {"00ff10", {0x00, 0xFF, 0x10}, false},
      {"ABcd", {0xAB, 0xCD}, false},
      {full, fullBytes, false},
      // Odd length, not hex, too long: the block stays zero.
      {"abc", {}, true},
      {"zz", {}, true},
      {"0x12", {}, true},
      {full + "00", {}, true},
  };
  for (const Case& c : cases) {
    // Widening char by char is enough here, as the digits are plain ASCII.
    Settings(L"[StartUp]\r\nabBlock=" + std::wstring(c.digits.begin(), c.digits.end()) + L"\r\n");
    AGENT_SERVER_STARTUP_OPTIONS options;
    // An unusable block is traced but the call still gives 1, unlike a text that is too long.
    EXPECT_EQ(m_options(&options), 1) << c.digits.substr(0, 20);
    for (size_t i = 0; i < kStartupBlockBytes; ++i) {
      // The refused cases list no bytes, so the whole block must be zero: "abc" may not leave 0xAB
      // behind.
      const unsigned char expected = i < c.bytes.size() ? c.bytes[i] : 0;
      ASSERT_EQ(options.abBlock[i], expected) << c.digits.substr(0, 20) << " byte " << i;
    }
    const std::vector<std::string> errors = NewErrors();
    EXPECT_EQ(Contains(errors, "abBlock", ""), c.traced) << c.digits.substr(0, 20) << Joined(errors);
  }
}

// The record is read from the file once, then key by key from memory: each key
// is found as the profile functions find it, and given as they give it.
TEST_F(OrvomiscTest, KeysFoundAsTheProfileFunctionsFindThem) {
  // Placed before the wanted key in the same section, it makes a reader that stops after its first
  // piece of the section miss the key and return an empty text.
  const std::wstring filler = L"filler=" + std::wstring(40000, L'f') + L"\r\n";  // beyond the first read
  struct Case {
    const wchar_t* label;
    std::wstring ini;
    const wchar_t* text1;  // wszText1 as expected
  };
  // The expected texts are written out and also compared with the system's own answer below, so a
  // wrong entry in this table fails as well.
  const Case cases[] = {
      // Quotes: one enclosing pair of the same kind goes, anything else stays.
      {L"double quotes", L"[StartUp]\r\nwszText1=\"  two words  \"\r\n", L"  two words  "},
      {L"single quotes", L"[StartUp]\r\nwszText1='x'\r\n", L"x"},
      {L"one quote", L"[StartUp]\r\nwszText1=\"\r\n", L"\""},
      {L"mixed quotes", L"[StartUp]\r\nwszText1=\"x'\r\n", L"\"x'"},
      {L"one pair only", L"[StartUp]\r\nwszText1=\"\"x\"\"\r\n", L"\"x\""},
      {L"empty quotes", L"[StartUp]\r\nwszText1=\"\"\r\n", L""},
      {L"quote inside", L"[StartUp]\r\nwszText1=a\"b\r\n", L"a\"b"},
      // Names: letter case ignored, spaces around dropped, the first of a name wins.
      {L"key case", L"[StartUp]\r\nWSZTEXT1=upper\r\n", L"upper"},
      {L"section case", L"[startup]\r\nwszText1=lower\r\n", L"lower"},
      {L"spaces", L"[StartUp]\r\n  wszText1  =  spaced  \r\n", L"spaced"},
      {L"first key", L"[StartUp]\r\nwszText1=first\r\nwszText1=second\r\n", L"first"},
      {L"first section", L"[StartUp]\r\nwszText1=first\r\n[STARTUP]\r\nwszText1=second\r\n", L"first"},
      {L"first section without it", L"[StartUp]\r\ndwValue1=1\r\n[StartUp]\r\nwszText1=second\r\n", L""},
      // Lines that hold no value of it.
      {L"no equals", L"[StartUp]\r\nwszText1\r\n", L""},
      {L"comment", L"[StartUp]\r\n;wszText1=commented\r\n", L""},
      {L"other section", L"[Other]\r\nwszText1=elsewhere\r\n[StartUp]\r\n", L""},
      {L"prefix of a key", L"[StartUp]\r\nwszText=short\r\nwszText10=long\r\n", L""},
      {L"after a long section", L"[StartUp]\r\n" + filler + L"wszText1=at the end\r\n", L"at the end"},
  };
  for (const Case& c : cases) {
    Settings(c.ini);
    AGENT_SERVER_STARTUP_OPTIONS options;
    EXPECT_EQ(m_options(&options), 1) << ToUtf8(c.label);
    EXPECT_EQ(std::wstring(options.wszText1), c.text1) << ToUtf8(c.label);
    // Asks Windows for the same key in the same file, with a buffer of the field's size, counted
    // in characters.
    wchar_t direct[kStartupTextUnits] = {};
    GetPrivateProfileStringW(L"StartUp", L"wszText1", L"", direct, kStartupTextUnits,
                             (m_folder + L"\\orvosrvc.ini").c_str());
    EXPECT_EQ(std::wstring(options.wszText1), direct) << ToUtf8(c.label) << ": GetPrivateProfileStringW differs";
  }
  // Covers all cases at once, since nothing in the loop moved the read position. A missing key, a
  // stray line or an empty value is no error.
  EXPECT_TRUE(NewErrors().empty());
}

// Whatever the settings, nothing is written before or after the record.
TEST_F(OrvomiscTest, NothingWrittenOutsideTheRecord) {
  constexpr size_t kGuard = 64;
  constexpr unsigned char kSentinel = 0xA5;
  const std::wstring text259(259, L'x');
  const std::wstring block(520, L'f');
  // The first settings fill both texts, all 260 bytes of the block and dwValue13 to their limits;
  // the second goes one character over with wszText2.
  const std::wstring settings[] = {
      L"[StartUp]\r\nwszText1=" + text259 + L"\r\nwszText2=" + text259 + L"\r\nabBlock=" + block +
          L"\r\ndwValue13=0xFFFFFFFF\r\n",
      L"[StartUp]\r\nwszText2=" + text259 + L"y\r\n",  // does not fit: result 0
  };
  for (const std::wstring& content : settings) {
    Settings(content);
    std::vector<unsigned char> buffer(kGuard + sizeof(AGENT_SERVER_STARTUP_OPTIONS) + kGuard, kSentinel);
    // The record starts right after the front guard. Its result is not checked, because the guards
    // must hold whether the call succeeds or fails.
    m_options(reinterpret_cast<AGENT_SERVER_STARTUP_OPTIONS*>(buffer.data() + kGuard));
    // Checks both guards in one pass, from the outer ends inwards: i = 0 is the first and last
    // byte of the buffer, i = 63 the two bytes that touch the record.
    for (size_t i = 0; i < kGuard; ++i) {
      ASSERT_EQ(buffer[i], kSentinel) << "before, byte " << i;
      ASSERT_EQ(buffer[buffer.size() - 1 - i], kSentinel) << "after, byte " << i;
    }
  }
}

TEST_F(OrvomiscTest, RootDirectory) {
  const std::wstring parent = m_folder.substr(0, m_folder.rfind(L'\\'));
  struct Case {
    const wchar_t* value;  // null: no key
    std::wstring expected;
  };
  // A relative value starts from the installation folder, an absolute one stands as it is, and
  // ".." is resolved rather than kept. The result ends in exactly one backslash whether or not the
  // setting has one.
  const Case cases[] = {
      {nullptr, m_folder + L"\\"},
      {L"data", m_folder + L"\\data\\"},
      {L"data\\", m_folder + L"\\data\\"},
      {L"..\\up", parent + L"\\up\\"},
      {L"C:\\orvo\\root", L"C:\\orvo\\root\\"},
      {L"C:\\orvo\\root\\", L"C:\\orvo\\root\\"},
  };
  for (const Case& c : cases) {
    Settings(c.value ? L"[Paths]\r\nRootDir=" + std::wstring(c.value) + L"\r\n" : L"[Paths]\r\n");
    EXPECT_EQ(RootDir(), c.expected) << (c.value ? ToUtf8(c.value) : "(no key)");
  }

  // Exact fit and one byte short; a short buffer is left as it was.
  Settings(L"[Paths]\r\nRootDir=C:\\orvo\\root\r\n");
  const std::wstring expected = L"C:\\orvo\\root\\";
  // 13 characters and the terminator at two bytes each make 28. The loop therefore tries 0, 1, 26,
  // 27, 28 and 29; 26 bytes would hold the path but not its terminator.
  const unsigned long fit = static_cast<unsigned long>((expected.size() + 1) * sizeof(wchar_t));
  for (unsigned long bytes : {0ul, 1ul, fit - 2, fit - 1, fit, fit + 1}) {
    // Larger than any size passed and filled with a pattern, so that even part of a path written
    // by a failing call is noticed.
    std::vector<wchar_t> buffer(64, L'\x5A5A');
    const ORVO_BOOL8 result = m_rootDir(buffer.data(), bytes);
    EXPECT_EQ(result, bytes >= fit ? 1 : 0) << bytes << " bytes";
    if (result) {
      EXPECT_EQ(std::wstring(buffer.data()), expected);
    } else {
      for (size_t i = 0; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], L'\x5A5A') << bytes << " bytes, unit " << i;
    }
  }
  // The size would be enough, so it is the null pointer that is refused.
  EXPECT_EQ(m_rootDir(nullptr, 1024), 0);
  // Nothing is asserted about these errors, but reading them still checks that each record came
  // from orvomisc.dll.
  NewErrors();
}

// [Log] File and Levels reach lumkit; an unusable value is traced, its default used, result 0.
TEST_F(OrvomiscTest, LogOptions) {
  // Levels not a number: all levels, the file still applies.
  Settings(L"[Log]\r\nFile=first.log\r\nLevels=abc\r\n");
  // 0 reports the bad Levels value; the log file is switched all the same.
  EXPECT_EQ(m_logOptions(), 0);
  // NewErrors reads trace.log, so finding the record there shows that it was written before the
  // switch to first.log.
  EXPECT_TRUE(Contains(NewErrors(), "[Log] Levels=abc", "")) << "the trace went to the previous file";
  m_write(LOG_TRACE, "test", "LogOptions", "t.cpp", 1, "%s", "to first");
  std::vector<LogRecord> first = ReadWholeRecords(m_folder + L"\\first.log");
  // Exactly one record: the error about Levels did not go to the new file as well. That a TRACE
  // record arrives shows that all levels are on.
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].text, "to first");

  // A relative file in a new folder, and a filter.
  Settings(L"[Log]\r\nFile=logs2\\misc.log\r\nLevels=0x1\r\n");
  // The folder logs2 does not exist yet; the path is taken relative to the installation and the
  // folder is created on the way.
  EXPECT_EQ(m_logOptions(), 1);
  m_write(LOG_ERROR, "test", "LogOptions", "t.cpp", 2, "%s", "kept");
  m_write(LOG_TRACE, "test", "LogOptions", "t.cpp", 3, "%s", "filtered");
  std::vector<LogRecord> misc = ReadWholeRecords(m_folder + L"\\logs2\\misc.log");
  // Levels=0x1 lets the ERROR record through and drops the TRACE one.
  ASSERT_EQ(misc.size(), 1u);
  EXPECT_EQ(misc[0].text, "kept");

  // A file path too long: traced (to the file in use), the default file used.
  Settings(L"[Log]\r\nFile=" + std::wstring(2000, L'a') + L"\r\n");
  EXPECT_EQ(m_logOptions(), 0);
  misc = ReadWholeRecords(m_folder + L"\\logs2\\misc.log");
  // "kept" from before and the new error, which passes the 0x1 filter still in force when it is
  // written.
  ASSERT_EQ(misc.size(), 2u);
  EXPECT_EQ(misc[1].level, "ERROR");
  EXPECT_NE(misc[1].text.find("[Log] File="), std::string::npos) << misc[1].text.substr(0, 100);

  // No settings: the default file, every level.
  DeleteFileW((m_folder + L"\\orvosrvc.ini").c_str());
  // A missing file is no failure, unlike an unusable value: the defaults apply and the result is
  // 1.
  EXPECT_EQ(m_logOptions(), 1);
  // A DETAIL record would have been dropped by the earlier 0x1 filter, so its arrival shows that
  // the filter was replaced.
  m_write(LOG_DETAIL, "test", "LogOptions", "t.cpp", 4, "%s", "default");
  const std::vector<LogRecord> defaults = ReadWholeRecords(m_folder + L"\\logs\\orvosrvc.log");
  ASSERT_FALSE(defaults.empty());
  // The step with the long path already switched to this file, so it may hold earlier records;
  // only the last one is compared.
  EXPECT_EQ(defaults.back().text, "default");
}

// The scripted fixture fails each export on request, or gives the root without its separator.
TEST_F(OrvomiscTest, ScriptedFixture) {
  // Releases the module so that its file can be replaced. The three export pointers are stale from
  // here until LoadMisc fetches them again.
  m_misc.reset();
  InstallFixture(m_folder, L"orvomisc-scripted", L"orvomisc.dll");
  LoadMisc();
  AGENT_SERVER_STARTUP_OPTIONS options;
  wchar_t root[1024];
  // With no key set, the fixture succeeds like the product; this is the baseline for the failures
  // below.
  WriteIni(m_folder + L"\\fixture.ini", L"[Misc]\r\n");
  EXPECT_EQ(m_logOptions(), 1);
  EXPECT_EQ(m_options(&options), 1);
  EXPECT_EQ(m_rootDir(root, sizeof(root)), 1);
  EXPECT_EQ(std::wstring(root), m_folder + L"\\");

  // The module stays loaded while the settings change, so the fixture has to look at them on each
  // call.
  WriteIni(m_folder + L"\\fixture.ini", L"[Misc]\r\nFailLogOptions=1\r\nFailStartUpOptions=1\r\nFailRootDir=1\r\n");
  EXPECT_EQ(m_logOptions(), 0);
  EXPECT_EQ(m_options(&options), 0);
  EXPECT_EQ(m_rootDir(root, sizeof(root)), 0);

  // The Fail keys are gone with the old content, so the root directory succeeds again and differs
  // only in its missing backslash.
  WriteIni(m_folder + L"\\fixture.ini", L"[Misc]\r\nRootDirNoSeparator=1\r\n");
  EXPECT_EQ(m_rootDir(root, sizeof(root)), 1);
  EXPECT_EQ(std::wstring(root), m_folder);
}

}  // namespace
}  // namespace companion_test
