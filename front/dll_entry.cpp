// The Windows library entry and the few pieces a Microsoft-ABI binary expects
// from a runtime this library does not link.
#if defined(_WIN32)

#include <stdint.h>

#include "windows/kest_win32_security.h"

static const uint32_t kDllProcessAttach = 1;

// The loader calls the entry point for every process and thread attach and
// detach. There is no runtime to start or stop: the entry point sets the stack
// cookie and hands over to DllMain, which has nothing to do.
extern "C" int DllMain(void* instance, uint32_t reason, void* reserved)
{
    (void)instance;
    (void)reason;
    (void)reserved;
    return 1; // TRUE
}

// The stack cookie gets its value first: every function with a cookie reads
// it on entry and checks it on return, so this one must have none.
extern "C" __attribute__((no_stack_protector)) int
_DllMainCRTStartup(void* instance, uint32_t reason, void* reserved)
{
    if (reason == kDllProcessAttach)
        KestInitSecurityCookie();
    return DllMain(instance, reason, reserved);
}

// The interface's pure operations leave this in the base vtable. Nothing can
// call it on a constructed processor.
extern "C" int _purecall()
{
    __builtin_trap();
}

// Referenced by every object file that uses floating point; the runtime
// normally defines it.
extern "C" {
int _fltused = 0;
}

#endif
