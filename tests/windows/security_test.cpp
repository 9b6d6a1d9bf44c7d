// The stack cookie as the library's Windows build has it
// (platform/windows/kest_win32_security.cpp): drawn once at start, kept
// afterwards, checked on return; and the cookie of the loaded DLL, found the
// way the loader finds it, through the load configuration.
#include "KestMotionDetect.h"
#include "test_support.h"
#include "windows/kest_win32_security.h"

extern "C" __declspec(dllimport) void* GetModuleHandleW(const wchar_t* name);

static void TestCookieIsDrawnOnceAtStart()
{
    // No loader touched this program's cookie: it has no load configuration.
    KEST_CHECK_EQ(__security_cookie, kKestDefaultSecurityCookie);
    KestInitSecurityCookie();
    const uintptr_t drawn = __security_cookie;
    KEST_CHECK(drawn != kKestDefaultSecurityCookie);
    KEST_CHECK(drawn != 0);
    KEST_CHECK_EQ(drawn >> 48, 0);
    // A cookie that has its value, from an earlier call or from the loader,
    // is kept: functions running now hold it in their frames.
    KestInitSecurityCookie();
    KEST_CHECK_EQ(__security_cookie, drawn);
    TestPrintNumber("drawn cookie: ", (int64_t)drawn);
}

static void TestDrawsDiffer()
{
    KEST_CHECK(KestNewSecurityCookie() != KestNewSecurityCookie());
}

static void TestMatchingCookiePasses()
{
    __security_check_cookie(__security_cookie);
}

template <typename T> static T Read(const uint8_t* at)
{
    T value;
    __builtin_memcpy(&value, at, sizeof(value));
    return value;
}

// PE32+ offsets: the optional header follows the 4-byte signature and the
// 20-byte file header; its data directories start at 112, the load
// configuration is directory 10, and its SecurityCookie field is at 0x58.
static void TestLoadedDllHasDrawnCookie()
{
    CKestBaseVideoProcessor* p = CreateVideoProcessor();
    KEST_CHECK(p != nullptr);
    const uint8_t* base = (const uint8_t*)GetModuleHandleW(L"KestMotionDetectDll.dll");
    KEST_CHECK(base != nullptr);
    if (!base) {
        delete p;
        return;
    }
    const uint8_t* optional = base + Read<uint32_t>(base + 0x3C) + 4 + 20;
    const uint32_t loadConfigRva = Read<uint32_t>(optional + 112 + 10 * 8);
    KEST_CHECK(loadConfigRva != 0);
    if (loadConfigRva) {
        const uint8_t* cookieAt =
            (const uint8_t*)(uintptr_t)Read<uint64_t>(base + loadConfigRva + 0x58);
        const uintptr_t cookie = Read<uintptr_t>(cookieAt);
        KEST_CHECK(cookie != kKestDefaultSecurityCookie);
        KEST_CHECK(cookie != 0);
        TestPrintNumber("DLL cookie: ", (int64_t)cookie);
    }
    delete p;
}

void RunTests()
{
    TestCookieIsDrawnOnceAtStart();
    TestDrawsDiffer();
    TestMatchingCookiePasses();
    TestLoadedDllHasDrawnCookie();
}
