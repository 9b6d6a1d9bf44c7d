// Stack cookies and Control Flow Guard for Windows builds without a C
// runtime: what the Microsoft runtime would otherwise supply (see
// kest_win32_security.cpp).
#ifndef KEST_WIN32_SECURITY_H
#define KEST_WIN32_SECURITY_H

#include <stdint.h>

// The value an image's cookie has until someone sets it. The loader replaces
// it in an image whose load configuration points at the cookie.
static const uintptr_t kKestDefaultSecurityCookie = 0x00002B992DDFA232ull;

extern "C" {
// The cookie of this image: every function with a stack buffer stores it
// (mixed with its stack pointer) on entry and checks it on return.
extern uintptr_t __security_cookie;

// The check the compiler calls on return. A mismatch ends the process at
// once (__fastfail, as the Microsoft runtime does): the stack is corrupt and
// nothing on it can be trusted.
void __security_check_cookie(uintptr_t cookie);
__declspec(noreturn) void __report_gsfailure(uintptr_t cookie);
}

// A fresh cookie: the entropy of the moment (rdrand where the processor has
// it, the performance counter, the time, the process and thread, the stack's
// address under ASLR). Never the default value; its top 16 bits are zero, as
// in the Microsoft runtime, so that a string overrun cannot reproduce it.
uintptr_t KestNewSecurityCookie();

// Gives the cookie a fresh value unless the loader has already done so. Call
// it before anything else runs in the image (the DLL's entry point, at
// process attach); it must not itself be protected by a cookie.
void KestInitSecurityCookie();

#endif
