/* The memory functions the library takes from msvcrt.dll. The Windows build
 * has no C runtime headers of its own; these are the only ones it needs. */
#ifndef KEST_WIN32_CRT_STRING_H
#define KEST_WIN32_CRT_STRING_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

__declspec(dllimport) void* memcpy(void* dest, const void* src, size_t count);
__declspec(dllimport) void* memmove(void* dest, const void* src, size_t count);
__declspec(dllimport) void* memset(void* dest, int value, size_t count);
__declspec(dllimport) int memcmp(const void* a, const void* b, size_t count);

#ifdef __cplusplus
}
#endif

#endif
