// A host in C++ as a Windows application writes one: the public header, the
// import library, virtual calls and `delete`. Built by clang-cl in Microsoft
// mode, it shows that the header alone gives the library's object layout.
#include "KestMotionDetect.h"
#include "test_support.h"

static void TestEveryOperationThroughTheHeader()
{
    CKestBaseVideoProcessor* p = CreateVideoProcessor();
    KEST_CHECK(p != nullptr);
    if (!p)
        return;
    // The operations whose results tell the slots apart come first.
    KEST_CHECK_EQ(p->ProcessFrame(nullptr, 0, 0), 1);
    KEST_CHECK_EQ(p->Reserved1(), 0);
    KEST_CHECK_EQ(p->Reserved2(), 0);
    KEST_CHECK_EQ(p->Reserved3(), 0);

    int32_t status = 0x55;
    KEST_CHECK_EQ(p->GetParam(VP_PARAM_MOTION_STATUS, &status), S_FALSE);
    KEST_CHECK_EQ(status, 0);
    KEST_CHECK_EQ(p->GetParam(VP_PARAM_MOTION_STATUS, nullptr), E_POINTER);
    KEST_CHECK_EQ(p->SetParam(VP_PARAM_FRAME_TIME, nullptr), E_POINTER);
    FrameTime time = 10000;
    KEST_CHECK_EQ(p->SetParam(VP_PARAM_FRAME_TIME, &time), S_FALSE);

    p->SetTag(7);
    p->Initialize(64, 48);
    KEST_CHECK_EQ(p->Reset(), 0);
    KEST_CHECK_EQ(p->Reserved1(), 0);
    uint8_t frame[64 * 2 * 2] = {};
    KEST_CHECK_EQ(p->ProcessFrame(frame, 0, 128), 1); // an empty buffer is refused
    delete p;
}

// Several processors live side by side and go away in any order.
static void TestProcessorsAreIndependent()
{
    CKestBaseVideoProcessor* a = CreateVideoProcessor();
    CKestBaseVideoProcessor* b = CreateVideoProcessor();
    KEST_CHECK(a != nullptr && b != nullptr && a != b);
    if (!a || !b)
        return;
    a->Initialize(32, 32);
    delete a;
    KEST_CHECK_EQ(b->Reserved2(), 0);
    delete b;
}

void RunTests()
{
    TestEveryOperationThroughTheHeader();
    TestProcessorsAreIndependent();
}
