// The regions of a recorder's camera as the benchmarks that measure cold set
// them: full-frame, 16x16 blocks at radius 2, threshold 8, one interval for
// all, so that they share their block size and their reference.
#ifndef KEST_BENCH_RECORDER_REGIONS_H
#define KEST_BENCH_RECORDER_REGIONS_H

#include <cstdint>
#include <vector>

#include "KestMotionDetect.h"

namespace recorder_regions {

inline void IgnoreMotion(int32_t, FrameTime, int32_t, uint64_t) {}

// The map of a full-frame region of width x height.
inline std::vector<uint16_t> FullFrameMap(uint32_t width, uint32_t height)
{
    return std::vector<uint16_t>(size_t(VP_BLOCK_COLUMNS(width, 16)) * VP_BLOCK_ROWS(height, 16),
                                 VP_SENSITIVITY_ENTRY(2, 8));
}

// Regions 1 to `regions` on the map; false when one is refused.
inline bool AddRegions(CKestBaseVideoProcessor* p, const std::vector<uint16_t>& map, int regions,
                       uint16_t intervalMs)
{
    for (int32_t id = 1; id <= regions; ++id) {
        MotionRegionConfig c = {};
        c.regionId = id;
        c.enable = 1;
        c.intervalMs = intervalMs;
        c.holdSeconds = 2;
        c.blockWidth = 16;
        c.blockHeight = 16;
        c.sensitivityMap = map.data();
        c.sensitivityCount = uint32_t(map.size());
        c.callback = IgnoreMotion;
        if (p->SetParam(VP_PARAM_MOTION_REGION, &c) != S_OK)
            return false;
    }
    return true;
}

} // namespace recorder_regions

#endif
