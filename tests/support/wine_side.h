#pragma once
// What a test under Wine can do from the Unix side, where Wine lacks a Windows
// behaviour that a case needs.
#include <windows.h>

#include <string>

namespace orvotest {

bool RunningUnderWine();

// The Unix path of a Windows path under Wine; empty elsewhere or when it has none.
std::string UnixPath(const std::wstring& path);

// Removes the file's name from the Unix side (rm), as an operator's shell would:
// unlike DeleteFileW under Wine, the name is gone at once although the file is
// open. False outside Wine, or when the name is still there after 10 s.
bool UnlinkFromUnixSide(const std::wstring& path);

}  // namespace orvotest
