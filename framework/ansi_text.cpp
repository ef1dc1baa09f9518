#include "ansi_text.h"

int AnsiToWide(const char* pszSource, wchar_t* pwszDest, int cchDest) {
  return MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, pszSource, -1, pwszDest, cchDest);
}

bool AnsiToWideCut(const char* pszSource, wchar_t* pwszDest, size_t cchDest) {
  if (cchDest == 0) return false;
  pwszDest[0] = L'\0';
  if (pszSource == nullptr) return false;
  if (MultiByteToWideChar(CP_ACP, 0, pszSource, -1, pwszDest, static_cast<int>(cchDest)) == 0) {
    pwszDest[cchDest - 1] = L'\0';
    return false;
  }
  return true;
}
