#pragma once
// Kernel objects as a hostile or careless local process treats them.
#include <windows.h>

#include <string>

namespace orvotest {

// Replaces the object's DACL by an empty one, which grants nobody anything
// (Wine still grants SYNCHRONIZE). The handle needs WRITE_DAC. 0 or the error.
DWORD DenyEveryone(HANDLE object);

// Opens the named event with all access; null (and *error) when it cannot.
HANDLE OpenEventAllAccess(const std::string& name, DWORD* error = nullptr);

// True when the handle's event is signalled right now.
bool IsSignalled(HANDLE event);

}  // namespace orvotest
