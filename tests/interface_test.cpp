// The processor's simple operations, through an object made by the exported
// factory and reached only through the public interface.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KestMotionDetect.h"

// Each test makes its own processor, drives it with parameters and frames, and checks the codes
// and values that come back; the layout test needs no processor and just asks C code for a record
// size. The result table runs on a processor that is never initialised, so its frame calls must be
// refused, while the region and independence tests call Initialize before they expect a region or
// frame to be accepted. Status checks go by the written value, because the call returns S_FALSE
// even when it writes one.
extern "C" size_t RecordSizeSeenFromC(void);

namespace {

struct ProcessorDeleter {
    void operator()(CKestBaseVideoProcessor* p) const { delete p; }
};
using Processor = std::unique_ptr<CKestBaseVideoProcessor, ProcessorDeleter>;

// EXPECT is used because gtest's ASSERT macros work only in functions returning void.
Processor NewProcessor()
{
    Processor p(CreateVideoProcessor());
    EXPECT_NE(p, nullptr);
    return p;
}

void NoteCallback(int32_t, FrameTime, int32_t, uint64_t) {}

// With a non-null pointer these ids must give S_FALSE from both GetParam and SetParam.
const uint32_t kUnhandledIds[] = {0u, 0x20000000u, 0x20000003u, 0x21000002u, 0xFFFFFFFFu};

struct ResultCase {
    std::string name;
    std::function<int32_t(CKestBaseVideoProcessor&)> call;
    int32_t expected;
};

TEST(Interface, ResultTable)
{
    // 64 bytes is two rows at the stride of 32 used below. The lambdas hold references to these
    // locals, so the cases must run before the test returns.
    uint8_t frame[64] = {};
    FrameTime t = 1234;
    uint32_t scratch = 0;
    std::vector<ResultCase> cases = {
        {"Reserved1", [](CKestBaseVideoProcessor& p) { return p.Reserved1(); }, S_OK},
        {"Reserved2", [](CKestBaseVideoProcessor& p) { return p.Reserved2(); }, S_OK},
        {"Reserved3", [](CKestBaseVideoProcessor& p) { return p.Reserved3(); }, S_OK},
        {"Reset", [](CKestBaseVideoProcessor& p) { return p.Reset(); }, S_OK},
        {"GetParam region",
         [&](CKestBaseVideoProcessor& p) { return p.GetParam(VP_PARAM_MOTION_REGION, &scratch); },
         S_OK},
        {"GetParam frame time",
         [&](CKestBaseVideoProcessor& p) { return p.GetParam(VP_PARAM_FRAME_TIME, &scratch); },
         S_FALSE},
        {"GetParam status",
         [&](CKestBaseVideoProcessor& p) { return p.GetParam(VP_PARAM_MOTION_STATUS, &scratch); },
         S_FALSE},
        {"SetParam frame time",
         [&](CKestBaseVideoProcessor& p) { return p.SetParam(VP_PARAM_FRAME_TIME, &t); }, S_FALSE},
        {"SetParam status",
         [&](CKestBaseVideoProcessor& p) { return p.SetParam(VP_PARAM_MOTION_STATUS, &scratch); },
         S_FALSE},
        {"ProcessFrame before Initialize",
         [&](CKestBaseVideoProcessor& p) { return p.ProcessFrame(frame, sizeof frame, 32); },
         S_FALSE},
        {"ProcessFrame null",
         [](CKestBaseVideoProcessor& p) { return p.ProcessFrame(nullptr, 64, 32); }, S_FALSE},
        {"ProcessFrame length 0",
         [&](CKestBaseVideoProcessor& p) { return p.ProcessFrame(frame, 0, 32); }, S_FALSE},
    };
    // A null pointer must give E_POINTER even for an unhandled id, so the pointer check has to win
    // over the id lookup.
    const uint32_t allIds[] = {VP_PARAM_MOTION_REGION, VP_PARAM_FRAME_TIME, VP_PARAM_MOTION_STATUS,
                               kUnhandledIds[0],       kUnhandledIds[1],    kUnhandledIds[2],
                               kUnhandledIds[3],       kUnhandledIds[4]};
    for (uint32_t id : allIds) {
        // The id is captured by value because the loop variable is gone by the time the case runs.
        cases.push_back({"GetParam null " + std::to_string(id),
                         [id](CKestBaseVideoProcessor& p) { return p.GetParam(id, nullptr); },
                         E_POINTER});
        cases.push_back({"SetParam null " + std::to_string(id),
                         [id](CKestBaseVideoProcessor& p) { return p.SetParam(id, nullptr); },
                         E_POINTER});
    }
    for (uint32_t id : kUnhandledIds) {
        cases.push_back(
            {"GetParam unhandled " + std::to_string(id),
             [id, &scratch](CKestBaseVideoProcessor& p) { return p.GetParam(id, &scratch); },
             S_FALSE});
        cases.push_back(
            {"SetParam unhandled " + std::to_string(id),
             [id, &scratch](CKestBaseVideoProcessor& p) { return p.SetParam(id, &scratch); },
             S_FALSE});
    }
    Processor p = NewProcessor();
    // All cases share one processor and run in table order, so a case added here must not leave
    // state that changes a later answer.
    for (const ResultCase& c : cases)
        EXPECT_EQ(c.call(*p), c.expected) << c.name;
}

TEST(Interface, GetParamWritesOnlyTheStatus)
{
    Processor p = NewProcessor();
    // A recognisable pattern makes any stray write to the output show up.
    const uint32_t poison = 0xA5A5A5A5u;
    for (uint32_t id : {VP_PARAM_MOTION_REGION, VP_PARAM_FRAME_TIME, 0u, 0xFFFFFFFFu}) {
        uint32_t value = poison;
        p->GetParam(id, &value);
        EXPECT_EQ(value, poison) << id;
    }
    // Starting at 7 proves that the 0 was written and not left over.
    int32_t status = 7;
    EXPECT_EQ(p->GetParam(VP_PARAM_MOTION_STATUS, &status), S_FALSE);
    EXPECT_EQ(status, 0);
}

TEST(Interface, StatusFollowsTheRegionTable)
{
    Processor p = NewProcessor();
    p->Initialize(320, 240);
    // One entry per block: 320 / 16 = 20 columns by 240 / 16 = 15 rows gives 300.
    std::vector<uint16_t> map(300, 0x0500);
    MotionRegionConfig cfg = {};
    cfg.regionId = 9;
    cfg.enable = 1;
    cfg.intervalMs = 100;
    cfg.holdSeconds = 1;
    cfg.blockWidth = 16;
    cfg.blockHeight = 16;
    cfg.sensitivityMap = map.data();
    cfg.sensitivityCount = (uint32_t)map.size();
    cfg.callback = NoteCallback;
    ASSERT_EQ(p->SetParam(VP_PARAM_MOTION_REGION, &cfg), S_OK);
    int32_t status = 0;
    EXPECT_EQ(p->GetParam(VP_PARAM_MOTION_STATUS, &status), S_FALSE);
    EXPECT_EQ(status, 1);
    // The same regionId is sent again with enable at 0, which must take the status from 1 back to
    // 0.
    cfg.enable = 0;
    ASSERT_EQ(p->SetParam(VP_PARAM_MOTION_REGION, &cfg), S_OK);
    EXPECT_EQ(p->GetParam(VP_PARAM_MOTION_STATUS, &status), S_FALSE);
    EXPECT_EQ(status, 0);
}

TEST(Interface, SetTagHasNoObservableEffect)
{
    Processor p = NewProcessor();
    p->SetTag(-1);
    p->SetTag(0x7FFFFFFF);
    int32_t status = 5;
    EXPECT_EQ(p->GetParam(VP_PARAM_MOTION_STATUS, &status), S_FALSE);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(p->Reserved1(), S_OK);
}

TEST(Interface, RecordLayoutIsTheSameFromC)
{
    EXPECT_EQ(RecordSizeSeenFromC(), 56u);
}

TEST(Interface, ProcessorsAreIndependent)
{
    Processor a = NewProcessor();
    Processor b = NewProcessor();
    a->Initialize(64, 32);
    // 64 pixels at 2 bytes make the stride of 128, and 32 rows make 4096 bytes. The same frame
    // goes to both, so only the missing Initialize on b can explain its S_FALSE.
    std::vector<uint8_t> frame(64 * 2 * 32, 0);
    EXPECT_EQ(a->ProcessFrame(frame.data(), frame.size(), 128), S_OK);
    EXPECT_EQ(b->ProcessFrame(frame.data(), frame.size(), 128), S_FALSE);
}

} // namespace
