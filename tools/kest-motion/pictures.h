// The tool's pictures, drawn with cairo: the snapshot of a motion start, the
// preview of the regions over a first frame, and the timeline of a run.
#ifndef KEST_TOOL_PICTURES_H
#define KEST_TOOL_PICTURES_H

#include <cstdint>
#include <string>
#include <vector>

#include "event_log.h"
#include "region_map.h"

namespace kest_tool {

// A snapshot shows the half-scale frame the library compared at twice its
// size (so at the frame's size), under a caption band and above a legend.
const uint32_t kSnapshotScale = 2;
const uint32_t kCaptionHeight = 28;
const uint32_t kLegendHeight = 24;

// answers: one kest_analysis verdict per block, in map order.
bool WriteSnapshot(const std::string& path, const std::vector<uint8_t>& half, uint32_t frameWidth,
                   uint32_t frameHeight, const BlockGrid& grid, const std::vector<uint8_t>& answers,
                   const std::string& caption, std::string& error);

struct PreviewRegion {
    int32_t id = 0;
    std::string settings; // the --region text
    BlockGrid grid;
    std::vector<uint16_t> map;
};

// The first frame's luma with each region's grid and tested blocks.
bool WritePreview(const std::string& path, const uint8_t* yuy2, uint32_t pitch, uint32_t width,
                  uint32_t height, const std::vector<PreviewRegion>& regions,
                  const std::string& caption, std::string& error);

struct TimelineRegion {
    int32_t id = 0;
    std::vector<MotionInterval> intervals;
};

struct TimeSpan {
    int64_t start = 0;
    int64_t end = 0;
};

// Every region's motion state against media time, 0 to endTime; the spans
// in which a live source was lost are shaded. PNG or SVG by the file name.
bool WriteTimeline(const std::string& path, const std::string& title,
                   const std::vector<TimelineRegion>& regions, int64_t endTime,
                   const std::vector<TimeSpan>& losses, std::string& error);

} // namespace kest_tool

#endif
