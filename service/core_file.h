#pragma once
// The core library's file: the path the run loads it from, and what an
// operator is told of a core that cannot be loaded.
#include <windows.h>

#include <stddef.h>

// The core's full path: the root directory and "orvocore.dll".
constexpr size_t kCorePathChars = 260;
constexpr wchar_t kCoreFileName[] = L"orvocore.dll";

enum class CorePathStatus {
  kMade,             // wszFilePath holds the core's full path
  kNoRootDirectory,  // orvomisc.dll gave none
  kNoSeparator,      // the root directory (left in wszFilePath) does not end in a separator
  kTooLong,          // the root directory (left in wszFilePath) leaves no room for the file name
};

// The product's root directory from orvomisc.dll with the core's file name
// directly behind it, never a cut path or one glued to the last folder's name.
[[nodiscard]] CorePathStatus MakeCorePath(wchar_t (&wszFilePath)[kCorePathChars]);

// For a Windows error that a failed load of the core gives (126, 193 and the
// other image errors), one text for an operator: the system's text with the
// core's path in place of its insertion, what the file is (missing, a folder,
// no DLL, a DLL of the other flavour), and for a wrong flavour which one this
// host loads; for 5, a core that is a folder; for 127, the export the core
// lacks, by its name. False, with the buffer empty, for any other error (and
// for 5 or 127 when the core's file is not the cause).
[[nodiscard]] bool DescribeCoreLoadError(DWORD dwError, wchar_t* pwszText, size_t cchText);
