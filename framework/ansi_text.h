#pragma once
// ANSI text as the wide functions take it: the one conversion of the
// program's own ANSI text (service names, formatted texts) to wide text.
// UTF-8 and a console's code page are other conversions, where they are read.
#include <windows.h>

// MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED) of a NUL-terminated string: wide
// characters written with the NUL, or 0.
[[nodiscard]] int AnsiToWide(const char* pszSource, wchar_t* pwszDest, int cchDest);
// The same (without MB_PRECOMPOSED) into cchDest wide characters, always
// NUL-terminated: true when the text fits whole, false when it was cut or
// could not be converted (a null source gives an empty text).
bool AnsiToWideCut(const char* pszSource, wchar_t* pwszDest, size_t cchDest);
