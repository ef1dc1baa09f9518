#include "settings.h"

#include <wchar.h>

namespace orvo::settings {
namespace {

// Any object of this module: its address tells GetModuleHandleExW which module we are.
const int kModuleAnchor = 0;

bool IsRelative(const wchar_t* path) {
  if (path[0] == L'\\' || path[0] == L'/') return false;  // \\server\share, \root
  if (path[0] != L'\0' && path[1] == L':') return false;  // C:\ (and C:x, left to GetFullPathNameW)
  return true;
}

bool IsHexDigit(wchar_t c, unsigned* digit) {
  if (c >= L'0' && c <= L'9') {
    *digit = static_cast<unsigned>(c - L'0');
  } else if (c >= L'a' && c <= L'f') {
    *digit = static_cast<unsigned>(c - L'a' + 10);
  } else if (c >= L'A' && c <= L'F') {
    *digit = static_cast<unsigned>(c - L'A' + 10);
  } else {
    return false;
  }
  return true;
}

// A section is read into 32 KiB first, and at most into 2 MiB.
constexpr DWORD kFirstSectionUnits = 16 * 1024;
constexpr DWORD kMaxSectionUnits = 1024 * 1024;

// The value of key in a section's entries (key=value, one after the other, each
// ended by a NUL, the list by one more) as GetPrivateProfileStringW gives it: the
// first entry of that key, letter case ignored, and one pair of enclosing quotes
// (both ' or both ") removed. Null when no entry has it; an entry without = has
// an empty value.
const wchar_t* FindValue(const wchar_t* entries, const wchar_t* key, size_t* length) {
  if (entries == nullptr) return nullptr;
  const int keyLength = static_cast<int>(wcslen(key));
  for (const wchar_t* entry = entries; *entry != L'\0'; entry += wcslen(entry) + 1) {
    const wchar_t* equals = wcschr(entry, L'=');
    const int nameLength = static_cast<int>(equals != nullptr ? equals - entry : wcslen(entry));
    if (CompareStringOrdinal(entry, nameLength, key, keyLength, TRUE) != CSTR_EQUAL) continue;
    if (equals == nullptr) {
      *length = 0;
      return entry + nameLength;
    }
    const wchar_t* value = equals + 1;
    size_t units = wcslen(value);
    if (units >= 2 && (value[0] == L'"' || value[0] == L'\'') && value[units - 1] == value[0]) {
      ++value;
      units -= 2;
    }
    *length = units;
    return value;
  }
  return nullptr;
}

}  // namespace

bool CopyTextWhole(wchar_t* dst, size_t dstUnits, const wchar_t* src) {
  const size_t length = wcsnlen(src, dstUnits);
  if (length >= dstUnits) return false;
  wmemcpy(dst, src, length + 1);
  return true;
}

bool AppendText(wchar_t* dst, size_t dstUnits, const wchar_t* src) {
  const size_t used = wcsnlen(dst, dstUnits);
  if (used >= dstUnits) return false;
  const size_t length = wcsnlen(src, dstUnits - used);
  if (used + length >= dstUnits) return false;
  wmemcpy(dst + used, src, length + 1);
  return true;
}

bool InstallFolder(wchar_t* out, size_t outUnits) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&kModuleAnchor), &module)) {
    return false;
  }
  wchar_t path[kPathUnits];
  const DWORD length = GetModuleFileNameW(module, path, static_cast<DWORD>(kPathUnits));
  if (length == 0 || length >= kPathUnits) return false;  // kPathUnits: cut
  wchar_t* slash = wcsrchr(path, L'\\');
  if (slash == nullptr) return false;
  *slash = L'\0';
  return CopyTextWhole(out, outUnits, path);
}

bool FileInInstallFolder(const wchar_t* name, wchar_t* out, size_t outUnits) {
  wchar_t path[kPathUnits];
  if (!InstallFolder(path, kPathUnits) || !AppendText(path, kPathUnits, L"\\") || !AppendText(path, kPathUnits, name)) {
    return false;
  }
  return CopyTextWhole(out, outUnits, path);
}

bool ResolveInInstallFolder(const wchar_t* path, wchar_t* out, size_t outUnits) {
  wchar_t joined[kPathUnits];
  if (IsRelative(path)) {
    if (!FileInInstallFolder(path, joined, kPathUnits)) return false;
  } else if (!CopyTextWhole(joined, kPathUnits, path)) {
    return false;
  }
  wchar_t full[kPathUnits];
  const DWORD length = GetFullPathNameW(joined, static_cast<DWORD>(kPathUnits), full, nullptr);
  if (length == 0 || length >= kPathUnits) return false;
  return CopyTextWhole(out, outUnits, full);
}

ReadStatus ReadText(const wchar_t* file, const wchar_t* section, const wchar_t* key, wchar_t* out, size_t outUnits) {
  return Section(file, section).ReadText(key, out, outUnits);
}

bool ParseNumber(const wchar_t* text, unsigned long max, unsigned long* value) {
  unsigned long long result = 0;
  const wchar_t* p = text;
  const bool hex = p[0] == L'0' && (p[1] == L'x' || p[1] == L'X');
  if (hex) p += 2;
  if (*p == L'\0') return false;
  for (; *p != L'\0'; ++p) {
    unsigned digit = 0;
    if (hex) {
      if (!IsHexDigit(*p, &digit)) return false;
      result = result * 16 + digit;
    } else {
      if (*p < L'0' || *p > L'9') return false;
      result = result * 10 + static_cast<unsigned>(*p - L'0');
    }
    if (result > max) return false;  // also keeps result far from overflow
  }
  *value = static_cast<unsigned long>(result);
  return true;
}

NumberStatus ReadNumber(const wchar_t* file, const wchar_t* section, const wchar_t* key, unsigned long max,
                        unsigned long* value, wchar_t* raw, size_t rawUnits) {
  return Section(file, section).ReadNumber(key, max, value, raw, rawUnits);
}

Section::Section(const wchar_t* file, const wchar_t* name) : m_name(name) {
  // The profile function cuts a section that does not fit (giving size - 2): read
  // again into a larger buffer until it fits.
  const HANDLE heap = GetProcessHeap();
  for (DWORD units = kFirstSectionUnits; units <= kMaxSectionUnits; units *= 2) {
    wchar_t* entries = static_cast<wchar_t*>(HeapAlloc(heap, 0, units * sizeof(wchar_t)));
    if (entries == nullptr) return;
    const DWORD length = GetPrivateProfileSectionW(name, entries, units, file);
    if (length + 2 < units || units * 2 > kMaxSectionUnits) {
      entries[length] = L'\0';  // also the list's end for an empty or missing section
      entries[length + 1] = L'\0';
      m_entries = entries;
      return;
    }
    HeapFree(heap, 0, entries);
  }
}

Section::~Section() {
  if (m_entries != nullptr) HeapFree(GetProcessHeap(), 0, m_entries);
}

ReadStatus Section::ReadText(const wchar_t* key, wchar_t* out, size_t outUnits) const {
  if (outUnits == 0) return ReadStatus::kTooLong;
  out[0] = L'\0';
  size_t length = 0;
  const wchar_t* value = FindValue(m_entries, key, &length);
  if (value == nullptr || length == 0) return ReadStatus::kMissing;
  if (length >= outUnits) {
    wmemcpy(out, value, outUnits - 1);
    out[outUnits - 1] = L'\0';
    return ReadStatus::kTooLong;
  }
  wmemcpy(out, value, length);
  out[length] = L'\0';
  return ReadStatus::kOk;
}

NumberStatus Section::ReadNumber(const wchar_t* key, unsigned long max, unsigned long* value, wchar_t* raw,
                                 size_t rawUnits) const {
  wchar_t text[kValueUnits];
  const ReadStatus status = ReadText(key, text, kValueUnits);
  if (status == ReadStatus::kMissing) return NumberStatus::kMissing;
  if (rawUnits > 0) {
    // Cut for the trace: a valid number never needs more.
    const size_t length = wcsnlen(text, rawUnits - 1);
    wmemcpy(raw, text, length);
    raw[length] = L'\0';
  }
  if (status != ReadStatus::kOk || !ParseNumber(text, max, value)) return NumberStatus::kInvalid;
  return NumberStatus::kOk;
}

}  // namespace orvo::settings
