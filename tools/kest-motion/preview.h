// --preview: the first frame with each region's tested blocks, and the
// blocks that failed the region's first comparison, as the library found
// them.
#ifndef KEST_TOOL_PREVIEW_H
#define KEST_TOOL_PREVIEW_H

#include <atomic>
#include <string>
#include <vector>

#include "frame_feed.h"
#include "options.h"
#include "region_setup.h"

namespace kest_tool {

// Feeds the input's first frames to a processor with the regions (every
// block evaluated) until every region has made its first comparison, reads
// each region's failing blocks from the library's report, and draws them
// over the first frame into options.previewPath. A region whose first
// comparison did not come (the input ended, or the library cannot wait or
// report) is drawn without them and the legend says why.
bool WritePreviewPicture(const ToolOptions& options, FrameFeed& feed,
                         const std::vector<FittedRegion>& regions,
                         const std::atomic<bool>& interrupted, std::string& error);

} // namespace kest_tool

#endif
