// Versioned names: base name, "_", the installed version. The version is read
// once per process, so every call of a process gives the same name.
#include "pradel.h"

#include <windows.h>

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "lumkit.h"
#include "settings.h"
#include "trace_record.h"

namespace {

constexpr char kTraceModule[] = "pradel.dll";

// The documented default when the settings name no version; never a stand-in
// for a version that is there but unusable.
constexpr char kDefaultVersion[] = "1.0.0";
// Service names (and the registry keys named after them) are limited to 256 characters.
constexpr size_t kServiceNameChars = 256;
// Kernel object names are limited to MAX_PATH characters, NUL included.
constexpr size_t kObjectNameChars = MAX_PATH - 1;
// No name can hold a longer version: a base of one character and "_" come first.
constexpr size_t kVersionChars = kObjectNameChars - 2;
// Room for a base name of any accepted length, "_" and the version.
constexpr size_t kNameBytes = kObjectNameChars + 2 + kVersionChars + 1;

constexpr const char* kNamespacePrefixes[] = {"Global\\", "Local\\"};

INIT_ONCE g_versionOnce = INIT_ONCE_STATIC_INIT;
char g_version[kVersionChars + 1];
bool g_versionValid = false;

// What a service name and a kernel object name both hold: printable ASCII but
// "\" (the object namespace separator) and "/" (refused in service names).
bool IsVersionChar(wchar_t c) { return c >= 0x20 && c <= 0x7E && c != L'\\' && c != L'/'; }

BOOL CALLBACK ReadVersion(PINIT_ONCE, PVOID, PVOID*) {
  wchar_t ini[orvo::settings::kPathUnits];
  if (!orvo::settings::FileInInstallFolder(orvo::settings::kSettingsFileName, ini, _countof(ini))) {
    ORVO_TRACE(LOG_ERROR, kTraceModule, __func__, "%s", "The settings file path is too long: no version, so no names");
    return TRUE;
  }
  wchar_t version[kVersionChars + 1];
  switch (orvo::settings::ReadText(ini, L"Product", L"Version", version, _countof(version))) {
    case orvo::settings::ReadStatus::kMissing:
      memcpy(g_version, kDefaultVersion, sizeof(kDefaultVersion));
      g_versionValid = true;
      return TRUE;
    case orvo::settings::ReadStatus::kTooLong:
      ORVO_TRACE(LOG_ERROR, kTraceModule, __func__, "[Product] Version is longer than %u characters: no names",
                 static_cast<unsigned>(kVersionChars));
      return TRUE;
    case orvo::settings::ReadStatus::kOk:
      break;
  }
  // Kept exactly as written, or refused: a cut or replaced version could be
  // another installation's.
  const size_t length = wcslen(version);
  for (size_t i = 0; i < length; ++i) {
    if (!IsVersionChar(version[i])) {
      ORVO_TRACE(LOG_ERROR, kTraceModule, __func__,
                 "[Product] Version holds U+%04X at character %u, which no name may hold: no names",
                 static_cast<unsigned>(version[i]), static_cast<unsigned>(i + 1));
      return TRUE;
    }
  }
  // The settings reader drops spaces around a value unless it is quoted, and
  // tools that take a service name on a command line trim them too: such a
  // version would name a service that looks like another installation's.
  if (version[0] == L' ' || version[length - 1] == L' ') {
    ORVO_TRACE(LOG_ERROR, kTraceModule, __func__, "%s", "[Product] Version starts or ends with a space: no names");
    return TRUE;
  }
  for (size_t i = 0; i <= length; ++i) g_version[i] = static_cast<char>(version[i]);
  g_versionValid = true;
  return TRUE;
}

// The installed version; null when it makes no valid name (traced once, when read).
const char* Version() {
  InitOnceExecuteOnce(&g_versionOnce, ReadVersion, nullptr, nullptr);
  return g_versionValid ? g_version : nullptr;
}

// base + "_" + version into name (kNameBytes). False when the base is longer than maxBaseChars.
bool Compose(const char* base, size_t maxBaseChars, const char* version, char (&name)[kNameBytes]) {
  const size_t baseLength = strnlen(base, maxBaseChars + 1);
  if (baseLength > maxBaseChars) return false;
  const size_t versionLength = strlen(version);
  memcpy(name, base, baseLength);
  name[baseLength] = '_';
  memcpy(name + baseLength + 1, version, versionLength + 1);
  return true;
}

// Writes the name only when it fits whole, NUL included.
ORVO_BOOL8 Deliver(const char* name, char* out, unsigned long capacity) {
  const size_t size = strlen(name) + 1;
  if (size > capacity) return 0;
  memcpy(out, name, size);
  return 1;
}

size_t NamespacePrefixLength(const char* name) {
  for (const char* prefix : kNamespacePrefixes) {
    const size_t length = strlen(prefix);
    if (_strnicmp(name, prefix, length) == 0) return length;
  }
  return 0;
}

#ifdef PRADEL_SCRIPTED
// The fixture fails for the base names listed in fixture.ini [Pradel] Fail=a|b|c,
// matched against the whole argument or the part after a namespace prefix.
bool IsScriptedFailure(const char* baseName) {
  wchar_t ini[orvo::settings::kPathUnits];
  wchar_t list[orvo::settings::kValueUnits];
  if (!orvo::settings::FileInInstallFolder(orvo::settings::kFixtureFileName, ini, _countof(ini)) ||
      orvo::settings::ReadText(ini, L"Pradel", L"Fail", list, _countof(list)) != orvo::settings::ReadStatus::kOk) {
    return false;
  }
  char narrow[orvo::settings::kValueUnits * 2];
  const int length = WideCharToMultiByte(CP_ACP, 0, list, -1, narrow, sizeof(narrow), nullptr, nullptr);
  if (length <= 0) return false;
  const char* bare = baseName + NamespacePrefixLength(baseName);
  for (char* token = narrow; token != nullptr;) {
    char* bar = strchr(token, '|');
    if (bar != nullptr) *bar = '\0';
    if (token[0] != '\0' && (strcmp(token, baseName) == 0 || strcmp(token, bare) == 0)) return true;
    token = bar != nullptr ? bar + 1 : nullptr;
  }
  return false;
}
#endif

}  // namespace

PRADEL_API ORVO_BOOL8 GetRegKeyNameByVersion(const char* baseName, char* versionedName, unsigned long capacity) {
  if (baseName == nullptr || versionedName == nullptr || capacity == 0) return 0;
#ifdef PRADEL_SCRIPTED
  if (IsScriptedFailure(baseName)) return 0;
#endif
  const char* version = Version();
  if (version == nullptr) return 0;
  char name[kNameBytes];
  const bool valid = baseName[0] != '\0' && strpbrk(baseName, "\\/") == nullptr &&
                     Compose(baseName, kServiceNameChars, version, name) && strlen(name) <= kServiceNameChars;
  if (!valid) {
    ORVO_TRACE(LOG_ERROR, kTraceModule, __func__, "Base name \"%.300s\" gives no valid service name", baseName);
    return 0;
  }
  return Deliver(name, versionedName, capacity);
}

PRADEL_API ORVO_BOOL8 GetEventNameByVersion(const char* baseName, char* versionedName, unsigned long capacity) {
  if (baseName == nullptr || versionedName == nullptr || capacity == 0) return 0;
#ifdef PRADEL_SCRIPTED
  if (IsScriptedFailure(baseName)) return 0;
#endif
  const char* version = Version();
  if (version == nullptr) return 0;
  // The namespace prefix stays in front: it is part of the base name.
  const char* bare = baseName + NamespacePrefixLength(baseName);
  char name[kNameBytes];
  const bool valid = bare[0] != '\0' && strchr(bare, '\\') == nullptr &&
                     Compose(baseName, kObjectNameChars, version, name) && strlen(name) <= kObjectNameChars;
  if (!valid) {
    ORVO_TRACE(LOG_ERROR, kTraceModule, __func__, "Base name \"%.300s\" gives no valid kernel object name", baseName);
    return 0;
  }
  return Deliver(name, versionedName, capacity);
}
