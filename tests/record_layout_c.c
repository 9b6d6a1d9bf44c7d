/* The public header's record, seen from C: same layout as from C++. */
#include <stddef.h>

#include "KestMotionDetect.h"

_Static_assert(sizeof(struct MotionRegionConfig) == 56, "size");
_Static_assert(offsetof(struct MotionRegionConfig, regionId) == 4, "regionId");
_Static_assert(offsetof(struct MotionRegionConfig, enable) == 8, "enable");
_Static_assert(offsetof(struct MotionRegionConfig, intervalMs) == 12, "intervalMs");
_Static_assert(offsetof(struct MotionRegionConfig, holdSeconds) == 14, "holdSeconds");
_Static_assert(offsetof(struct MotionRegionConfig, blockWidth) == 16, "blockWidth");
_Static_assert(offsetof(struct MotionRegionConfig, blockHeight) == 18, "blockHeight");
_Static_assert(offsetof(struct MotionRegionConfig, sensitivityMap) == 24, "sensitivityMap");
_Static_assert(offsetof(struct MotionRegionConfig, sensitivityCount) == 32, "sensitivityCount");
_Static_assert(offsetof(struct MotionRegionConfig, callback) == 40, "callback");
_Static_assert(offsetof(struct MotionRegionConfig, context) == 48, "context");

size_t RecordSizeSeenFromC(void)
{
    return sizeof(struct MotionRegionConfig);
}
