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

/* A freestanding compile does not treat these names as the compiler's own,
 * so every small fixed-size copy (the unaligned loads and stores of the pixel
 * code are written as memcpy) would become a call into msvcrt. The built-in
 * forms are inlined where the size allows and call the functions above
 * otherwise. */
#define memcpy(dest, src, count) __builtin_memcpy((dest), (src), (count))
#define memmove(dest, src, count) __builtin_memmove((dest), (src), (count))
#define memset(dest, value, count) __builtin_memset((dest), (value), (count))
#define memcmp(a, b, count) __builtin_memcmp((a), (b), (count))

#endif
