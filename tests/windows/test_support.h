// A small harness for test programs built by clang-cl without any runtime:
// checks that count failures, text output through kernel32, an entry point
// that turns a crash into a failing exit code.
#ifndef KEST_WINDOWS_TEST_SUPPORT_H
#define KEST_WINDOWS_TEST_SUPPORT_H

#include <stddef.h>
#include <stdint.h>

extern "C" {
__declspec(dllimport) void* GetStdHandle(uint32_t which);
__declspec(dllimport) int WriteFile(void* file, const void* data, uint32_t bytes, uint32_t* written,
                                    void* overlapped);
__declspec(dllimport) __declspec(noreturn) void ExitProcess(uint32_t code);
__declspec(dllimport) void* SetUnhandledExceptionFilter(long (*filter)(void* pointers));
__declspec(dllimport) uint32_t WaitForSingleObject(void* handle, uint32_t milliseconds);
__declspec(dllimport) void* CreateEventW(void* security, int manualReset, int initialState,
                                         const wchar_t* name);
__declspec(dllimport) int SetEvent(void* event);
__declspec(dllimport) int CloseHandle(void* handle);
__declspec(dllimport) uint32_t GetCurrentThreadId();
}

static const uint32_t kWaitObject0 = 0;
// Bound on every wait for another thread; a test that reaches it fails.
static const uint32_t kTestWaitMs = 10000;

void TestPrint(const char* text);
void TestPrintNumber(const char* label, int64_t value);
void TestFail(const char* file, int line, const char* what);

// Every test program defines this; it returns nothing, failures are counted.
void RunTests();

#define KEST_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond))                                                                               \
            TestFail(__FILE__, __LINE__, #cond);                                                   \
    } while (0)

#define KEST_CHECK_EQ(a, b)                                                                        \
    do {                                                                                           \
        int64_t kestA = (int64_t)(a), kestB = (int64_t)(b);                                        \
        if (kestA != kestB) {                                                                      \
            TestFail(__FILE__, __LINE__, #a " == " #b);                                            \
            TestPrintNumber("    left:  ", kestA);                                                 \
            TestPrintNumber("    right: ", kestB);                                                 \
        }                                                                                          \
    } while (0)

#endif
