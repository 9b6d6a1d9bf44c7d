// A synthetic scene for --demo: a textured, noisy background seen by a
// slightly shaking camera, a global brightness step that stays within the
// threshold, and an object that enters from the left, stops in the middle
// and leaves to the right.
#ifndef KEST_TOOL_DEMO_SCENE_H
#define KEST_TOOL_DEMO_SCENE_H

#include <cstdint>
#include <vector>

#include "options.h"

namespace kest_tool {

class DemoScene {
public:
    static const uint32_t kWidth = 640;
    static const uint32_t kHeight = 360;
    static const uint32_t kFramesPerSecond = 25;
    static const uint32_t kFrameCount = 18 * kFramesPerSecond;

    DemoScene();

    // Writes frame `index` as packed YUY2, pitch 2 x width.
    void Render(uint32_t index, std::vector<uint8_t>& yuy2) const;

    // The two regions the demo configures unless --region is given.
    static std::vector<RegionOptions> Regions();

private:
    static const int kMargin = 4; // background reaches past the frame for the shake
    static const int kObjectWidth = 64;
    static const int kObjectHeight = 96;
    static const int kObjectTop = 140;

    uint8_t BackgroundAt(int x, int y) const;
    static int ObjectLeft(double seconds);
    static int Brightness(double seconds);
    static void ShakeOf(uint32_t index, int& dx, int& dy);

    int backgroundWidth;
    std::vector<uint8_t> background;
};

} // namespace kest_tool

#endif
