#include <windows.h>

#include "lumkit.h"

int main() {
  WriteLogEntry(LOG_TRACE, "orvosrvc.exe", "main", __FILE__, __LINE__, "%s", "Entry");
  WriteLogEntry(LOG_TRACE, "orvosrvc.exe", "main", __FILE__, __LINE__, "%s", "Exit");
  return 0;
}
