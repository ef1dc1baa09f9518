#pragma once
// ANSI text as the wide functions take it: the one conversion the verbs and
// the event reports share.
#include <windows.h>

// MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED) of a NUL-terminated string: wide
// characters written with the NUL, or 0.
[[nodiscard]] int AnsiToWide(const char* pszSource, wchar_t* pwszDest, int cchDest);
