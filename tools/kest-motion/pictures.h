// The tool's pictures, drawn with cairo: the snapshot of a motion start, the
// preview of the regions over a first frame, and the timeline of a run.
#ifndef KEST_TOOL_PICTURES_H
#define KEST_TOOL_PICTURES_H

#include <cstdint>
#include <string>
#include <vector>

#include "event_log.h"
#include "region_map.h"
#include "region_report.h"

namespace kest_tool {

// A snapshot shows the half-scale frame the library compared at twice its
// size (so at the frame's size), under a caption band and above a legend.
const uint32_t kSnapshotScale = 2;
const uint32_t kCaptionHeight = 28;
const uint32_t kLegendHeight = 24;

enum BlockVerdict : uint8_t { kBlockMatched = 0, kBlockNoMatch = 1, kBlockIgnored = 2 };

// answers: one verdict per block, in map order.
bool WriteSnapshot(const std::string& path, const std::vector<uint8_t>& half, uint32_t frameWidth,
                   uint32_t frameHeight, const BlockGrid& grid, const std::vector<uint8_t>& answers,
                   const std::string& caption, std::string& error);

struct PreviewRegion {
    int32_t id = 0;
    std::string settings; // the --region text
    BlockGrid grid;
    std::vector<uint16_t> map;
    // The region's first comparison, as the library reported it.
    bool compared = false;
    bool reported = false; // blocks holds the report
    uint64_t comparedFrame = 0;
    FailingBlocks blocks;
    std::string note; // why there is no report, when there is none
};

// The first frame's luma with each region's grid and tested blocks, and the
// blocks that failed each region's first comparison.
bool WritePreview(const std::string& path, const uint8_t* yuy2, uint32_t pitch, uint32_t width,
                  uint32_t height, const std::vector<PreviewRegion>& regions,
                  const std::string& caption, std::string& error);

struct HeatmapRegion {
    int32_t id = 0;
    std::string settings; // the --region text
    BlockGrid grid;
    std::vector<uint16_t> map;
    std::vector<uint32_t> failures; // evaluations each block failed in, map order
    uint64_t evaluations = 0;
};

// --heatmap: a panel per region, the first frame's luma with each tested
// block tinted by the share of the region's evaluations in which it failed
// (clear to red as it rises, the percentage written in), ignored blocks
// shaded, and a scale.
bool WriteHeatmap(const std::string& path, const uint8_t* yuy2, uint32_t pitch, uint32_t width,
                  uint32_t height, const std::vector<HeatmapRegion>& regions,
                  const std::string& caption, std::string& error);

// calibrate: the first frame with each block's chosen entry: the region's
// threshold left as it is, a raised threshold tinted by how far it rose (the
// value written in), an ignored block shaded.
bool WriteCalibration(const std::string& path, const uint8_t* yuy2, uint32_t pitch, uint32_t width,
                      uint32_t height, const BlockGrid& grid, const std::vector<uint16_t>& chosen,
                      uint32_t regionThreshold, const std::string& caption,
                      const std::string& summary, std::string& error);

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
