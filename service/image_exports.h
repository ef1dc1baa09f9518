#pragma once
// Whether a DLL's file exports a name, read from its export table on disk:
// nothing of it is loaded or run, so a verb may ask of any file.
#include <windows.h>

enum class ImageExport {
  kExported,
  kNotExported,
  kUnreadable,  // no image, or one whose export table cannot be read
};

[[nodiscard]] ImageExport FindImageExport(const wchar_t* pwszPath, const char* pszName);
