/* The C heap of msvcrt.dll, the only part of <stdlib.h> the library uses. */
#ifndef KEST_WIN32_CRT_STDLIB_H
#define KEST_WIN32_CRT_STDLIB_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

__declspec(dllimport) void* malloc(size_t bytes);
__declspec(dllimport) void free(void* block);

#ifdef __cplusplus
}
#endif

#endif
