#pragma once
// The service runs as LocalSystem what its installation folder, its settings
// file and the product's root directory hold: whoever may write one of them
// chooses what the service loads and where it writes. This check warns of it;
// it never refuses.
#include <windows.h>

#include <stdio.h>

// Looks at the installation folder, the settings file and the root directory,
// and for each one that grants write access to anyone but administrators and
// SYSTEM writes a trace record and a warning event (source pszServiceName) and,
// when pConsole is given, one line there. Gives how many warnings it wrote.
int WarnOfWritableInstallation(const char* pszServiceName, FILE* pConsole);
