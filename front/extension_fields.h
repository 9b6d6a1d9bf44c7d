// Extension records are read and written as bytes at their documented
// offsets: the host may have compiled a larger or a smaller version of the
// record, and the pointer need not be aligned.
#ifndef KEST_FRONT_EXTENSION_FIELDS_H
#define KEST_FRONT_EXTENSION_FIELDS_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

template <typename Field> static inline Field ReadField(const void* record, size_t offset)
{
    Field value;
    memcpy(&value, (const uint8_t*)record + offset, sizeof value);
    return value;
}

template <typename Field> static inline void WriteField(void* record, size_t offset, Field value)
{
    memcpy((uint8_t*)record + offset, &value, sizeof value);
}

#endif
