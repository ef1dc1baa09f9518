/* An orvocore.dll of the other flavour (a 64-bit one beside the 32-bit host, or
   the reverse), built by that flavour's compiler: the host cannot load it into
   its process. Its exports only make it look like a core. */
__declspec(dllexport) unsigned char AgentServerCoreStartUp(void) { return 1; }
__declspec(dllexport) unsigned char AgentServerCoreCleanUp(void) { return 1; }
int __stdcall DllEntry(void* module, unsigned long reason, void* reserved) {
  (void)module;
  (void)reason;
  (void)reserved;
  return 1;
}
