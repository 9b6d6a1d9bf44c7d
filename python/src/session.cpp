#include "session.h"

#include <algorithm>
#include <cstdio>

#include "kest_feed.h"
#include "region_map.h"

namespace kest_python {
namespace {

// A wait of the library is asked again after this long, so that the host
// can give it up in between.
const uint32_t kWaitSliceMs = 200;

std::string Hex(int32_t result)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(result));
    return text;
}

std::string Refusal(const std::string& what, int32_t result)
{
    const char* name = ResultName(result);
    return what + " (result " + Hex(result) + (*name ? std::string(", ") + name : "") + ")";
}

// The tool's messages name its option; here the region is the argument.
std::string WithoutOptionName(const std::string& message)
{
    const std::string option = "--region: ";
    const std::string named = "--region id=";
    if (message.compare(0, option.size(), option) == 0)
        return message.substr(option.size());
    if (message.compare(0, named.size(), named) == 0)
        return "region id=" + message.substr(named.size());
    return message;
}

uint64_t TestedBlocks(const std::vector<uint16_t>& map)
{
    uint64_t tested = 0;
    for (uint16_t entry : map)
        tested += VP_ENTRY_TESTED(entry) ? 1 : 0;
    return tested;
}

// BT.601 luma in the limited range that video and ffmpeg's YUV formats use:
// Y = 16 + (65.481 R + 128.553 G + 24.966 B) / 255, in the integer form of
// ITU-R BT.601's 8-bit coefficients.
inline uint8_t LumaOfBgr(const uint8_t* pixel)
{
    const uint32_t b = pixel[0], g = pixel[1], r = pixel[2];
    return uint8_t(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}

// Reading every second row breaks the processor's stream of reads ahead;
// the rows to come are asked for this many rows early.
const uint32_t kPrefetchRows = 6;

// A BGR frame as the library compares it. By the reduction its header
// documents, the library reads the luma of pixel 2 j of row 2 i and nothing
// else, so only those pixels are converted (a quarter of them), each into
// both luma bytes of its YUY2 pair, and the rows between keep the staging
// frame's grey: the frame is not the picture, and goes nowhere else. A
// region with the mean image reads every pixel's luma (everyPixel): then
// every pixel is converted.
void BgrToComparedYuy2(const uint8_t* bgr, ptrdiff_t stride, uint32_t width, uint32_t height,
                       uint8_t* yuy2, uint32_t pitch, bool everyPixel)
{
    const uint32_t step = everyPixel ? 1 : 2;
    for (uint32_t y = 0; y < height; y += step) {
        if (y + kPrefetchRows < height) {
            const uint8_t* ahead = bgr + ptrdiff_t(y + kPrefetchRows) * stride;
            for (uint32_t x = 0; x < 3 * width; x += 64)
                __builtin_prefetch(ahead + x);
        }
        const uint8_t* row = bgr + ptrdiff_t(y) * stride;
        uint8_t* out = yuy2 + size_t(y) * pitch;
        for (uint32_t x = 0; x < width; x += step) {
            const uint8_t luma = LumaOfBgr(row + 3 * size_t(x));
            out[2 * x] = luma;
            if (!everyPixel)
                out[2 * x + 2] = luma;
        }
    }
}

} // namespace

const char* ResultName(int32_t result)
{
    switch (result) {
    case S_OK:
        return "S_OK";
    case S_FALSE:
        return "S_FALSE";
    case E_POINTER:
        return "E_POINTER";
    case E_FAIL:
        return "E_FAIL";
    case E_INVALIDARG:
        return "E_INVALIDARG";
    case VP_E_NO_REGION_SLOT:
        return "VP_E_NO_REGION_SLOT";
    case VP_E_NO_MEMORY:
        return "VP_E_NO_MEMORY";
    case VP_E_TIMEOUT:
        return "VP_E_TIMEOUT";
    case VP_E_NO_REGION:
        return "VP_E_NO_REGION";
    case VP_E_BUFFER_TOO_SMALL:
        return "VP_E_BUFFER_TOO_SMALL";
    }
    return "";
}

Session::Session(uint32_t frameWidth, uint32_t frameHeight, bool losslessIntake,
                 size_t queueCapacity)
    : width(frameWidth), height(frameHeight), lossless(losslessIntake), events(queueCapacity)
{
    processor = CreateVideoProcessor();
    if (!processor)
        throw LibraryFailure(VP_E_NO_MEMORY, "CreateVideoProcessor returned null (out of memory)");
    processor->Initialize(width, height);
    const LosslessIntake intake = {sizeof intake, lossless ? 1u : 0u, kWaitSliceMs};
    const int32_t result = processor->SetParam(VP_PARAM_LOSSLESS_INTAKE, &intake);
    if (lossless && result != S_OK) {
        delete processor;
        processor = nullptr;
        throw LibraryFailure(result, Refusal("the library refused lossless intake", result));
    }
    // Chroma 128 throughout, as the luma copy writes it; the conversion of
    // BGR writes luma bytes only.
    staging.assign(size_t(2) * width * height, 128);
}

Session::~Session()
{
    Close();
}

void Session::Close()
{
    if (!processor)
        return;
    // Every frame handed over is evaluated and its callbacks have returned
    // before the processor is destroyed: a callback reads the block report
    // from the processor, which it may not do from an object on its way out.
    EvaluationWait wait = {sizeof wait, VP_WAIT_FOREVER};
    processor->SetParam(VP_PARAM_WAIT_FOR_EVALUATION, &wait);
    delete processor;
    processor = nullptr;
    std::lock_guard<std::mutex> lock(regionsMutex);
    regions.clear();
}

void Session::CheckOpen() const
{
    if (!processor)
        throw ClosedFailure();
}

void Session::CallbackEntry(int32_t, FrameTime time, int32_t state, uint64_t context)
{
    const RegionEntry* entry =
        reinterpret_cast<const RegionEntry*>(static_cast<uintptr_t>(context));
    entry->session->OnCallback(*entry, time, state);
}

// On the region's worker thread: copies, never waits for the host, and lets
// nothing escape into the library.
void Session::OnCallback(const RegionEntry& entry, int64_t ticks, int32_t state)
{
    try {
        MotionEvent event;
        event.regionId = entry.region.options.id;
        event.regionOrder = entry.order;
        event.ticks = ticks;
        event.motion = state != 0;
        event.columns = entry.region.columns;
        event.rows = entry.region.rows;
        uint64_t newest = 0;
        event.frameKnown = frameLog.Find(ticks, event.frame, newest);
        event.sortKey = event.frameKnown ? event.frame : newest;
        event.blocks.bitmap.assign((uint64_t(event.columns) * event.rows + 7) / 8, 0);
        // The report of the evaluation that made this callback: the one call
        // a callback may make for its own region.
        event.reported =
            kest_tool::ReadFailingBlocks(*processor, event.regionId, event.blocks) == S_OK &&
            event.blocks.time == ticks;
        events.Push(std::move(event));
    } catch (...) {
        events.CountDropped();
    }
}

AddedRegion Session::AddRegion(const std::string& text)
{
    CheckOpen();
    AddedRegion added;
    std::string error;
    if (!kest_tool::ParseRegion(text, added.options, error))
        throw RegionFailure(WithoutOptionName(error));
    return SetUp(added);
}

AddedRegion Session::AddDefaultRegion()
{
    CheckOpen();
    AddedRegion added;
    added.options = kest_tool::DefaultRegion();
    return SetUp(added);
}

AddedRegion Session::SetUp(AddedRegion added)
{
    std::string error;
    std::vector<kest_tool::RegionOptions> all;
    for (const AddedRegion& region : Regions())
        all.push_back(region.options);
    all.push_back(added.options);
    std::vector<uint16_t> map;
    if (!kest_tool::CheckRegions(all, error) ||
        !kest_tool::BuildSensitivityMap(added.options, width, height, map, error))
        throw RegionFailure(WithoutOptionName(error));
    const kest_tool::BlockGrid grid = kest_tool::GridOf(added.options, width, height);
    added.columns = grid.columns;
    added.rows = grid.rows;
    added.tested = TestedBlocks(map);

    std::unique_ptr<RegionEntry> entry(new RegionEntry);
    entry->session = this;
    entry->region = added;
    entry->order = nextOrder++;
    const uint64_t context = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(entry.get()));
    {
        // A callback may run as soon as the region is set up: its entry is in
        // place first.
        std::lock_guard<std::mutex> lock(regionsMutex);
        regions.push_back(std::move(entry));
    }
    const kest_tool::RegionSetup setup =
        kest_tool::SetUpRegion(*processor, added.options, map, &Session::CallbackEntry, context);
    const std::string name = "region id=" + std::to_string(added.options.id);
    int32_t refused = S_OK;
    std::string what;
    if (setup.regionResult != S_OK) {
        refused = setup.regionResult;
        what = "the library refused " + name;
    } else if (setup.optionsAsked && setup.optionsResult != S_OK &&
               setup.optionsResult != S_FALSE) {
        refused = setup.optionsResult;
        what = "the library refused the detection options of " + name;
    }
    if (refused != S_OK) {
        if (setup.regionResult == S_OK)
            RemoveRegion(added.options.id);
        else {
            std::lock_guard<std::mutex> lock(regionsMutex);
            regions.pop_back();
        }
        throw LibraryFailure(refused, Refusal(what, refused));
    }
    added.optionsMissing = setup.optionsAsked && setup.optionsResult == S_FALSE;
    std::lock_guard<std::mutex> lock(regionsMutex);
    regions.back()->region.optionsMissing = added.optionsMissing;
    return added;
}

const Session::RegionEntry* Session::FindRegion(int32_t id) const
{
    for (const std::unique_ptr<RegionEntry>& entry : regions)
        if (entry->region.options.id == id)
            return entry.get();
    return nullptr;
}

void Session::RemoveRegion(int32_t id)
{
    CheckOpen();
    const RegionEntry* entry = nullptr;
    {
        std::lock_guard<std::mutex> lock(regionsMutex);
        entry = FindRegion(id);
    }
    if (!entry)
        throw RegionFailure("no region has id=" + std::to_string(id));
    MotionRegionConfig removal = {};
    removal.regionId = id;
    removal.enable = 0;
    const int32_t result = processor->SetParam(VP_PARAM_MOTION_REGION, &removal);
    if (result != S_OK)
        throw LibraryFailure(
            result,
            Refusal("the library refused to remove region id=" + std::to_string(id), result));
    // The library has joined the region's worker: no callback holds the entry.
    std::lock_guard<std::mutex> lock(regionsMutex);
    regions.erase(
        std::find_if(regions.begin(), regions.end(),
                     [&](const std::unique_ptr<RegionEntry>& e) { return e.get() == entry; }));
}

std::vector<AddedRegion> Session::Regions() const
{
    std::lock_guard<std::mutex> lock(regionsMutex);
    std::vector<AddedRegion> list;
    for (const std::unique_ptr<RegionEntry>& entry : regions)
        list.push_back(entry->region);
    return list;
}

// A callback names its frame by time alone, and the event takes the newest
// frame with that time: with lossless intake a frame whose time does not go
// forward waits until every frame before it is evaluated, so that the name
// stays unambiguous (as kest-motion does).
void Session::HandOver(const uint8_t* frame, uint64_t length, uint32_t pitch, int64_t ticks,
                       const InterruptCheck& interrupted)
{
    if (lossless && previousKnown && KestWrappingDiff(ticks, previousTicks) <= 0)
        Wait(VP_WAIT_FOREVER, interrupted);
    frameLog.Note(framesTaken, ticks);
    FrameTime time = ticks;
    processor->SetParam(VP_PARAM_FRAME_TIME, &time);
    int32_t result;
    while ((result = processor->ProcessFrame(frame, length, pitch)) == VP_E_TIMEOUT) {
        if (interrupted())
            throw Interrupted();
    }
    if (result != S_OK)
        throw LibraryFailure(result, Refusal("the library refused the frame", result));
    previousKnown = true;
    previousTicks = ticks;
    ++framesTaken;
}

void Session::ProcessYuy2(const uint8_t* frame, uint64_t length, uint32_t pitch, int64_t ticks,
                          const InterruptCheck& interrupted)
{
    CheckOpen();
    HandOver(frame, length, pitch, ticks, interrupted);
}

void Session::ProcessLuma(const uint8_t* luma, ptrdiff_t stride, int64_t ticks,
                          const InterruptCheck& interrupted)
{
    CheckOpen();
    KestLumaToYuy2(luma, stride, width, height, staging.data(), 2 * width);
    HandOver(staging.data(), staging.size(), 2 * width, ticks, interrupted);
}

void Session::ProcessBgr(const uint8_t* bgr, ptrdiff_t stride, int64_t ticks,
                         const InterruptCheck& interrupted)
{
    CheckOpen();
    BgrToComparedYuy2(bgr, stride, width, height, staging.data(), 2 * width, ReadsEveryPixel());
    HandOver(staging.data(), staging.size(), 2 * width, ticks, interrupted);
}

bool Session::ReadsEveryPixel() const
{
    std::lock_guard<std::mutex> lock(regionsMutex);
    for (const std::unique_ptr<RegionEntry>& entry : regions)
        if (entry->region.options.meanImage || entry->region.options.halfPixel)
            return true;
    return false;
}

bool Session::Wait(uint32_t timeoutMs, const InterruptCheck& interrupted)
{
    CheckOpen();
    uint32_t left = timeoutMs;
    for (;;) {
        const uint32_t slice = std::min(left, kWaitSliceMs);
        EvaluationWait wait = {sizeof wait, slice};
        const int32_t result = processor->SetParam(VP_PARAM_WAIT_FOR_EVALUATION, &wait);
        if (result == S_OK)
            return true;
        if (result != VP_E_TIMEOUT)
            throw LibraryFailure(result,
                                 Refusal("the library could not wait for evaluation", result));
        if (timeoutMs != VP_WAIT_FOREVER)
            left -= slice;
        if (left == 0)
            return false;
        if (interrupted())
            throw Interrupted();
    }
}

void Session::Reset()
{
    CheckOpen();
    const int32_t result = processor->Reset();
    if (result != S_OK)
        throw LibraryFailure(result, Refusal("the library refused to reset", result));
    previousKnown = false;
}

} // namespace kest_python
