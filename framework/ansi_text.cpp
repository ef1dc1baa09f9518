/*
 * Widens ANSI text; the length -1 carries the NUL across too.
 */
#include "ansi_text.h"

int AnsiToWide(const char* pszSource, wchar_t* pwszDest, int cchDest) {
  return MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, pszSource, -1, pwszDest, cchDest);
}
