#pragma once
// The service runs as LocalSystem what its folders hold: the program, the
// companion DLLs beside it, the core and the settings file. Whoever may write
// one of them, or rename a folder on the way to them, chooses what the service
// loads and where it writes. This check warns of it; it never refuses.
#include <windows.h>

#include <stdio.h>

// Looks at the installation folder and the root directory, every file of them
// the process has loaded (the program, the companion DLLs, the core once it is
// loaded), the core's file and the settings file, and each folder above the
// two up to the root of the drive or share. For each one that grants anyone
// but administrators and SYSTEM the right to change it (a folder above: to
// rename or remove what it holds, or to change who may), writes a trace record
// and a warning event (source pszServiceName) and, when pConsole is given, one
// line there. Gives how many warnings it wrote.
int WarnOfWritableInstallation(const char* pszServiceName, FILE* pConsole);
