// Settings of the installation, read from orvosrvc.ini beside this DLL at every
// call, each call reading the file once: a missing file or key means the default,
// an unusable value is traced.
#include "orvomisc.h"

#include <windows.h>

#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "lumkit.h"
#include "settings.h"
#include "trace_record.h"

namespace {

// Turns the settings file into log options, a root directory or a start-up record, one exported
// function for each. Each gets the file's path from SettingsPath, reads through the settings
// helpers into local buffers, and checks and converts there before handing a result on. The log
// and start-up functions carry on after an unusable setting and report through their result, while
// the root directory function gives up at the first failure. No state is kept between calls.
constexpr char kTraceModule[] = "orvomisc.dll";

namespace settings = orvo::settings;
using settings::kPathUnits;

constexpr wchar_t kDefaultLogFile[] = L"logs\\orvosrvc.log";
// Room for a number as read, for the trace of an unusable one.
constexpr size_t kRawNumberUnits = 64;
// Two hex digits a byte.
constexpr size_t kBlockDigits = 2 * kStartupBlockBytes;

// On failure ini becomes an empty string and the callers skip reading, so the defaults they set
// beforehand stand. The array reference fixes the buffer at kPathUnits at compile time.
bool SettingsPath(wchar_t (&ini)[kPathUnits]) {
  if (settings::FileInInstallFolder(settings::kSettingsFileName, ini, kPathUnits)) return true;
  ORVO_TRACE(LOG_ERROR, kTraceModule, __func__, "%s", "The settings file path is too long; defaults are used");
  ini[0] = L'\0';
  return false;
}

#ifdef ORVOMISC_SCRIPTED
// fixture.ini [Misc] key=1 switches a behaviour of the fixture on.
bool IsScripted(const wchar_t* key) {
  wchar_t ini[kPathUnits];
  unsigned long value = 0;
  wchar_t raw[kRawNumberUnits];
  // The maximum of 1 makes a larger number kInvalid, so "2" leaves the behaviour off, just as a
  // missing key does.
  return settings::FileInInstallFolder(settings::kFixtureFileName, ini, kPathUnits) &&
         settings::ReadNumber(ini, L"Misc", key, 1, &value, raw, _countof(raw)) == settings::NumberStatus::kOk &&
         value == 1;
}
#endif

// A number setting; an unusable one is traced and leaves *value at its default.
void ReadNumberSetting(const settings::Section& section, const wchar_t* key, unsigned long max, unsigned long* value,
                       bool* usable) {
  wchar_t raw[kRawNumberUnits];
  // A missing key is not traced. The reader writes *value only for a valid number, so in both
  // other cases it still holds the caller's default, which the trace relies on. With max 65535,
  // "70000" is refused once the running result passes 65535.
  if (section.ReadNumber(key, max, value, raw, _countof(raw)) == settings::NumberStatus::kInvalid) {
    ORVO_TRACE_W(LOG_ERROR, kTraceModule, __func__,
                 L"[%s] %s=%s is not a number from 0 to %lu; the default %lu is used", section.Name(), key, raw, max,
                 *value);
    if (usable != nullptr) *usable = false;
  }
}

// A number field of the record, by offset: the record is packed, so no pointers to its fields.
struct NumberField {
  const wchar_t* key;
  size_t offset;
  size_t size;  // 2 (WORD) or 4 (DWORD)
};

// The member's name is also the settings key: ORVO_FIELD(wValue1) gives the key L"wValue1".
// Renaming a member of the record therefore renames its key in the settings file.
#define ORVO_FIELD(name) \
  NumberField { L## #name, offsetof(AGENT_SERVER_STARTUP_OPTIONS, name), sizeof(AGENT_SERVER_STARTUP_OPTIONS::name) }
// The start-up loop walks this table, so a number member not listed here is not read and stays
// zero.
constexpr NumberField kNumberFields[] = {
    ORVO_FIELD(wValue1),   ORVO_FIELD(wValue2),   ORVO_FIELD(wValue3),  ORVO_FIELD(wValue4),   ORVO_FIELD(dwValue1),
    ORVO_FIELD(dwValue2),  ORVO_FIELD(dwValue3),  ORVO_FIELD(dwValue4), ORVO_FIELD(dwValue5),  ORVO_FIELD(dwValue6),
    ORVO_FIELD(dwValue7),  ORVO_FIELD(dwValue8),  ORVO_FIELD(dwValue9), ORVO_FIELD(dwValue10), ORVO_FIELD(dwValue11),
    ORVO_FIELD(dwValue12), ORVO_FIELD(dwValue13),
};
#undef ORVO_FIELD

void ReadStartUpNumber(const settings::Section& startUp, const NumberField& field,
                       AGENT_SERVER_STARTUP_OPTIONS* options) {
  unsigned long value = 0;
  // The limit follows the field's size, so the cast to WORD below cannot lose bits. The null
  // pointer means that a bad number does not make the whole call fail.
  ReadNumberSetting(startUp, field.key, field.size == sizeof(WORD) ? 0xFFFFul : 0xFFFFFFFFul, &value, nullptr);
  // The offset is in bytes, hence the byte pointer; memcpy then stores the value even where
  // packing leaves the field unaligned.
  unsigned char* target = reinterpret_cast<unsigned char*>(options) + field.offset;
  if (field.size == sizeof(WORD)) {
    const WORD word = static_cast<WORD>(value);
    memcpy(target, &word, sizeof(word));
  } else {
    const DWORD dword = value;
    memcpy(target, &dword, sizeof(dword));
  }
}

// A text field of the record. False when it does not fit (the field is then empty).
bool ReadStartUpText(const settings::Section& startUp, const wchar_t* key, wchar_t* field) {
  // Read into a local buffer first, because a text that is too long still leaves its cut beginning
  // there, and that must not reach the record.
  wchar_t text[kStartupTextUnits];
  if (startUp.ReadText(key, text, kStartupTextUnits) == settings::ReadStatus::kTooLong) {
    ORVO_TRACE_W(LOG_ERROR, kTraceModule, __func__, L"[StartUp] %s does not fit in %u characters", key,
                 static_cast<unsigned>(kStartupTextUnits - 1));
    return false;
  }
  // A missing key leaves text empty, so just the NUL is copied. The rest of the field keeps the
  // zeros the record started with.
  memcpy(field, text, (wcslen(text) + 1) * sizeof(wchar_t));
  return true;
}

unsigned HexValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return static_cast<unsigned>(c - L'0');
  if (c >= L'a' && c <= L'f') return static_cast<unsigned>(c - L'a' + 10);
  if (c >= L'A' && c <= L'F') return static_cast<unsigned>(c - L'A' + 10);
  // One more than the largest digit value, so the caller detects a bad character with a test for
  // less than 16.
  return 16;
}

// abBlock: up to 520 hex digits, two a byte, the rest of the block zero.
void ReadStartUpBlock(const settings::Section& startUp, BYTE* block) {
  wchar_t digits[kBlockDigits + 1];
  const settings::ReadStatus status = startUp.ReadText(L"abBlock", digits, _countof(digits));
  if (status == settings::ReadStatus::kMissing) return;
  if (status == settings::ReadStatus::kTooLong) {
    ORVO_TRACE_W(LOG_ERROR, kTraceModule, __func__,
                 L"[StartUp] abBlock has more than %u hex digits; the block stays zero",
                 static_cast<unsigned>(kBlockDigits));
    return;
  }
  const size_t length = wcslen(digits);
  BYTE bytes[kStartupBlockBytes] = {};
  // Refusing an odd length before the loop keeps digits[i + 1] inside the text.
  bool valid = length % 2 == 0;
  for (size_t i = 0; valid && i < length; i += 2) {
    const unsigned high = HexValue(digits[i]);
    const unsigned low = HexValue(digits[i + 1]);
    valid = high < 16 && low < 16;
    // For "1aFF" the first pass gives 1 << 4 | 10 = 0x1A in bytes[0], the second 0xFF in bytes[1].
    bytes[i / 2] = static_cast<BYTE>(high << 4 | low);
  }
  if (!valid) {
    ORVO_TRACE_W(LOG_ERROR, kTraceModule, __func__,
                 L"[StartUp] abBlock=%s is not pairs of hex digits; the block stays zero", digits);
    return;
  }
  // Reached only when every pair was valid, so a bad digit near the end cannot leave a partly
  // filled block.
  memcpy(block, bytes, sizeof(bytes));
}

// The root directory from [Paths] RootDir, full and ending in a separator.
bool RootDir(wchar_t (&root)[kPathUnits]) {
  wchar_t ini[kPathUnits];
  // Stays empty when there is no settings path or no key, which selects the installation folder
  // itself below.
  wchar_t value[kPathUnits] = L"";
  if (SettingsPath(ini)) {
    if (settings::ReadText(ini, L"Paths", L"RootDir", value, kPathUnits) == settings::ReadStatus::kTooLong) {
      ORVO_TRACE_W(LOG_ERROR, kTraceModule, __func__, L"[Paths] RootDir=%s is too long", value);
      return false;
    }
  }
  const bool resolved = value[0] == L'\0' ? settings::InstallFolder(root, kPathUnits)
                                          : settings::ResolveInInstallFolder(value, root, kPathUnits);
  if (!resolved) {
    ORVO_TRACE_W(LOG_ERROR, kTraceModule, __func__, L"[Paths] RootDir=%s cannot be made a full path", value);
    return false;
  }
  const size_t length = wcslen(root);
  // InstallFolder cuts the path before its last backslash, so the default normally needs one
  // added; a configured path may already end in one.
  const bool hasSeparator = length > 0 && (root[length - 1] == L'\\' || root[length - 1] == L'/');
  if (!hasSeparator && !settings::AppendText(root, kPathUnits, L"\\")) {
    ORVO_TRACE_W(LOG_ERROR, kTraceModule, __func__, L"[Paths] RootDir=%s is too long", root);
    return false;
  }
#ifdef ORVOMISC_SCRIPTED
  if (IsScripted(L"RootDirNoSeparator")) root[wcslen(root) - 1] = L'\0';
#endif
  return true;
}

}  // namespace

ORVOMISC_API ORVO_BOOL8 SetAdmnConAdmnSrvLogOptions() {
#ifdef ORVOMISC_SCRIPTED
  if (IsScripted(L"FailLogOptions")) {
    ORVO_TRACE(LOG_ERROR, kTraceModule, __func__, "%s", "Fails on purpose (fixture.ini [Misc] FailLogOptions=1)");
    return 0;
  }
#endif
  // Once false it stays false: the result is then 0 even if a log file is opened successfully.
  bool usable = true;
  wchar_t ini[kPathUnits];
  wchar_t value[kPathUnits] = L"";
  unsigned long levels = LUMKIT_ALL_LEVELS;
  if (SettingsPath(ini)) {
    const settings::Section log(ini, L"Log");
    if (log.ReadText(L"File", value, kPathUnits) == settings::ReadStatus::kTooLong) {
      ORVO_TRACE_W(LOG_ERROR, kTraceModule, __func__, L"[Log] File=%s is too long; the default file is used", value);
      // The buffer holds the cut path; clearing it keeps the code below from opening a different
      // file.
      value[0] = L'\0';
      usable = false;
    }
    ReadNumberSetting(log, L"Levels", 0xFFFFFFFFul, &levels, &usable);
  } else {
    usable = false;
  }

  wchar_t path[kPathUnits];
  if (value[0] != L'\0' && !settings::ResolveInInstallFolder(value, path, kPathUnits)) {
    ORVO_TRACE_W(LOG_ERROR, kTraceModule, __func__,
                 L"[Log] File=%s cannot be made a full path; the default file is used", value);
    value[0] = L'\0';
    usable = false;
  }
  if (value[0] != L'\0') {
    if (SetLogOptions(path, levels)) return usable ? 1 : 0;
    // Taken before tracing, which could change the thread's last error.
    const DWORD error = GetLastError();
    ORVO_TRACE_W(LOG_ERROR, kTraceModule, __func__,
                 L"[Log] File=%s cannot be opened (error %lu); the default file is used", path, error);
    usable = false;
  }
  // Reached when no file is configured or the configured one failed. The levels read above still
  // apply to the default file.
  if (!settings::FileInInstallFolder(kDefaultLogFile, path, kPathUnits) || !SetLogOptions(path, levels)) {
    const DWORD error = GetLastError();
    ORVO_TRACE(LOG_ERROR, kTraceModule, __func__, "The default log file cannot be opened (error %lu)", error);
    return 0;
  }
  return usable ? 1 : 0;
}

ORVOMISC_API ORVO_BOOL8 GetAdmnConRootDir(wchar_t* pwszDir, unsigned long cbDir) {
  if (pwszDir == nullptr) {
    ORVO_TRACE(LOG_ERROR, kTraceModule, __func__, "%s", "No buffer for the root directory");
    return 0;
  }
#ifdef ORVOMISC_SCRIPTED
  if (IsScripted(L"FailRootDir")) {
    ORVO_TRACE(LOG_ERROR, kTraceModule, __func__, "%s", "Fails on purpose (fixture.ini [Misc] FailRootDir=1)");
    return 0;
  }
#endif
  wchar_t root[kPathUnits];
  if (!RootDir(root)) return 0;
  const size_t units = wcslen(root) + 1;
  // Compares in characters, rounding an odd byte count down. "C:\orvo\" needs 9 units with its
  // NUL, so 18 bytes suffice, while 17 give 8 units and are refused.
  if (units > cbDir / sizeof(wchar_t)) {
    ORVO_TRACE_W(LOG_ERROR, kTraceModule, __func__, L"The root directory %s does not fit in %lu bytes", root, cbDir);
    return 0;
  }
  wmemcpy(pwszDir, root, units);
  return 1;
}

ORVOMISC_API ORVO_BOOL8 GetAgentServerStartUpOptions(AGENT_SERVER_STARTUP_OPTIONS* pOptions) {
  if (pOptions == nullptr) {
    ORVO_TRACE(LOG_ERROR, kTraceModule, __func__, "%s", "No start-up options record");
    return 0;
  }
#ifdef ORVOMISC_SCRIPTED
  if (IsScripted(L"FailStartUpOptions")) {
    ORVO_TRACE(LOG_ERROR, kTraceModule, __func__, "%s", "Fails on purpose (fixture.ini [Misc] FailStartUpOptions=1)");
    return 0;
  }
#endif
  // Built here and copied whole: the caller's record is never half filled.
  AGENT_SERVER_STARTUP_OPTIONS options;
  // Zero is the default of every field, so without a settings path the caller gets an all-zero
  // record and the result 1.
  memset(&options, 0, sizeof(options));
  bool fits = true;
  wchar_t ini[kPathUnits];
  if (SettingsPath(ini)) {
    const settings::Section startUp(ini, L"StartUp");
    // The read stands before "&& fits" so that short-circuiting cannot skip the second text after
    // the first has failed.
    fits = ReadStartUpText(startUp, L"wszText1", options.wszText1) && fits;
    fits = ReadStartUpText(startUp, L"wszText2", options.wszText2) && fits;
    ReadStartUpBlock(startUp, options.abBlock);
    for (const NumberField& field : kNumberFields) ReadStartUpNumber(startUp, field, &options);
  }
  // Copied even when a text did not fit; that field is then empty and the result is 0.
  memcpy(pOptions, &options, sizeof(options));
  return fits ? 1 : 0;
}
