#pragma once
// Where a fault is, as a reader of the crash report wants it: the first frame
// of the crashed thread that lies outside the system's own modules (the core,
// the host, a library of theirs), beside the address that raised it. Works on
// a copy of the crashed thread's context while that thread is parked, takes
// no loader lock and reads the stack only through calls that fail instead of
// faulting.
#include <windows.h>

#include <stddef.h>

// A module's name as the report gives it.
constexpr size_t kFaultModuleChars = 64;

struct FaultFrame {
  ULONG_PTR uAddress;  // 0 when none was found
  char szModule[kFaultModuleChars];
  ULONG_PTR uOffset;  // from the module's base; the address itself outside any image
};

// Called once, before the first FindFaultFrame or DescribeAddress and on the
// thread that makes them: notes what tells the system's modules from the others
// (the Windows folder, in both the forms a mapped image's name can take) and
// the program's own file name.
void PrepareFaultPlace();

// The thread's stack as the crashed thread saw it.
struct FaultStack {
  ULONG_PTR uLimit;
  ULONG_PTR uBase;
  // Frames at or below this stack address are the host's own abort handler,
  // which only turns abort() into an exception; 0 when there is none.
  ULONG_PTR uSkipBelow;
};

// The module and offset of uAddress (no loader call: the name comes from the
// image's export directory).
void DescribeAddress(ULONG_PTR uAddress, FaultFrame* pFrame);

// The first frame outside the system's modules, starting at the raising
// address; the raising address itself when every frame is the system's or
// the stack cannot be followed.
void FindFaultFrame(const CONTEXT& context, const FaultStack& stack, FaultFrame* pFrame);
