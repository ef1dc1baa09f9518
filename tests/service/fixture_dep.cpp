// orvodep.dll: a DLL that the fixture core imports, placed where a test wants
// to see whether the core's imports are looked for there.
extern "C" __declspec(dllexport) int OrvoDepAnswer() { return 42; }
