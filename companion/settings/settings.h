#pragma once
// Reading the installation's settings files (orvosrvc.ini, fixture.ini) for the
// companion libraries. The installation folder is the folder of the module this
// library is linked into, so each DLL reads the files beside itself.
#include <windows.h>

#include <stddef.h>

namespace orvo::settings {

// Longest path handled, NUL included. Longer than MAX_PATH so that deep build
// and test folders work; the profile functions take any length.
constexpr size_t kPathUnits = 1024;
// Longest value read from a settings file, NUL included. A longer one is "too long".
constexpr size_t kValueUnits = 4096;

constexpr wchar_t kSettingsFileName[] = L"orvosrvc.ini";
constexpr wchar_t kFixtureFileName[] = L"fixture.ini";

// Bounded copy and append. Both give false, leaving dst unchanged, when the
// result would not fit dstUnits (NUL included).
[[nodiscard]] bool CopyTextWhole(wchar_t* dst, size_t dstUnits, const wchar_t* src);
[[nodiscard]] bool AppendText(wchar_t* dst, size_t dstUnits, const wchar_t* src);

// The folder that holds this module, without a trailing separator.
[[nodiscard]] bool InstallFolder(wchar_t* out, size_t outUnits);

// <install folder>\<name>.
[[nodiscard]] bool FileInInstallFolder(const wchar_t* name, wchar_t* out, size_t outUnits);

// A full path, normalised: an absolute path as it is, a relative one against
// the installation folder.
[[nodiscard]] bool ResolveInInstallFolder(const wchar_t* path, wchar_t* out, size_t outUnits);

enum class ReadStatus {
  kMissing,  // no file, no key, or an empty value: the default applies
  kOk,
  kTooLong,  // does not fit outUnits (NUL included); out holds it cut, for a trace
};

// A value of the settings file named file (a full path), as the profile functions
// give it: the first key of that name in the first section of that name (letter
// case ignored in both), spaces around it dropped, one pair of enclosing quotes removed.
[[nodiscard]] ReadStatus ReadText(const wchar_t* file, const wchar_t* section, const wchar_t* key, wchar_t* out,
                                  size_t outUnits);

// A whole decimal or 0x hex number from 0 to max. No sign, no spaces.
[[nodiscard]] bool ParseNumber(const wchar_t* text, unsigned long max, unsigned long* value);

enum class NumberStatus { kMissing, kOk, kInvalid };

// A number value. raw receives the text as read (cut to rawUnits) for tracing
// an invalid one; value is left unchanged unless kOk.
[[nodiscard]] NumberStatus ReadNumber(const wchar_t* file, const wchar_t* section, const wchar_t* key,
                                      unsigned long max, unsigned long* value, wchar_t* raw, size_t rawUnits);

// One section of a settings file, read from the file once: an operation that
// needs several of its keys reads them from here, not from the file each time.
// A missing file or section (or no memory for it) reads as empty.
class Section {
 public:
  Section(const wchar_t* file, const wchar_t* name);
  ~Section();
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;

  const wchar_t* Name() const { return m_name; }
  // As the functions above, from the section as it was read.
  [[nodiscard]] ReadStatus ReadText(const wchar_t* key, wchar_t* out, size_t outUnits) const;
  [[nodiscard]] NumberStatus ReadNumber(const wchar_t* key, unsigned long max, unsigned long* value, wchar_t* raw,
                                        size_t rawUnits) const;

 private:
  const wchar_t* m_name;
  wchar_t* m_entries = nullptr;  // key=value\0 ... \0, from the process heap
};

}  // namespace orvo::settings
