#include "demo_scene.h"

#include <algorithm>
#include <cmath>

namespace kest_tool {
namespace {

// Small, fast and the same on every machine.
struct Random {
    uint32_t state;
    explicit Random(uint32_t seed) : state(seed * 2654435761u + 0x9E3779B9u) {}
    uint32_t Next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    int Uniform(int lo, int hi)
    {
        return lo + static_cast<int>(Next() % static_cast<uint32_t>(hi - lo + 1));
    }
};

uint8_t Clamp8(int v)
{
    return static_cast<uint8_t>(std::min(255, std::max(0, v)));
}

const int kCell = 8;           // coarse texture cell, pixels
const int kNoise = 4;          // per-frame sensor noise, +- luma levels
const int kBrightnessStep = 6; // global light change, luma levels

} // namespace

DemoScene::DemoScene() : backgroundWidth(static_cast<int>(kWidth) + 2 * kMargin)
{
    const int w = backgroundWidth;
    const int h = static_cast<int>(kHeight) + 2 * kMargin;
    const int cw = w / kCell + 2;
    const int ch = h / kCell + 2;
    Random random(7);
    std::vector<int> coarse(static_cast<size_t>(cw) * ch);
    for (int& c : coarse)
        c = random.Uniform(60, 180);
    background.resize(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            int cx = x / kCell, cy = y / kCell;
            double fx = (x % kCell) / double(kCell), fy = (y % kCell) / double(kCell);
            double top = coarse[cy * cw + cx] * (1 - fx) + coarse[cy * cw + cx + 1] * fx;
            double bottom =
                coarse[(cy + 1) * cw + cx] * (1 - fx) + coarse[(cy + 1) * cw + cx + 1] * fx;
            int value = static_cast<int>(top * (1 - fy) + bottom * fy) + random.Uniform(-10, 10);
            background[static_cast<size_t>(y) * w + x] = Clamp8(value);
        }
    }
}

uint8_t DemoScene::BackgroundAt(int x, int y) const
{
    return background[static_cast<size_t>(y + kMargin) * backgroundWidth + (x + kMargin)];
}

// Enters 3 s to 6 s, stands still until 10 s, leaves by 13 s.
int DemoScene::ObjectLeft(double seconds)
{
    const double parked = (kWidth - kObjectWidth) / 2.0;
    if (seconds < 3.0)
        return -kObjectWidth;
    if (seconds < 6.0)
        return static_cast<int>(-kObjectWidth + (parked + kObjectWidth) * (seconds - 3.0) / 3.0);
    if (seconds < 10.0)
        return static_cast<int>(parked);
    if (seconds < 13.0)
        return static_cast<int>(parked + (kWidth - parked) * (seconds - 10.0) / 3.0);
    return static_cast<int>(kWidth);
}

// The light goes up at 1.5 s and back down at 16.5 s.
int DemoScene::Brightness(double seconds)
{
    return seconds >= 1.5 && seconds < 16.5 ? kBrightnessStep : 0;
}

// Whole half-scale samples (2 pixels) in each direction, at most one.
void DemoScene::ShakeOf(uint32_t index, int& dx, int& dy)
{
    Random random(index + 1000);
    dx = 2 * random.Uniform(-1, 1);
    dy = 2 * random.Uniform(-1, 1);
}

void DemoScene::Render(uint32_t index, std::vector<uint8_t>& yuy2) const
{
    const double seconds = index / double(kFramesPerSecond);
    const int objectLeft = ObjectLeft(seconds);
    const int light = Brightness(seconds);
    int dx = 0, dy = 0;
    ShakeOf(index, dx, dy);
    Random noise(index);
    yuy2.resize(static_cast<size_t>(kWidth) * kHeight * 2);
    for (int y = 0; y < static_cast<int>(kHeight); ++y) {
        uint8_t* row = yuy2.data() + static_cast<size_t>(y) * kWidth * 2;
        for (int x = 0; x < static_cast<int>(kWidth); ++x) {
            int sx = x + dx, sy = y + dy; // the scene point this pixel sees
            int value = BackgroundAt(sx, sy);
            int ox = sx - objectLeft, oy = sy - kObjectTop;
            if (ox >= 0 && ox < kObjectWidth && oy >= 0 && oy < kObjectHeight)
                value = ((ox + oy) / 8) % 2 ? 215 : 35;
            value += light + noise.Uniform(-kNoise, kNoise);
            row[2 * x] = Clamp8(value);
            row[2 * x + 1] = 128;
        }
    }
}

// Blocks on the frame's edge cannot follow the shake outward (the search
// window is clipped at the edges, not moved inward), so both regions leave
// the outer blocks out.
// Region 1 is the whole frame, edges included: the tool's edge-aware
// matching lets the shake pass there.
std::vector<RegionOptions> DemoScene::Regions()
{
    std::vector<RegionOptions> regions;
    for (const char* text :
         {"id=1,interval=200,hold=2,block=16x16,radius=2,threshold=8",
          "id=2,interval=400,hold=1,block=32x32,radius=2,threshold=8,rect=14:1:18:10"}) {
        RegionOptions region;
        std::string error;
        ParseRegion(text, region, error);
        regions.push_back(region);
    }
    return regions;
}

} // namespace kest_tool
