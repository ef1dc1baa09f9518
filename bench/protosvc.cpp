// The protocol floor: a service that makes the status reports and debugger lines
// that the agent server host makes, in the same order, and nothing else (no core,
// no events, no trace, no libraries, no settings). Against it the benchmark tells
// the host's own work apart from what its way of reporting costs. The name comes
// as the first argument.
#include <windows.h>

#include "protocol_floor.h"

int main(int argc, char** argv) {
  if (argc < 2) return ERROR_INVALID_PARAMETER;
  return static_cast<int>(floorsvc::RunProtocolFloor(argv[1], floorsvc::FloorWork{}));
}
