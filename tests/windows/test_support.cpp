#include "test_support.h"

static const uint32_t kStdOutput = (uint32_t)-11;
static int gFailures;

static size_t TextLength(const char* text)
{
    size_t n = 0;
    while (text[n])
        ++n;
    return n;
}

void TestPrint(const char* text)
{
    uint32_t written;
    WriteFile(GetStdHandle(kStdOutput), text, (uint32_t)TextLength(text), &written, nullptr);
}

void TestPrintNumber(const char* label, int64_t value)
{
    char digits[24];
    int pos = (int)sizeof(digits) - 1;
    digits[pos] = 0;
    uint64_t magnitude = value < 0 ? 0 - (uint64_t)value : (uint64_t)value;
    do {
        digits[--pos] = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (value < 0)
        digits[--pos] = '-';
    TestPrint(label);
    TestPrint(digits + pos);
    TestPrint("\n");
}

void TestFail(const char* file, int line, const char* what)
{
    ++gFailures;
    TestPrint("  FAILED ");
    TestPrint(file);
    TestPrintNumber(": line ", line);
    TestPrint("    ");
    TestPrint(what);
    TestPrint("\n");
}

static void PrintHex(const char* label, uint32_t value)
{
    char digits[9];
    for (int i = 0; i < 8; ++i)
        digits[i] = "0123456789ABCDEF"[(value >> (28 - 4 * i)) & 0xF];
    digits[8] = 0;
    TestPrint(label);
    TestPrint(digits);
    TestPrint("\n");
}

// A crash ends the program with a failure of its own instead of waiting for
// a debugger. The exception's code says what happened: C0000005 an access
// violation, C0000409 a stack cookie that failed its check.
static long OnCrash(void* pointers)
{
    // EXCEPTION_POINTERS starts with the record, the record with the code.
    const uint32_t code = **(const uint32_t* const*)pointers;
    PrintHex("CRASHED: unhandled exception 0x", code);
    ExitProcess(3);
}

extern "C" __declspec(dllimport) void* CreateThread(void* security, size_t stackSize,
                                                    uint32_t (*start)(void*), void* arg,
                                                    uint32_t flags, uint32_t* threadId);

// A deadlock ends the program too, long before any outer time limit.
static const uint32_t kWatchdogMs = 60000;
static uint32_t Watchdog(void* finished)
{
    if (WaitForSingleObject(finished, kWatchdogMs) != kWaitObject0) {
        TestPrint("HUNG: the tests did not finish in time\n");
        ExitProcess(4);
    }
    return 0;
}

extern "C" void mainCRTStartup()
{
    SetUnhandledExceptionFilter(OnCrash);
    void* finished = CreateEventW(nullptr, 1, 0, nullptr);
    CreateThread(nullptr, 0, Watchdog, finished, 0, nullptr);
    RunTests();
    TestPrint(gFailures ? "FAILED\n" : "PASSED\n");
    ExitProcess(gFailures ? 1 : 0);
}
