#include "settings.h"

#include <wchar.h>

namespace orvo::settings {
namespace {

// Any object of this module: its address tells GetModuleHandleExW which module we are.
const int kModuleAnchor = 0;

bool IsRelative(const wchar_t* path) {
  if (path[0] == L'\\' || path[0] == L'/') return false;  // \\server\share, \root
  if (path[0] != L'\0' && path[1] == L':') return false;   // C:\ (and C:x, left to GetFullPathNameW)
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
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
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
  if (!InstallFolder(path, kPathUnits) || !AppendText(path, kPathUnits, L"\\") ||
      !AppendText(path, kPathUnits, name)) {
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

ReadStatus ReadText(const wchar_t* file, const wchar_t* section, const wchar_t* key, wchar_t* out,
                    size_t outUnits) {
  if (outUnits == 0) return ReadStatus::kTooLong;
  out[0] = L'\0';
  // Read into a larger buffer so that a value of exactly outUnits-1 units is told
  // apart from a cut one (the profile functions cut silently).
  wchar_t value[kValueUnits];
  const DWORD length = GetPrivateProfileStringW(section, key, L"", value,
                                                static_cast<DWORD>(kValueUnits), file);
  if (length == 0) return ReadStatus::kMissing;
  if (length >= kValueUnits - 1 || length >= outUnits) {
    wmemcpy(out, value, outUnits - 1);
    out[outUnits - 1] = L'\0';
    return ReadStatus::kTooLong;
  }
  wmemcpy(out, value, length + 1);
  return ReadStatus::kOk;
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

NumberStatus ReadNumber(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                        unsigned long max, unsigned long* value, wchar_t* raw, size_t rawUnits) {
  wchar_t text[kValueUnits];
  const ReadStatus status = ReadText(file, section, key, text, kValueUnits);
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
