// Versioned names: base name, "_", the installed version. The version is read
// once per process, so every call of a process gives the same name.
#include "pradel.h"

#include <windows.h>

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "lumkit.h"
#include "settings.h"

#ifdef __FILE_NAME__
#define PRADEL_SOURCE_FILE __FILE_NAME__
#else
#define PRADEL_SOURCE_FILE __FILE__
#endif
#define PRADEL_TRACE(level, ...) \
  WriteLogEntry((level), "pradel.dll", __func__, PRADEL_SOURCE_FILE, __LINE__, __VA_ARGS__)

namespace {

constexpr char kDefaultVersion[] = "1.0.0";
// A version longer than this is not used (the default is).
constexpr size_t kVersionChars = 64;
// Service names (and the registry keys named after them) are limited to 256 characters.
constexpr size_t kServiceNameChars = 256;
// Kernel object names are limited to MAX_PATH characters, NUL included.
constexpr size_t kObjectNameChars = MAX_PATH - 1;
// Room for a base name of any accepted length, "_" and the version.
constexpr size_t kNameBytes = kObjectNameChars + 2 + kVersionChars + 1;

constexpr const char* kNamespacePrefixes[] = {"Global\\", "Local\\"};

INIT_ONCE g_versionOnce = INIT_ONCE_STATIC_INIT;
char g_version[kVersionChars + 1];

bool IsVersionChar(wchar_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') ||
         c == L'.' || c == L'_' || c == L'-';
}

BOOL CALLBACK ReadVersion(PINIT_ONCE, PVOID, PVOID*) {
  memcpy(g_version, kDefaultVersion, sizeof(kDefaultVersion));
  wchar_t ini[orvo::settings::kPathUnits];
  if (!orvo::settings::FileInInstallFolder(orvo::settings::kSettingsFileName, ini, _countof(ini))) {
    PRADEL_TRACE(LOG_ERROR, "%s", "The settings file path is too long; version 1.0.0 is used");
    return TRUE;
  }
  wchar_t version[kVersionChars + 1];
  switch (orvo::settings::ReadText(ini, L"Product", L"Version", version, _countof(version))) {
    case orvo::settings::ReadStatus::kMissing:
      return TRUE;
    case orvo::settings::ReadStatus::kTooLong:
      PRADEL_TRACE(LOG_ERROR, "[Product] Version is longer than %u characters; %s is used",
                   static_cast<unsigned>(kVersionChars), kDefaultVersion);
      return TRUE;
    case orvo::settings::ReadStatus::kOk:
      break;
  }
  // Only characters that every kind of name accepts.
  size_t i = 0;
  for (; version[i] != L'\0'; ++i) g_version[i] = IsVersionChar(version[i]) ? static_cast<char>(version[i]) : '_';
  g_version[i] = '\0';
  return TRUE;
}

const char* Version() {
  InitOnceExecuteOnce(&g_versionOnce, ReadVersion, nullptr, nullptr);
  return g_version;
}

// base + "_" + version into name (kNameBytes). False when the base is longer than maxBaseChars.
bool Compose(const char* base, size_t maxBaseChars, char (&name)[kNameBytes]) {
  const size_t baseLength = strnlen(base, maxBaseChars + 1);
  if (baseLength > maxBaseChars) return false;
  const char* version = Version();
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
      orvo::settings::ReadText(ini, L"Pradel", L"Fail", list, _countof(list)) !=
          orvo::settings::ReadStatus::kOk) {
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

PRADEL_API ORVO_BOOL8 GetRegKeyNameByVersion(const char* baseName, char* versionedName,
                                             unsigned long capacity) {
  if (baseName == nullptr || versionedName == nullptr || capacity == 0) return 0;
#ifdef PRADEL_SCRIPTED
  if (IsScriptedFailure(baseName)) return 0;
#endif
  char name[kNameBytes];
  const bool valid = baseName[0] != '\0' && strpbrk(baseName, "\\/") == nullptr &&
                     Compose(baseName, kServiceNameChars, name) &&
                     strlen(name) <= kServiceNameChars;
  if (!valid) {
    PRADEL_TRACE(LOG_ERROR, "Base name \"%.300s\" gives no valid service name", baseName);
    return 0;
  }
  return Deliver(name, versionedName, capacity);
}

PRADEL_API ORVO_BOOL8 GetEventNameByVersion(const char* baseName, char* versionedName,
                                            unsigned long capacity) {
  if (baseName == nullptr || versionedName == nullptr || capacity == 0) return 0;
#ifdef PRADEL_SCRIPTED
  if (IsScriptedFailure(baseName)) return 0;
#endif
  // The namespace prefix stays in front: it is part of the base name.
  const char* bare = baseName + NamespacePrefixLength(baseName);
  char name[kNameBytes];
  const bool valid = bare[0] != '\0' && strchr(bare, '\\') == nullptr &&
                     Compose(baseName, kObjectNameChars, name) &&
                     strlen(name) <= kObjectNameChars;
  if (!valid) {
    PRADEL_TRACE(LOG_ERROR, "Base name \"%.300s\" gives no valid kernel object name", baseName);
    return 0;
  }
  return Deliver(name, versionedName, capacity);
}
