// Coverage-guided fuzzer of one processor. The input is decoded into a
// sequence of calls (Initialize, region records, frame times, frames, Reset,
// GetParam/SetParam with any identifier, the extensions, the threading mode,
// injected allocation / event / thread failures), the processor is destroyed,
// and every result and callback is checked against the interface's contract. Any breach aborts,
// which libFuzzer reports as a crash with the input that caused it.
//
// Every buffer handed to the library (records, maps, frames, parameter values)
// is heap-allocated with exactly the size the call says, so AddressSanitizer
// catches any read past it, and is freed as soon as the call returns, so it
// also catches the library holding on to it.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "KestMotionDetect.h"
#include "kest_memory.h"
#include "kest_platform.h"

namespace {

// Bounds that keep one input cheap; sizes beyond them are still passed to the
// library, only the memory behind them is capped.
constexpr size_t kMaxOps = 160;
constexpr size_t kMaxFrames = 40;
constexpr uint64_t kFrameCap = 4u << 20; // bytes of a frame buffer
constexpr uint32_t kMapCap = 1u << 16;   // entries of a real map
constexpr size_t kMaxTrackers = 1024;    // region placements per input
// The library keeps width x height / 4 bytes per stored frame whatever the
// host's buffer holds: with a pitch below a row, or a width below 16, a tiny
// buffer of a frame declared huge is taken and makes it allocate and clear
// that much per frame (1 GiB for 1 x 4294967295). The harness does not have
// it keep frames above this; frames it would refuse are still offered.
constexpr uint64_t kKeptFrameCap = 16u << 20;
constexpr uint64_t kTextureBytes = 256u << 10; // generated texture; flat beyond

[[noreturn]] void Breach(const char* what, int64_t a, int64_t b)
{
    fprintf(stderr, "contract breach: %s (%lld, %lld)\n", what, (long long)a, (long long)b);
    fflush(stderr);
    abort();
}

// KEST_FUZZ_TRACE=1 prints every call and its result (for reading a finding).
bool Tracing()
{
    static const bool on = getenv("KEST_FUZZ_TRACE") != nullptr;
    return on;
}
#define TRACE(...)                                                                                 \
    do {                                                                                           \
        if (Tracing())                                                                             \
            fprintf(stderr, __VA_ARGS__);                                                          \
    } while (0)

#define EXPECT_CONTRACT(cond, what, a, b)                                                          \
    do {                                                                                           \
        if (!(cond))                                                                               \
            Breach(what, (int64_t)(a), (int64_t)(b));                                              \
    } while (0)

// Reads the input from the front; past its end every value is 0.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Empty() const { return pos_ >= size_; }
    uint8_t U8() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t U16() { return (uint16_t)(U8() | (uint16_t)U8() << 8); }
    uint32_t U32() { return (uint32_t)U16() | (uint32_t)U16() << 16; }
    uint64_t U64() { return (uint64_t)U32() | (uint64_t)U32() << 32; }
    void Bytes(void* out, size_t n)
    {
        uint8_t* p = (uint8_t*)out;
        for (size_t i = 0; i < n; ++i)
            p[i] = U8();
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// One region placement: every enabled record gets its own, found again by the
// low 16 bits of the context the record carries. Its reported states must
// alternate 1, 0, 1, ... for the detector's lifetime.
struct Tracker {
    std::atomic<int32_t> lastState{0};
    std::atomic<int32_t> calls{0};
    std::atomic<bool> retired{false};
    int32_t regionId = 0;
    uint64_t context = 0;
};

Tracker gTrackers[kMaxTrackers];
std::atomic<size_t> gTrackerCount{0};
// The processor the callbacks belong to: some of them call back into it.
std::atomic<CKestBaseVideoProcessor*> gProcessor{nullptr};

// What a callback may not do is refused at once, whatever the host is doing
// meanwhile; the calls that take no lock still work.
void CallBackIntoTheProcessor(int32_t calls)
{
    CKestBaseVideoProcessor* p = gProcessor.load();
    if (!p || calls % 3 != 1)
        return;
    int32_t status = 7;
    FrameTime t = 0;
    EvaluationWait wait = {sizeof wait, VP_WAIT_FOREVER};
    EXPECT_CONTRACT(p->GetParam(VP_PARAM_MOTION_STATUS, &status) == E_FAIL && status == 7,
                    "status from a callback", status, 0);
    EXPECT_CONTRACT(p->SetParam(VP_PARAM_FRAME_TIME, &t) == E_FAIL, "SetParam from a callback", 0,
                    0);
    EXPECT_CONTRACT(p->SetParam(VP_PARAM_WAIT_FOR_EVALUATION, &wait) == E_FAIL,
                    "wait from a callback", 0, 0);
    EXPECT_CONTRACT(p->Reset() == E_FAIL, "Reset from a callback", 0, 0);
    EvaluationPool pool = {sizeof pool, 1, 2};
    EXPECT_CONTRACT(p->SetParam(VP_PARAM_EVALUATION_POOL, &pool) == E_FAIL,
                    "threading mode from a callback", 0, 0);
    EXPECT_CONTRACT(p->Reserved2() == 0, "Reserved2 from a callback", 0, 0);
}

void OnMotion(int32_t regionId, FrameTime, int32_t state, uint64_t context)
{
    size_t index = (size_t)(context & 0xFFFF);
    EXPECT_CONTRACT(index < gTrackerCount.load(), "callback with a context never given", index, 0);
    Tracker& t = gTrackers[index];
    EXPECT_CONTRACT(t.context == context, "callback context changed", (int64_t)t.context,
                    (int64_t)context);
    EXPECT_CONTRACT(t.regionId == regionId, "callback region id changed", t.regionId, regionId);
    EXPECT_CONTRACT(!t.retired.load(), "callback after its region was gone", regionId, state);
    EXPECT_CONTRACT(state == 0 || state == 1, "callback state not 0 or 1", state, 0);
    TRACE("  callback region=%d state=%d\n", regionId, state);
    int32_t previous = t.lastState.exchange(state);
    EXPECT_CONTRACT(previous != state, "callback states do not alternate", previous, state);
    CallBackIntoTheProcessor(t.calls.fetch_add(1));
}

void RetireAllTrackers()
{
    size_t n = gTrackerCount.load();
    for (size_t i = 0; i < n; ++i)
        gTrackers[i].retired.store(true);
}

// A heap block of exactly n bytes (ASan sees a read past it), freed on scope
// exit (ASan sees a use after the call returned).
class Exact {
public:
    explicit Exact(size_t n) : p_(n ? (uint8_t*)malloc(n) : nullptr), n_(n) {}
    ~Exact() { free(p_); }
    Exact(const Exact&) = delete;
    Exact& operator=(const Exact&) = delete;
    uint8_t* get() const { return p_; }
    size_t size() const { return n_; }

private:
    uint8_t* p_;
    size_t n_;
};

uint32_t DrawSize(Input& in, bool isWidth)
{
    static const uint32_t kWidths[] = {16,  24,  32,  40,  41,  48,  64, 160,
                                       176, 320, 352, 360, 640, 720, 768};
    static const uint32_t kHeights[] = {2, 4, 5, 16, 17, 32, 48, 120, 144, 240, 288, 480, 576};
    static const uint32_t kExtreme[] = {0xFFFFFFFFu, 0xFFFFFFF0u, 0x80000000u, 0x7FFFFFFFu, 65535,
                                        65536,       65537,       1u << 20,    1u << 24};
    uint8_t mode = in.U8();
    switch (mode % 4) {
    case 0:
        return in.U8() % 65;
    case 1:
        return isWidth ? kWidths[in.U8() % (sizeof kWidths / sizeof kWidths[0])]
                       : kHeights[in.U8() % (sizeof kHeights / sizeof kHeights[0])];
    case 2:
        return kExtreme[in.U8() % (sizeof kExtreme / sizeof kExtreme[0])];
    default:
        return in.U32();
    }
}

int64_t DrawTimeStep(Input& in)
{
    static const int64_t kSteps[] = {1,       10000,    200000,   400000,
                                     3330000, 10000000, 60000000, 310000000};
    uint8_t mode = in.U8();
    if (mode % 3 == 0)
        return (int64_t)(in.U32() % 20000000);
    return kSteps[mode % (sizeof kSteps / sizeof kSteps[0])];
}

// What the library's reduction reads of a frame: every second row up to the
// last full pair, 2 x (width rounded down to 16) bytes of each; every row
// below the last full pair while a region compares the mean image.
uint64_t BytesRead(uint32_t pitch, uint32_t width, uint32_t height, bool mean)
{
    uint64_t w16 = width & ~15u;
    if (height < 2 || w16 == 0)
        return 0;
    if (mean)
        return (2 * (uint64_t)(height / 2) - 1) * pitch + 2 * w16;
    return 2 * (uint64_t)(height / 2 - 1) * pitch + 2 * w16;
}

class Session {
public:
    explicit Session(Input& in) : in_(in) {}

    bool Open()
    {
        processor_ = CreateVideoProcessor();
        gProcessor.store(processor_);
        return processor_ != nullptr;
    }

    void Run()
    {
        for (size_t op = 0; op < kMaxOps && !in_.Empty(); ++op)
            Step(in_.U8());
    }

    void Close()
    {
        // Destruction waits for every worker; after it nothing may call back.
        KestFaultInjectAlloc(0);
        delete processor_;
        gProcessor.store(nullptr);
        processor_ = nullptr;
        RetireAllTrackers();
    }

private:
    void Step(uint8_t op)
    {
        switch (op % 16) {
        case 0:
        case 1:
            Initialize();
            break;
        case 2:
        case 3:
        case 4:
            Region();
            break;
        case 5:
        case 6:
        case 7:
            FrameTimeParam();
            break;
        case 8:
        case 9:
        case 10:
            Frame();
            break;
        case 11:
            EXPECT_CONTRACT(processor_->Reset() == S_OK, "Reset result", 0, 0);
            TRACE("Reset\n");
            break;
        case 12:
            GetParam();
            break;
        case 13:
            SetOtherParam();
            break;
        case 14:
            Simple();
            break;
        default:
            InjectFailures();
            break;
        }
    }

    void Initialize()
    {
        uint32_t w = DrawSize(in_, true);
        uint32_t h = DrawSize(in_, false);
        bool changed = w != width_ || h != height_;
        processor_->Initialize(w, h);
        TRACE("Initialize(%u, %u)\n", w, h);
        if (changed) {
            // Every region is gone once Initialize with a new size returns.
            RetireAllTrackers();
            for (int i = 0; i < 3; ++i)
                slotUsed_[i] = slotMean_[i] = false;
            width_ = w;
            height_ = h;
            historyKnown_ = !injected_;
            hasHistory_ = true;
        }
    }

    void Region()
    {
        Exact record(sizeof(MotionRegionConfig));
        MotionRegionConfig config;
        in_.Bytes(&config, sizeof config); // reserved and gap bytes stay garbage
        uint8_t shape = in_.U8();
        // enable: mostly 0 or 1, sometimes any value.
        if (shape & 1)
            config.enable = (shape & 2) ? 1 : 0;
        bool enabled = config.enable != 0;

        uint8_t mapMode = in_.U8() % 4;
        Exact sizedMap(MapBytes(config, mapMode));
        if (mapMode == 0) {
            config.sensitivityMap = nullptr; // any count
        } else if (mapMode == 3 && !enabled) {
            // Not read when the region is removed: a bad address must not matter.
            config.sensitivityMap = (const uint16_t*)(uintptr_t)0x10;
        } else {
            FillMap(sizedMap, config);
            config.sensitivityMap = (const uint16_t*)sizedMap.get();
        }

        uint8_t cbMode = in_.U8() % 4;
        if (cbMode == 0)
            config.callback = nullptr;
        else if (cbMode == 3 && !enabled)
            config.callback = (MotionCallback)(uintptr_t)0x20; // never called
        else
            config.callback = OnMotion;

        Tracker* tracker = nullptr;
        if (config.callback == OnMotion) {
            size_t index = gTrackerCount.load();
            if (index >= kMaxTrackers)
                return;
            tracker = &gTrackers[index];
            tracker->lastState.store(0);
            tracker->calls.store(0);
            tracker->retired.store(false);
            tracker->regionId = config.regionId;
            tracker->context = (config.context & ~(uint64_t)0xFFFF) | index;
            config.context = tracker->context;
            gTrackerCount.store(index + 1);
        }

        memcpy(record.get(), &config, sizeof config);
        int found = -1, free = -1;
        for (int i = 0; i < 3; ++i) {
            if (slotUsed_[i] && slotIds_[i] == config.regionId && found < 0)
                found = i;
            if (!slotUsed_[i] && free < 0)
                free = i;
        }
        int32_t r = processor_->SetParam(VP_PARAM_MOTION_REGION, record.get());
        TRACE(
            "region id=%d enable=%d interval=%u hold=%u block=%ux%u map=%p count=%u cb=%p -> %d\n",
            config.regionId, config.enable, config.intervalMs, config.holdSeconds,
            config.blockWidth, config.blockHeight, (const void*)config.sensitivityMap,
            config.sensitivityCount, (void*)config.callback, r);
        EXPECT_CONTRACT(r == S_OK || r == VP_E_NO_REGION_SLOT || r == VP_E_NO_MEMORY ||
                            r == E_POINTER || r == E_FAIL,
                        "region result", r, config.enable);
        if (!enabled)
            EXPECT_CONTRACT(r == S_OK, "removal result", r, 0);
        if (enabled && !config.callback)
            EXPECT_CONTRACT(r == E_POINTER || r == VP_E_NO_REGION_SLOT || r == VP_E_NO_MEMORY,
                            "null callback accepted", r, 0);
        if (enabled && !injected_ && r == VP_E_NO_MEMORY)
            Breach("no memory for a detector without any injected failure", r, 0);
        if (enabled && config.callback && !injected_) {
            // Without injected failures the record alone decides, unless all
            // three slots are taken by other regions.
            int32_t want = !config.sensitivityMap && config.sensitivityCount ? E_POINTER
                           : config.sensitivityCount >= TrueBlocks(config)   ? S_OK
                                                                             : E_FAIL;
            EXPECT_CONTRACT(r == want || r == VP_E_NO_REGION_SLOT, "region result for its record",
                            r, want);
        }
        if (r != S_OK && tracker)
            tracker->retired.store(true); // an inert detector never calls back
        // The region table: a refused record keeps its slot under its own
        // identifier, so only a new identifier with three others present
        // finds no slot.
        const bool noSlot = enabled && found < 0 && free < 0;
        EXPECT_CONTRACT((r == VP_E_NO_REGION_SLOT) == noSlot, "no free slot", r, noSlot);
        const int slot = found >= 0 ? found : free;
        if (!enabled && found >= 0)
            slotUsed_[found] = false;
        if (enabled && slot >= 0) {
            slotUsed_[slot] = r != VP_E_NO_MEMORY;
            slotIds_[slot] = config.regionId;
            slotReady_[slot] = r == S_OK;
        }
        // A new record starts with every option off.
        if (slot >= 0)
            slotMean_[slot] = false;
        CheckStatus();
    }

    uint64_t MapBytes(MotionRegionConfig& config, uint8_t mapMode)
    {
        if (mapMode == 0)
            return 0;
        // A real map holds exactly sensitivityCount entries, so the count is
        // bounded here; with a null map the count stays anything.
        uint32_t blocks = GridBlocks(config);
        uint8_t pick = in_.U8() % 4;
        if (pick == 0)
            config.sensitivityCount = blocks;
        else if (pick == 1)
            config.sensitivityCount = blocks ? blocks - 1 : 0;
        else
            config.sensitivityCount %= kMapCap;
        return (uint64_t)config.sensitivityCount * sizeof(uint16_t);
    }

    // Blocks of the grid for the record's sizes (0 counts as 16, sizes past
    // 65520 as 65520).
    uint64_t TrueBlocks(const MotionRegionConfig& config) const
    {
        auto round = [](uint32_t s) -> uint32_t {
            if (s == 0)
                return 16;
            uint32_t r = (s + 15) & ~15u;
            return r > 65520 ? 65520 : r;
        };
        return (uint64_t)(width_ / round(config.blockWidth)) *
               (uint64_t)(height_ / round(config.blockHeight));
    }

    // The same, capped at the real-map bound.
    uint32_t GridBlocks(const MotionRegionConfig& config) const
    {
        uint64_t blocks = TrueBlocks(config);
        return blocks > kMapCap ? kMapCap : (uint32_t)blocks;
    }

    void FillMap(Exact& map, const MotionRegionConfig& config)
    {
        uint16_t* entries = (uint16_t*)map.get();
        uint8_t style = in_.U8();
        uint16_t a = in_.U16();
        for (uint32_t i = 0; i < config.sensitivityCount; ++i) {
            uint16_t e;
            switch (style % 4) {
            case 0:
                e = a; // uniform
                break;
            case 1:
                e = (uint16_t)(((a >> 8) % 24) << 8 | (a & 0xFF) % 40); // tested blocks
                break;
            case 2:
                e = (uint16_t)(a ^ (i * 0x9E37u)); // anything
                break;
            default:
                e = (uint16_t)((i % 3 == 0) ? 40 : (a & 0x0F03)); // some blocks ignored
                break;
            }
            memcpy(entries + i, &e, sizeof e);
        }
    }

    void CheckStatus()
    {
        Exact value(4);
        memset(value.get(), 0xA5, 4);
        int32_t r = processor_->GetParam(VP_PARAM_MOTION_STATUS, value.get());
        EXPECT_CONTRACT(r == S_FALSE, "status result", r, 0);
        int32_t status;
        memcpy(&status, value.get(), 4);
        EXPECT_CONTRACT(status == 0 || status == 1, "status value", status, 0);
        const bool any = slotUsed_[0] || slotUsed_[1] || slotUsed_[2];
        EXPECT_CONTRACT(status == (any ? 1 : 0), "status against the region table", status, any);
    }

    void FrameTimeParam()
    {
        uint8_t mode = in_.U8();
        switch (mode % 8) {
        case 0:
        case 1:
        case 2:
            time_ = (FrameTime)((uint64_t)time_ + (uint64_t)DrawTimeStep(in_)); // rising
            break;
        case 3:
            break; // equal
        case 4:
            time_ = (FrameTime)((uint64_t)time_ - (uint64_t)DrawTimeStep(in_)); // falling
            break;
        case 5: {
            static const FrameTime kExtreme[] = {INT64_MAX,     INT64_MIN, INT64_MAX - 1,
                                                 INT64_MIN + 1, 0,         -1};
            time_ = kExtreme[in_.U8() % 6];
            break;
        }
        default:
            time_ = (FrameTime)in_.U64();
            break;
        }
        Exact value(sizeof(FrameTime));
        memcpy(value.get(), &time_, sizeof time_);
        int32_t r = processor_->SetParam(VP_PARAM_FRAME_TIME, value.get());
        TRACE("time %lld\n", (long long)time_);
        EXPECT_CONTRACT(r == S_FALSE, "frame time result", r, 0);
    }

    uint32_t DrawPitch()
    {
        uint32_t row = (uint32_t)((uint64_t)width_ * 2);
        uint8_t mode = in_.U8();
        switch (mode % 8) {
        case 0:
        case 1:
        case 2:
            return row;
        case 3:
            return row + (in_.U8() % 64);
        case 4:
            return 0;
        case 5:
            return row ? row - 1 - (in_.U8() % (row < 32 ? row : 32)) : 0;
        case 6:
            return in_.U16();
        default:
            return in_.U32();
        }
    }

    uint64_t DrawLength(uint64_t needed)
    {
        uint8_t mode = in_.U8();
        switch (mode % 8) {
        case 0:
        case 1:
        case 2:
        case 3:
            return needed;
        case 4:
            return needed ? needed - 1 : 0;
        case 5:
            return needed + (in_.U8() % 32);
        case 6:
            return 0;
        default:
            return in_.U64() % (kFrameCap + kFrameCap / 4);
        }
    }

    void FillFrame(uint8_t* p, uint64_t n)
    {
        uint8_t style = in_.U8();
        uint8_t base = in_.U8();
        switch (style % 4) {
        case 0:
            memset(p, base, (size_t)n); // flat
            break;
        case 1: {
            // A bright square that moves with the frame count.
            memset(p, base, (size_t)n);
            uint64_t step = 4096 + (uint64_t)frames_ * 97;
            for (uint64_t i = (frames_ * 331u) % 4096; i < n; i += step) {
                uint64_t end = i + 256 < n ? i + 256 : n;
                memset(p + i, (uint8_t)(base + 128), (size_t)(end - i));
            }
            break;
        }
        case 2: {
            // Noise over the first kTextureBytes, flat after them.
            memset(p, base, (size_t)n);
            uint32_t x = 0x9E3779B9u * (base + 1) + frames_;
            for (uint64_t i = 0; i < n && i < kTextureBytes; ++i) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                p[i] = (uint8_t)x;
            }
            break;
        }
        default:
            memset(p, base, (size_t)n); // moving ramp
            for (uint64_t i = 0; i < n && i < kTextureBytes; ++i)
                p[i] = (uint8_t)(i + frames_ * (base | 1));
            break;
        }
    }

    void Frame()
    {
        if (frames_ >= kMaxFrames)
            return;
        ++frames_;
        uint32_t pitch = DrawPitch();
        const bool mean = (slotUsed_[0] && slotMean_[0]) || (slotUsed_[1] && slotMean_[1]) ||
                          (slotUsed_[2] && slotMean_[2]);
        uint64_t needed = BytesRead(pitch, width_, height_, mean);
        uint64_t length = DrawLength(needed);
        bool nullFrame = in_.U8() % 16 == 0;
        // A length beyond the cap is passed as the cap, with a real buffer of
        // that size: the library is never told a buffer is longer than it is.
        if (length > kFrameCap)
            length = kFrameCap;
        Exact frame((size_t)length);
        if (length)
            FillFrame(frame.get(), length);
        const uint8_t* ptr = nullFrame ? nullptr : frame.get();
        // Rows closer together than the bytes read of one row are refused.
        bool rowsOverlap = height_ >= 4 && pitch < 2 * (uint64_t)(width_ & ~15u);
        bool wouldKeep = ptr && length && hasHistory_ && length >= needed && !rowsOverlap;
        if (wouldKeep && (uint64_t)width_ * height_ / 4 > kKeptFrameCap)
            return;
        int32_t r = processor_->ProcessFrame(ptr, length, pitch);
        TRACE("frame length=%llu pitch=%u needed=%llu%s -> %d\n", (unsigned long long)length, pitch,
              (unsigned long long)needed, ptr ? "" : " null", r);
        // Lossless intake with a timeout may wait in vain for the regions.
        const bool timedOut = r == VP_E_TIMEOUT && losslessIntake_ && intakeMayTimeOut_;
        EXPECT_CONTRACT(r == S_OK || r == S_FALSE || timedOut, "frame result", r, 0);
        if (!ptr || length == 0 || !hasHistory_ || length < needed || rowsOverlap)
            EXPECT_CONTRACT(r == S_FALSE, "frame taken that must be refused", r, (int64_t)length);
        else if (historyKnown_)
            EXPECT_CONTRACT(r == S_OK || timedOut, "frame refused that must be taken", r,
                            (int64_t)length);
    }

    void GetParam()
    {
        uint32_t id = DrawId();
        bool nullValue = in_.U8() % 8 == 0;
        Exact value(8);
        memset(value.get(), 0xA5, 8);
        int32_t r = processor_->GetParam(id, nullValue ? nullptr : value.get());
        if (nullValue) {
            EXPECT_CONTRACT(r == E_POINTER, "GetParam null value", r, id);
            return;
        }
        int32_t written;
        memcpy(&written, value.get(), 4);
        if (id == VP_PARAM_MOTION_STATUS) {
            EXPECT_CONTRACT(r == S_FALSE && (written == 0 || written == 1), "status", r, written);
        } else {
            EXPECT_CONTRACT(r == (id == VP_PARAM_MOTION_REGION ? S_OK : S_FALSE), "GetParam result",
                            r, id);
            EXPECT_CONTRACT(written == (int32_t)0xA5A5A5A5, "GetParam wrote a value", written, id);
        }
        uint32_t tail;
        memcpy(&tail, value.get() + 4, 4);
        EXPECT_CONTRACT(tail == 0xA5A5A5A5u, "GetParam wrote past 32 bits", tail, id);
    }

    void SetOtherParam()
    {
        uint32_t id = DrawId();
        if (id == VP_PARAM_MOTION_REGION || id == VP_PARAM_FRAME_TIME)
            id ^= 0x100; // those have their own steps, with values of their type
        bool nullValue = in_.U8() % 4 == 0;
        Exact value(8);
        in_.Bytes(value.get(), 8);
        int32_t r = processor_->SetParam(id, nullValue ? nullptr : value.get());
        EXPECT_CONTRACT(r == (nullValue ? E_POINTER : S_FALSE), "SetParam other result", r, id);
    }

    uint32_t DrawId()
    {
        static const uint32_t kIds[] = {VP_PARAM_MOTION_REGION,
                                        VP_PARAM_FRAME_TIME,
                                        VP_PARAM_MOTION_STATUS,
                                        0,
                                        0xFFFFFFFFu,
                                        0x20000000u,
                                        0x20000003u,
                                        0x21000000u,
                                        0x21000002u};
        uint8_t mode = in_.U8();
        if (mode % 2 == 0)
            return kIds[(mode / 2) % (sizeof kIds / sizeof kIds[0])];
        uint32_t id = in_.U32();
        // Extensions read records of their own sizes: they have their step.
        if (id >= VP_PARAM_EXTENSION_FIRST && id <= VP_PARAM_EXTENSION_LAST)
            id ^= 0x01000000u;
        return id;
    }

    void Simple()
    {
        processor_->SetTag((int32_t)in_.U32());
        EXPECT_CONTRACT(processor_->Reserved1() == 0, "Reserved1", 0, 0);
        EXPECT_CONTRACT(processor_->Reserved2() == 0, "Reserved2", 0, 0);
        EXPECT_CONTRACT(processor_->Reserved3() == 0, "Reserved3", 0, 0);
        const uint8_t step = in_.U8();
        if (step % 8 == 4) { // 4 once chose nothing, as 0 still does
            LosslessIntakeStep();
            return;
        }
        if (step % 16 == 8) { // and 8 did too
            EvaluationPoolStep();
            return;
        }
        switch (step % 4) {
        case 1:
            RegionOptions();
            break;
        case 2:
            BlockReport();
            break;
        case 3:
            WaitForEvaluation();
            break;
        default:
            break;
        }
    }

    bool RegionPresent(int32_t id) const
    {
        for (int i = 0; i < 3; ++i)
            if (slotUsed_[i] && slotIds_[i] == id)
                return true;
        return false;
    }

    int32_t DrawRegionId()
    {
        uint8_t pick = in_.U8();
        if (pick % 4 != 0 && slotUsed_[pick % 3])
            return slotIds_[pick % 3];
        return (int32_t)in_.U32();
    }

    // Options of a region: the record below its first version, at the first
    // version's size, cut inside the second's fields, at its size or larger;
    // known flags or not, fields in range or past it; the answer follows from
    // the record and the region table. What the options ask of the history
    // follows too: a store with the mean image reads every row.
    void RegionOptions()
    {
        static const uint32_t kFirstVersion = 20;
        RegionDetectionOptions o;
        const uint8_t sizeMode = in_.U8() % 8;
        const uint32_t size = sizeMode == 0   ? 16
                              : sizeMode == 2 ? kFirstVersion
                              : sizeMode == 3 ? 28
                              : sizeMode == 4 ? (uint32_t)sizeof o + 8
                                              : (uint32_t)sizeof o;
        o.size = size;
        o.regionId = DrawRegionId();
        const uint8_t f = in_.U8();
        o.flags = (f & 0x1F) | (f % 64 == 63 ? 0x100u : 0u);
        o.minFailingBlocks = in_.U8() % 6;
        o.minDurationMs = in_.U16() % 3000;
        o.noiseFloor = in_.U8() % 40;
        o.globalShift = in_.U8() % 12;
        o.speckShare = in_.U8() % 20;
        Exact record(size);
        memset(record.get(), 0xA5, size);
        memcpy(record.get(), &o, size < sizeof o ? size : sizeof o);
        int32_t r = processor_->SetParam(VP_PARAM_REGION_OPTIONS, record.get());
        TRACE("options id=%d flags=%x min=%u duration=%u floor=%u shift=%u specks=%u size=%u -> "
              "%d\n",
              o.regionId, o.flags, o.minFailingBlocks, o.minDurationMs, o.noiseFloor, o.globalShift,
              o.speckShare, size, r);
        const int32_t want = size < kFirstVersion || (o.flags & ~0x1Fu) ? E_INVALIDARG
                             : RegionPresent(o.regionId)                ? S_OK
                                                                        : VP_E_NO_REGION;
        // The tolerant policy's room may be refused under injected failures.
        const bool noMemory = injected_ && want == S_OK && r == VP_E_NO_MEMORY;
        EXPECT_CONTRACT(r == want || noMemory, "region options result", r, want);
        if (r != S_OK)
            return;
        for (int i = 0; i < 3; ++i)
            if (slotUsed_[i] && slotIds_[i] == o.regionId) {
                slotMean_[i] =
                    slotReady_[i] && (o.flags & (VP_REGION_MEAN_IMAGE | VP_REGION_HALF_PIXEL));
                break;
            }
    }

    // The block report into a bitmap of exactly the bytes the host gives.
    void BlockReport()
    {
        RegionBlockReport report;
        memset(&report, 0, sizeof report);
        report.size = in_.U8() % 8 == 0 ? 60 : sizeof report;
        report.regionId = DrawRegionId();
        const uint32_t bytes = in_.U8() % 48;
        Exact bitmap(bytes);
        report.bitmap = in_.U8() % 8 == 0 ? nullptr : bitmap.get();
        report.bitmapBytes = bytes;
        Exact record(report.size);
        memcpy(record.get(), &report, report.size);
        int32_t r = processor_->GetParam(VP_PARAM_REGION_BLOCKS, record.get());
        TRACE("report id=%d bytes=%u -> %d\n", report.regionId, bytes, r);
        if (report.size < sizeof report) {
            EXPECT_CONTRACT(r == E_INVALIDARG, "report of a short record", r, 0);
            return;
        }
        if (!RegionPresent(report.regionId)) {
            EXPECT_CONTRACT(r == VP_E_NO_REGION, "report of no region", r, 0);
            return;
        }
        memcpy(&report, record.get(), sizeof report);
        EXPECT_CONTRACT(r == S_OK || (r == VP_E_BUFFER_TOO_SMALL && report.bitmap), "report result",
                        r, 0);
        EXPECT_CONTRACT(report.failingBlocks <= report.blocks, "failing blocks past the grid",
                        report.failingBlocks, report.blocks);
        EXPECT_CONTRACT(r != VP_E_BUFFER_TOO_SMALL || (uint64_t)bytes * 8 < report.blocks,
                        "bitmap large enough refused", bytes, report.blocks);
    }

    void WaitForEvaluation()
    {
        EvaluationWait wait = {sizeof wait, in_.U8() % 2 ? VP_WAIT_FOREVER : in_.U8() % 20u};
        int32_t r = processor_->SetParam(VP_PARAM_WAIT_FOR_EVALUATION, &wait);
        TRACE("wait %u -> %d\n", wait.timeoutMs, r);
        EXPECT_CONTRACT(r == S_OK || (r == VP_E_TIMEOUT && wait.timeoutMs != VP_WAIT_FOREVER),
                        "wait result", r, 0);
    }

    // The record at its size or any smaller one, enable 0, 1 or any value,
    // a short timeout or none.
    void LosslessIntakeStep()
    {
        const uint8_t mode = in_.U8();
        LosslessIntake record = {sizeof record, mode & 1u,
                                 (mode & 2) ? VP_WAIT_FOREVER : in_.U8() % 20u};
        if (mode & 4)
            record.size = in_.U8() % 16;
        if (mode & 8)
            record.enable = in_.U8();
        Exact value(sizeof record);
        memcpy(value.get(), &record, sizeof record);
        const int32_t r = processor_->SetParam(VP_PARAM_LOSSLESS_INTAKE, value.get());
        TRACE("lossless intake size=%u enable=%u timeout=%u -> %d\n", record.size, record.enable,
              record.timeoutMs, r);
        const int32_t expected =
            record.size < sizeof record || record.enable > 1 ? E_INVALIDARG : S_OK;
        EXPECT_CONTRACT(r == expected, "lossless intake result", r, record.size);
        if (r == S_OK) {
            losslessIntake_ = record.enable == 1;
            intakeMayTimeOut_ = record.timeoutMs != VP_WAIT_FOREVER;
        }
    }

    // The threading mode: the record at its size or smaller, enable 0, 1 or
    // any value, a pool of a few threads (or as many as the CPUs). It changes
    // only while the processor has no region; without injected failures the
    // pool is always had.
    void EvaluationPoolStep()
    {
        const uint8_t mode = in_.U8();
        EvaluationPool record = {sizeof record, mode & 1u, (uint32_t)(in_.U8() % 5)};
        if (mode & 2)
            record.size = in_.U8() % 16;
        if (mode & 4)
            record.enable = in_.U8();
        Exact value(sizeof record);
        memcpy(value.get(), &record, sizeof record);
        const int32_t r = processor_->SetParam(VP_PARAM_EVALUATION_POOL, value.get());
        TRACE("evaluation pool size=%u enable=%u threads=%u -> %d\n", record.size, record.enable,
              record.threads, r);
        const bool regions = slotUsed_[0] || slotUsed_[1] || slotUsed_[2];
        int32_t expected = S_OK;
        if (record.size < sizeof record || record.enable > 1)
            expected = E_INVALIDARG;
        else if ((record.enable == 1) != pooled_ && regions)
            expected = VP_E_INVALID_STATE;
        const bool mayLackPool = expected == S_OK && record.enable == 1 && !pooled_ && injected_;
        EXPECT_CONTRACT(r == expected || (mayLackPool && r == E_OUTOFMEMORY),
                        "evaluation pool result", r, expected);
        if (r == S_OK)
            pooled_ = record.enable == 1;
        // Read back with the record's size as drawn: a short one is refused.
        Exact seen(sizeof record);
        memset(seen.get(), 0xA5, sizeof record);
        memcpy(seen.get(), &record.size, sizeof record.size);
        const int32_t read = processor_->GetParam(VP_PARAM_EVALUATION_POOL, seen.get());
        EXPECT_CONTRACT(read == (record.size < sizeof record ? E_INVALIDARG : S_OK),
                        "evaluation pool read", read, record.size);
        memcpy(&record, seen.get(), sizeof record);
        if (read == S_OK) {
            EXPECT_CONTRACT(record.enable == (pooled_ ? 1u : 0u), "evaluation pool mode",
                            record.enable, pooled_);
            EXPECT_CONTRACT(pooled_ ? record.threads >= VP_POOL_THREADS_MIN : record.threads == 0,
                            "evaluation pool threads", record.threads, pooled_);
        }
    }

    // From here on results that depend on memory or threads are not
    // checked exactly; the calls must still behave.
    void InjectFailures()
    {
        injected_ = true;
        historyKnown_ = false;
        uint8_t what = in_.U8();
        uint8_t n = in_.U8();
        TRACE("inject %s %u\n", what % 3 == 0 ? "alloc" : what % 3 == 1 ? "events" : "threads", n);
        switch (what % 3) {
        case 0:
            KestFaultInjectAlloc(1 + n % 12);
            break;
        case 1:
            KestFaultInjectEvents(n % 3);
            break;
        default:
            KestFaultInjectThreads(n % 3);
            break;
        }
    }

    Input& in_;
    CKestBaseVideoProcessor* processor_ = nullptr;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    bool hasHistory_ = false;  // some Initialize changed the size
    bool historyKnown_ = true; // and no failure was injected since
    bool injected_ = false;
    bool losslessIntake_ = false;
    bool intakeMayTimeOut_ = false;
    bool pooled_ = false; // the regions evaluate on the shared pool
    bool slotUsed_[3] = {false, false, false};
    int32_t slotIds_[3] = {0, 0, 0};
    bool slotReady_[3] = {false, false, false}; // the region's record was taken
    bool slotMean_[3] = {false, false, false};  // its options ask for the mean image
    FrameTime time_ = 0;
    uint32_t frames_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KestFaultInjectAlloc(0);
    KestFaultInjectEvents(0);
    KestFaultInjectThreads(0);
    gTrackerCount.store(0);

    Input in(data, size);
    Session session(in);
    if (!session.Open())
        Breach("CreateVideoProcessor failed without any injected failure", 0, 0);
    session.Run();
    session.Close();

    KestFaultInjectAlloc(0);
    KestFaultInjectEvents(0);
    KestFaultInjectThreads(0);
    return 0;
}
