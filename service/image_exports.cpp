#include "image_exports.h"

#include <string.h>

#include <memory>

#include "unique_handles.h"

namespace {

// A core larger than this is not read whole for the question.
constexpr DWORD kLargestImageBytes = 64u * 1024u * 1024u;

// The file offset of a relative virtual address, from the section headers;
// false when no section holds it.
bool RvaToOffset(DWORD cbFile, const IMAGE_SECTION_HEADER* pSections, WORD cSections, DWORD dwRva, DWORD* pdwOffset) {
  for (WORD i = 0; i < cSections; ++i) {
    IMAGE_SECTION_HEADER section;
    memcpy(&section, pSections + i, sizeof(section));
    const DWORD dwSize =
        section.Misc.VirtualSize > section.SizeOfRawData ? section.Misc.VirtualSize : section.SizeOfRawData;
    if (dwRva >= section.VirtualAddress && dwRva - section.VirtualAddress < dwSize) {
      const DWORD dwOffset = dwRva - section.VirtualAddress + section.PointerToRawData;
      if (dwOffset >= cbFile) return false;
      *pdwOffset = dwOffset;
      return true;
    }
  }
  return false;
}

}  // namespace

ImageExport FindImageExport(const wchar_t* pwszPath, const char* pszName) {
  UniqueFile file(CreateFileW(pwszPath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return ImageExport::kUnreadable;
  LARGE_INTEGER size = {};
  if (!GetFileSizeEx(file.get(), &size) || size.QuadPart <= 0 || size.QuadPart > kLargestImageBytes) {
    return ImageExport::kUnreadable;
  }
  const DWORD cbFile = static_cast<DWORD>(size.QuadPart);
  std::unique_ptr<BYTE[]> pbFile(new (std::nothrow) BYTE[cbFile]);
  DWORD cbRead = 0;
  if (!pbFile || !ReadFile(file.get(), pbFile.get(), cbFile, &cbRead, nullptr) || cbRead != cbFile) {
    return ImageExport::kUnreadable;
  }
  const BYTE* pb = pbFile.get();
  IMAGE_DOS_HEADER dos;
  if (cbFile < sizeof(dos)) return ImageExport::kUnreadable;
  memcpy(&dos, pb, sizeof(dos));
  if (dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew < 0) return ImageExport::kUnreadable;
  const DWORD dwNt = static_cast<DWORD>(dos.e_lfanew);
  if (dwNt > cbFile || cbFile - dwNt < sizeof(DWORD) + sizeof(IMAGE_FILE_HEADER) + sizeof(WORD)) {
    return ImageExport::kUnreadable;
  }
  DWORD dwSignature = 0;
  memcpy(&dwSignature, pb + dwNt, sizeof(dwSignature));
  if (dwSignature != IMAGE_NT_SIGNATURE) return ImageExport::kUnreadable;
  IMAGE_FILE_HEADER header;
  memcpy(&header, pb + dwNt + sizeof(DWORD), sizeof(header));
  const DWORD dwOptional = dwNt + sizeof(DWORD) + sizeof(IMAGE_FILE_HEADER);
  WORD wMagic = 0;
  memcpy(&wMagic, pb + dwOptional, sizeof(wMagic));
  // Either flavour's file: a verb may be asked of the other flavour's core.
  IMAGE_DATA_DIRECTORY exports = {};
  if (wMagic == IMAGE_NT_OPTIONAL_HDR32_MAGIC && cbFile - dwOptional >= sizeof(IMAGE_OPTIONAL_HEADER32)) {
    IMAGE_OPTIONAL_HEADER32 optional;
    memcpy(&optional, pb + dwOptional, sizeof(optional));
    if (optional.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXPORT) return ImageExport::kNotExported;
    exports = optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  } else if (wMagic == IMAGE_NT_OPTIONAL_HDR64_MAGIC && cbFile - dwOptional >= sizeof(IMAGE_OPTIONAL_HEADER64)) {
    IMAGE_OPTIONAL_HEADER64 optional;
    memcpy(&optional, pb + dwOptional, sizeof(optional));
    if (optional.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXPORT) return ImageExport::kNotExported;
    exports = optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  } else {
    return ImageExport::kUnreadable;
  }
  if (exports.VirtualAddress == 0 || exports.Size == 0) return ImageExport::kNotExported;
  const DWORD dwSections = dwOptional + header.SizeOfOptionalHeader;
  if (dwSections > cbFile || (cbFile - dwSections) / sizeof(IMAGE_SECTION_HEADER) < header.NumberOfSections) {
    return ImageExport::kUnreadable;
  }
  const auto* pSections = reinterpret_cast<const IMAGE_SECTION_HEADER*>(pb + dwSections);
  DWORD dwDirectory = 0;
  if (!RvaToOffset(cbFile, pSections, header.NumberOfSections, exports.VirtualAddress, &dwDirectory) ||
      cbFile - dwDirectory < sizeof(IMAGE_EXPORT_DIRECTORY)) {
    return ImageExport::kUnreadable;
  }
  IMAGE_EXPORT_DIRECTORY directory;
  memcpy(&directory, pb + dwDirectory, sizeof(directory));
  DWORD dwNames = 0;
  if (directory.NumberOfNames == 0) return ImageExport::kNotExported;
  if (!RvaToOffset(cbFile, pSections, header.NumberOfSections, directory.AddressOfNames, &dwNames) ||
      (cbFile - dwNames) / sizeof(DWORD) < directory.NumberOfNames) {
    return ImageExport::kUnreadable;
  }
  const size_t cchName = strlen(pszName);
  for (DWORD i = 0; i < directory.NumberOfNames; ++i) {
    DWORD dwNameRva = 0;
    memcpy(&dwNameRva, pb + dwNames + i * sizeof(DWORD), sizeof(dwNameRva));
    DWORD dwName = 0;
    if (!RvaToOffset(cbFile, pSections, header.NumberOfSections, dwNameRva, &dwName)) continue;
    if (cbFile - dwName > cchName && memcmp(pb + dwName, pszName, cchName + 1) == 0) return ImageExport::kExported;
  }
  return ImageExport::kNotExported;
}
