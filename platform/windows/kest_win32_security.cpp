// Stack cookies (/GS) and Control Flow Guard (/guard:cf) for Windows builds
// without a C runtime. The compiler's code calls __security_check_cookie and
// reads __security_cookie; with the guard on, every indirect call goes through
// __guard_dispatch_icall_fptr. The loader replaces both guard pointers with its
// own check where the system enforces the guard; where it does not, these
// defaults let every call through. This file is compiled without cookies
// itself: its code runs before the cookie has its value.
#include "kest_win32_security.h"

#include <intrin.h>
#include <stdint.h>

extern "C" {
__declspec(dllimport) int QueryPerformanceCounter(int64_t* count);
__declspec(dllimport) void GetSystemTimeAsFileTime(uint64_t* time);
__declspec(dllimport) uint32_t GetCurrentProcessId();
__declspec(dllimport) uint32_t GetCurrentThreadId();
__declspec(dllimport) uint64_t GetTickCount64();

uintptr_t __security_cookie = kKestDefaultSecurityCookie;
}

// __fastfail's code for a corrupt stack cookie.
static const unsigned kFastFailStackCookieCheckFailure = 2;
static const uintptr_t kCookieMask = 0x0000FFFFFFFFFFFFull;

extern "C" void __report_gsfailure(uintptr_t cookie)
{
    (void)cookie;
    __fastfail(kFastFailStackCookieCheckFailure);
}

extern "C" void __security_check_cookie(uintptr_t cookie)
{
    if (cookie != __security_cookie)
        __report_gsfailure(cookie);
}

static bool HasRdrand()
{
    int registers[4];
    __cpuid(registers, 1);
    return (registers[2] & (1 << 30)) != 0;
}

// The builtin rather than immintrin.h's _rdrand64_step, which clang-cl
// declares only in files compiled for the instruction set.
__attribute__((target("rdrnd"))) static uint64_t Rdrand()
{
    unsigned long long value = 0;
    // A draw can fail when the generator is exhausted; a few retries are the
    // documented remedy, and a failed draw only leaves the other sources.
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (__builtin_ia32_rdrand64_step(&value))
            return value;
    }
    return 0;
}

uintptr_t KestNewSecurityCookie()
{
    uint64_t entropy = 0;
    if (HasRdrand())
        entropy ^= Rdrand();
    int64_t counter = 0;
    QueryPerformanceCounter(&counter);
    uint64_t fileTime = 0;
    GetSystemTimeAsFileTime(&fileTime);
    entropy ^= (uint64_t)counter << 32 ^ (uint64_t)counter;
    entropy ^= fileTime;
    entropy ^= (uint64_t)GetCurrentProcessId() << 32 ^ GetCurrentThreadId();
    entropy ^= GetTickCount64() << 24;
    entropy ^= (uint64_t)(uintptr_t)&entropy;
    uintptr_t cookie = (uintptr_t)entropy & kCookieMask;
    if (cookie == kKestDefaultSecurityCookie || cookie == 0)
        cookie = kKestDefaultSecurityCookie + 1;
    return cookie;
}

void KestInitSecurityCookie()
{
    if (__security_cookie == kKestDefaultSecurityCookie || __security_cookie == 0)
        __security_cookie = KestNewSecurityCookie();
}

// ---- Control Flow Guard -------------------------------------------------
//
// x64 code calls through the dispatch pointer with the target in rax; the
// default dispatch jumps straight to it. It is a bare label, not a function,
// so that it is not itself listed as a valid call target.
__asm__(".text\n"
        ".p2align 4\n"
        "guard_dispatch_nop:\n"
        "    jmpq *%rax\n");

static void GuardCheckNop(uintptr_t target)
{
    (void)target;
}

// The loader writes the real check into these read-only pointers before the
// image runs; the load configuration names them (front/dll_load_config.cpp).
#pragma section(".00cfg", read)
extern "C" __declspec(allocate(".00cfg")) void (*const __guard_check_icall_fptr)(uintptr_t) =
    GuardCheckNop;
__asm__(".section .00cfg,\"dr\"\n"
        ".globl __guard_dispatch_icall_fptr\n"
        ".p2align 3\n"
        "__guard_dispatch_icall_fptr:\n"
        "    .quad guard_dispatch_nop\n"
        ".text\n");
