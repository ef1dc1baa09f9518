#pragma once
// This program registered under another service name: after an upgrade in
// place ([Product] Version edited), the old version's service still runs this
// folder's program, log and core, and the new name finds nothing. One folder
// is one service: -install refuses a second one, and a verb that finds its own
// name not installed names the other.
#include <windows.h>

#include <stddef.h>

// One service name as the SCM keeps it: 256 characters and the NUL, in UTF-8.
constexpr size_t kElsewhereNameBytes = 257 * 3;

// True when a service other than pszOwnName (in any letter case) is registered
// with this program (its file and folder, as the program check reads them),
// with that service's name in pszOther. It enumerates the SCM's services and
// reads each one's config: call it only where the answer is "not installed"
// or for -install. hSCM needs SC_MANAGER_ENUMERATE_SERVICE. False when there
// is none or the SCM cannot be asked.
[[nodiscard]] bool FindThisProgramElsewhere(SC_HANDLE hSCM, const char* pszOwnName, char* pszOther, size_t cbOther);

// The line for standard error that names that service and how to remove it:
// pszLead is what the verb says first (e.g. "Unable to install X"), and the
// line ends with "(Error dwError)" when dwError is not 0.
void PrintThisProgramElsewhereLine(const char* pszLead, const char* pszOther, DWORD dwError);
