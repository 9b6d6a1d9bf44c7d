// The web module's parts on their own: the heat map's buckets and bounds,
// the monitor's pictures and reports, the default proposal, secrets and
// sessions, listen addresses, and the host layer's region and map texts
// that the page saves and reads back.
#include <gtest/gtest.h>

#include <thread>

#include "block_heat.h"
#include "camera_monitor.h"
#include "region_map.h"
#include "region_options.h"
#include "web_access.h"
#include "web_json.h"
#include "web_server.h"

namespace {

const int64_t kSecond = VP_TICKS_PER_SECOND;

// Packs the failing blocks one bit each, lowest bit first: block 17 is bit 1 of byte 2. Every
// listed block must be below the block count, since the index into the bitmap is not checked. The
// list must also hold no duplicates, because the failing count is its length while a repeated
// block sets its bit once.
kest_tool::FailingBlocks Failing(uint32_t blocks, const std::vector<uint32_t>& failing,
                                 int64_t time = 0)
{
    kest_tool::FailingBlocks report;
    report.time = time;
    report.blocks = blocks;
    report.failing = uint32_t(failing.size());
    // Rounded up to whole bytes, so that 20 blocks get 3 bytes and blocks 16 to 19 have somewhere
    // to go.
    report.bitmap.assign((blocks + 7) / 8, 0);
    for (uint32_t block : failing)
        report.bitmap[block / 8] |= uint8_t(1u << (block % 8));
    return report;
}

TEST(BlockHeat, AWindowSumsTheBucketsWithinIt)
{
    kest_web::BlockHeat heat(20);
    // One evaluation a second for 100 s; block 3 fails in the first 50 s,
    // block 17 in the last 30.
    for (int s = 0; s < 100; ++s) {
        std::vector<uint32_t> failing;
        if (s < 50)
            failing.push_back(3);
        if (s >= 70)
            failing.push_back(17);
        heat.Add(s * kSecond, Failing(20, failing));
    }
    std::vector<uint32_t> failures;
    uint64_t evaluations = 0;
    double covered = 0;
    // The window reaches back from the newest evaluation, at 99 s, and so takes in seconds 70 to
    // 99: 30 evaluations, all of them failures of block 17 and none of block 3, which last failed
    // at 49 s.
    heat.Sum(30, failures, evaluations, covered);
    EXPECT_EQ(evaluations, 30u);
    EXPECT_EQ(failures[17], 30u);
    EXPECT_EQ(failures[3], 0u);
    // The covered time is the span between the first and last evaluation counted, 99 - 70 = 29,
    // one less than their number.
    EXPECT_DOUBLE_EQ(covered, 29);
    // A window longer than the history is no error; it sums the 100 evaluations there are.
    heat.Sum(300, failures, evaluations, covered);
    EXPECT_EQ(evaluations, 100u);
    EXPECT_EQ(failures[3], 50u);
    EXPECT_EQ(failures[17], 30u);
}

TEST(BlockHeat, OldBucketsAndAClockThatRunsBackLeaveTheWindow)
{
    kest_web::BlockHeat heat(8);
    for (int s = 0; s < 400; ++s) // longer than the longest window
        heat.Add(s * kSecond, Failing(8, {1}));
    std::vector<uint32_t> failures;
    uint64_t evaluations = 0;
    double covered = 0;
    // Of the 400 evaluations the oldest 100 have left the longest window, which also shows that
    // old buckets are emptied before they are used again.
    heat.Sum(kest_web::kHeatWindowSecondsMax, failures, evaluations, covered);
    EXPECT_EQ(evaluations, 300u);
    EXPECT_EQ(failures[1], 300u);
    // A time of 5 s after one of 399 s cannot be placed in the window, so the history up to then
    // is given up and counting starts over with this evaluation. Without that, block 1 would keep
    // its 300 failures below.
    heat.Add(5 * kSecond, Failing(8, {2})); // the clock ran back
    heat.Sum(kest_web::kHeatWindowSecondsMax, failures, evaluations, covered);
    EXPECT_EQ(evaluations, 1u);
    EXPECT_EQ(failures[2], 1u);
    EXPECT_EQ(failures[1], 0u);
}

TEST(BlockHeat, MemoryIsBoundedForTheLargestGrids)
{
    const uint32_t largest = 2048 * 2048;
    kest_web::BlockHeat heat(largest);
    EXPECT_GE(heat.WindowSecondsMax(), kest_web::kHeatBucketSeconds);
    // Counts two bytes for each block in each bucket. For this grid of 4,194,304 blocks a bucket
    // is 8 MiB, so the window has to shrink to stay within the limit; the right side leaves room
    // for one bucket more.
    EXPECT_LE(uint64_t(heat.WindowSecondsMax() / kest_web::kHeatBucketSeconds) * largest * 2,
              kest_web::kHeatBytesMax + uint64_t(largest) * 2);
    // 8040 blocks need only 16,080 bytes a bucket, so a grid of this size keeps the full window.
    kest_web::BlockHeat usual(120 * 67);
    EXPECT_EQ(usual.WindowSecondsMax(), kest_web::kHeatWindowSecondsMax);
}

// Builds a region's layout from its spec text, in the order the parts depend on each other:
// settings first, then the grid and the map from those settings and the picture size. It uses
// EXPECT and not ASSERT because a fatal assertion needs a function that returns void; after a
// failure the caller therefore still gets a layout, an incomplete one.
kest_web::RegionLayout LayoutOf(const std::string& spec, uint32_t width, uint32_t height)
{
    kest_web::RegionLayout layout;
    std::string error;
    EXPECT_TRUE(kest_tool::ParseRegion(spec, layout.settings, error)) << error;
    layout.id = layout.settings.id;
    layout.grid = kest_tool::GridOf(layout.settings, width, height);
    EXPECT_TRUE(kest_tool::BuildSensitivityMap(layout.settings, width, height, layout.map, error));
    return layout;
}

TEST(CameraMonitor, CopiesPicturesOnlyWhileWatchedAndAtItsRate)
{
    kest_web::MonitorLimits limits;
    limits.pictureSpacingMs = 3600 * 1000; // one an hour: the second offer is never due
    kest_web::CameraMonitor monitor(limits);
    monitor.SetLayout(32, 16, {LayoutOf("id=1", 32, 16)});
    // Two bytes a pixel with the luma in the even ones, which makes a row of 32 pixels 64 bytes
    // long, the stride passed below.
    std::vector<uint8_t> frame(32 * 16 * 2);
    for (size_t i = 0; i < frame.size(); i += 2)
        frame[i] = uint8_t(i / 2);
    EXPECT_FALSE(monitor.PictureDue()); // nobody watches
    monitor.OfferPicture(frame.data(), 64, 32, 16, kest_web::FrameStamp{0, 0, 1});
    kest_web::PictureFrame picture;
    // Asking for a picture is what marks the monitor as watched. The first request finds nothing,
    // since the offer before it was not copied, but it makes the next offer due.
    EXPECT_FALSE(monitor.Picture(picture)); // which says someone does
    EXPECT_TRUE(monitor.PictureDue());
    monitor.OfferPicture(frame.data(), 64, 32, 16, kest_web::FrameStamp{1, 1, 2});
    EXPECT_FALSE(monitor.PictureDue()); // an hour until the next
    monitor.OfferPicture(frame.data(), 64, 32, 16, kest_web::FrameStamp{2, 2, 3});
    ASSERT_TRUE(monitor.Picture(picture));
    // The second offer was stamped 1. The third came within the hour and has not replaced it.
    EXPECT_EQ(picture.sequence, 1u);
    EXPECT_EQ(picture.width, 32u);
    EXPECT_EQ(picture.height, 16u);
}

TEST(CameraMonitor, WidePicturesAreTakenAtHalfScale)
{
    uint32_t width = 0, height = 0;
    kest_web::PictureSizeOf(1920, 1080, width, height);
    EXPECT_EQ(width, 960u);
    EXPECT_EQ(height, 540u);
    // At this width the picture keeps its full size; only the wider one above is halved.
    kest_web::PictureSizeOf(1280, 720, width, height);
    EXPECT_EQ(width, 1280u);
    // Sample j of row i is pixel 2 j of row 2 i, as the library compares.
    std::vector<uint8_t> frame(1920 * 4 * 2, 0);
    frame[(1920 * 2 + 6) * 2] = 200; // row 2, pixel 6
    kest_web::GreyPicture picture;
    // The stride is in bytes, 3840 for 1920 pixels. Four rows give two rows of 960 samples.
    kest_web::TakeLuma(frame.data(), 1920 * 2, 1920, 4, picture);
    EXPECT_EQ(picture.width, 960u);
    // Row 2, pixel 6 of the frame becomes row 1, sample 3 of the half-scale picture, at index 1 *
    // 960 + 3.
    EXPECT_EQ(picture.samples[960 + 3], 200);
}

TEST(CameraMonitor, ReportsCountOnceAndNameTheirFrame)
{
    kest_web::CameraMonitor monitor;
    monitor.SetLayout(64, 48, {LayoutOf("id=1", 64, 48)});
    // The frame is noted before its report, because a report carries only a time: the monitor
    // finds the sequence number and arrival of the frame with the same time, here 4 s.
    monitor.NoteFrame(kest_web::FrameStamp{4, 4 * kSecond, 1000});
    monitor.NoteReport(1, Failing(12, {2}, 4 * kSecond));
    monitor.NoteReport(1, Failing(12, {2}, 4 * kSecond)); // the same evaluation again
    monitor.NoteReport(1, Failing(12, {2}, INT64_MAX));   // no evaluation yet
    kest_web::HeatMap heat;
    ASSERT_TRUE(monitor.Heat(1, 60, heat));
    EXPECT_EQ(heat.evaluations, 1u);
    EXPECT_EQ(heat.failures[2], 1u);
    const auto regions = monitor.Regions();
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0].report.sequence, 4u);
    EXPECT_EQ(regions[0].report.arrivalUnixMicros, 1000);
    // A region set anew starts again as still, without its report; its
    // heat map stays while its grid does.
    kest_web::RegionLayout changed = LayoutOf("id=1,radius=5", 64, 48);
    // A new radius leaves the blocks where they are, so the failures counted so far still belong
    // to the right blocks.
    monitor.SetRegion(changed);
    EXPECT_FALSE(monitor.Regions()[0].report.present);
    ASSERT_TRUE(monitor.Heat(1, 60, heat));
    EXPECT_EQ(heat.evaluations, 1u);
    // Blocks of 32 x 32 make another grid than the 12 blocks counted so far. Old counts would land
    // on the wrong blocks, so the heat map starts empty.
    monitor.SetRegion(LayoutOf("id=1,block=32x32", 64, 48));
    ASSERT_TRUE(monitor.Heat(1, 60, heat));
    EXPECT_EQ(heat.evaluations, 0u);
    // Region 2 was never set, and asking for its heat map fails instead of giving an empty one.
    EXPECT_FALSE(monitor.Heat(2, 60, heat));
}

TEST(CameraMonitor, EventsAreBoundedNewestFirst)
{
    kest_web::MonitorLimits limits;
    limits.eventsKept = 3;
    kest_web::CameraMonitor monitor(limits);
    monitor.SetLayout(64, 48, {LayoutOf("id=1", 64, 48)});
    bool known = false;
    uint64_t frame = 0;
    // Motion starts at i = 0, 2 and 4 and stops at 1 and 3, so the region ends in motion. The
    // events get the ids 1 to 5, and with three kept only 3, 4 and 5 remain.
    for (int i = 0; i < 5; ++i)
        monitor.NoteChange(1, i % 2 == 0, i * kSecond, nullptr, known, frame);
    // Asking for more events than are kept returns those there are, the newest at index 0.
    const auto events = monitor.Events(10);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].id, 5u);
    EXPECT_EQ(events[2].id, 3u);
    EXPECT_TRUE(monitor.Regions()[0].motion);
    kest_web::MediaFile file;
    EXPECT_FALSE(monitor.EventMedia(1, kest_web::MediaKind::kSnapshot, file)); // dropped
    monitor.AttachFile(5, kest_web::MediaKind::kSnapshot, "/nonexistent/shot.png", "image/png");
    EXPECT_FALSE(monitor.EventMedia(5, kest_web::MediaKind::kSnapshot, file)); // not written
}

TEST(Proposal, IgnoresTheBlocksThatFailTooOften)
{
    kest_web::RegionView region;
    region.id = 1;
    region.grid = kest_tool::GridFor(64, 16, 16, 16); // 4 x 1
    region.map = {VP_SENSITIVITY_ENTRY(2, 8), VP_IGNORED_ENTRY, VP_SENSITIVITY_ENTRY(3, 9),
                  VP_SENSITIVITY_ENTRY(2, 8)};
    kest_web::HeatMap heat;
    heat.columns = 4;
    heat.rows = 1;
    heat.evaluations = 100;
    // Of 100 evaluations these are shares of 50, 100, 21 and 20 %. The limit is exclusive: 21 % is
    // ignored, while exactly 20 % keeps its entry.
    heat.failures = {50, 100, 21, 20};
    kest_web::CalibrateRequest request; // above 20 %
    kest_web::Proposal proposal;
    ASSERT_TRUE(kest_web::ProposeFromHeat(region, heat, request, proposal).Ok());
    EXPECT_EQ(proposal.map, (std::vector<uint16_t>{VP_IGNORED_ENTRY, VP_IGNORED_ENTRY,
                                                   VP_IGNORED_ENTRY, VP_SENSITIVITY_ENTRY(2, 8)}));
    // Blocks 0 and 2 are new. Block 1 was ignored already, so it counts only in the total of 3.
    EXPECT_EQ(proposal.newlyIgnored, 2u);
    EXPECT_EQ(proposal.ignoredBlocks, 3u);
    heat.failures = {50, 100, 50, 50};
    EXPECT_EQ(kest_web::ProposeFromHeat(region, heat, request, proposal).code,
              kest_web::Outcome::Code::kConflict); // nothing would be left
    heat.evaluations = 5;
    EXPECT_EQ(kest_web::ProposeFromHeat(region, heat, request, proposal).code,
              kest_web::Outcome::Code::kConflict); // too little footage
}

TEST(Access, SecretsAreKeptHashedAndChecked)
{
    std::string error;
    const std::string hash = kest_web::HashSecret("correct horse", error);
    ASSERT_FALSE(hash.empty()) << error;
    EXPECT_EQ(hash.find("correct horse"), std::string::npos);
    EXPECT_EQ(hash.find("$argon2id$"), 0u);
    EXPECT_TRUE(kest_web::WellFormedSecretHash(hash));
    EXPECT_FALSE(kest_web::WellFormedSecretHash("correct horse"));
    EXPECT_FALSE(kest_web::WellFormedSecretHash(""));
    kest_web::Access access(hash);
    EXPECT_TRUE(access.Required());
    EXPECT_FALSE(access.CheckSecret("correct hors"));
    EXPECT_TRUE(access.CheckSecret("correct horse"));
    EXPECT_TRUE(access.CheckSecret("correct horse")); // remembered
    // The secret is compared whole, with no trimming, and a remembered success must not let a near
    // match through.
    EXPECT_FALSE(access.CheckSecret("correct horse "));
    // Each hash has its own salt, so two hashes of one secret differ. Comparing hash texts cannot
    // tell whether a secret is right; that takes CheckSecret.
    EXPECT_NE(kest_web::HashSecret("correct horse", error), hash); // salted
    EXPECT_FALSE(kest_web::Access("").Required());
}

TEST(Access, SessionsAndSignInAttempts)
{
    kest_web::Access access("");
    std::string csrf, found;
    const std::string id = access.OpenSession(csrf);
    EXPECT_EQ(id.size(), 64u);
    EXPECT_NE(id, csrf);
    ASSERT_TRUE(access.SessionCsrf(id, found));
    EXPECT_EQ(found, csrf);
    // An id has to match in full; a known id with a character added opens nothing.
    EXPECT_FALSE(access.SessionCsrf(id + "0", found));
    EXPECT_FALSE(access.SessionCsrf("", found));
    access.CloseSession(id);
    EXPECT_FALSE(access.SessionCsrf(id, found));
    // The oldest session goes when too many are open.
    std::vector<std::string> ids;
    // One session more than the limit is opened, so exactly one of these ids must have stopped
    // working by the count below.
    for (size_t i = 0; i < kest_web::Access::kSessionsMax + 1; ++i)
        ids.push_back(access.OpenSession(csrf));
    size_t open = 0;
    for (const std::string& each : ids)
        open += access.SessionCsrf(each, found) ? 1 : 0;
    EXPECT_EQ(open, kest_web::Access::kSessionsMax);
    int64_t retry = 0;
    // The check comes before each failure is noted: sign-in stays open through the last allowed
    // failure and is blocked only once that one has been noted.
    for (size_t i = 0; i < kest_web::Access::kFailuresAllowed; ++i) {
        EXPECT_FALSE(access.SignInBlocked(retry));
        access.NoteSignInFailure();
    }
    EXPECT_TRUE(access.SignInBlocked(retry));
    EXPECT_GT(retry, 0);
    EXPECT_LE(retry, 60);
    EXPECT_TRUE(kest_web::SameToken("abc", "abc"));
    EXPECT_FALSE(kest_web::SameToken("abc", "abd"));
    // A token that is a prefix of the other is still a different token.
    EXPECT_FALSE(kest_web::SameToken("abc", "abcd"));
}

TEST(ListenAddress, TheFormsTaken)
{
    struct Case {
        const char* text;
        bool ok;
        const char* address;
        uint16_t port;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1:8080", true, "127.0.0.1", 8080, true},
        {"127.3.4.5:0", true, "127.3.4.5", 0, true},
        {"localhost:65535", true, "localhost", 65535, true},
        {"[::1]:80", true, "::1", 80, true},
        {"0.0.0.0:8080", true, "0.0.0.0", 8080, false},
        {"192.168.1.20:8080", true, "192.168.1.20", 8080, false},
        {"[::]:8080", true, "::", 8080, false},
        {"128.0.0.1:1", true, "128.0.0.1", 1, false},
        {"127.0.0.1:65536", false, "", 0, false},
        {"127.0.0.1:", false, "", 0, false},
        {"127.0.0.1:x", false, "", 0, false},
        {"8080", true, "127.0.0.1", 8080, true},
        {"0", true, "127.0.0.1", 0, true},
        {"localhost", false, "", 0, false},
        {"", false, "", 0, false},
        {":8080", false, "", 0, false},
        {"::1:8080", false, "", 0, false},
        {"[::1:8080", false, "", 0, false},
    };
    for (const Case& c : cases) {
        std::string address, error;
        // Starts at a value no accepted case expects except where the parser writes it, so the
        // cases with port 0 show that it was really stored.
        uint16_t port = 1;
        EXPECT_EQ(kest_web::ParseListenAddress(c.text, address, port, error), c.ok) << c.text;
        if (!c.ok) {
            // The message has to quote the text that was refused, so that the user can see which
            // setting is meant.
            EXPECT_NE(error.find(c.text), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(address, c.address) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
        EXPECT_EQ(kest_web::IsLoopbackAddress(address), c.loopback) << c.text;
    }
    // The whole name must be a loopback address; a host name that merely begins like one may
    // resolve to anywhere.
    EXPECT_FALSE(kest_web::IsLoopbackAddress("127.0.0.1.evil.example"));
    EXPECT_FALSE(kest_web::IsLoopbackAddress("localhost.evil.example"));
}

TEST(CameraName, FromAnyText)
{
    EXPECT_EQ(kest_web::CameraNameFrom("vtest"), "vtest");
    // Each run of characters a name cannot hold becomes a single dash, so "://" gives one dash and
    // not three.
    EXPECT_EQ(kest_web::CameraNameFrom("udp://127.0.0.1:1234"), "udp-127-0-0-1-1234");
    // Dashes at the ends are dropped, which leaves nothing here, and a name left empty falls back
    // to a fixed one.
    EXPECT_EQ(kest_web::CameraNameFrom("-"), "camera");
    EXPECT_EQ(kest_web::CameraNameFrom("Ünïcode"), "n-code");
    EXPECT_EQ(kest_web::CameraNameFrom(std::string(100, 'a')).size(), 64u);
    EXPECT_TRUE(kest_web::ValidCameraName("porch_2-a"));
    EXPECT_FALSE(kest_web::ValidCameraName("a/b"));
    EXPECT_FALSE(kest_web::ValidCameraName(""));
}

// What the page saves is what the tool reads back.
TEST(RegionTexts, ReadBackAsTheyWereWritten)
{
    const char* specs[] = {
        "id=1",
        "id=-7,interval=0,hold=30,block=32x48,radius=39,threshold=20",
        "id=3,rect=1:2:3:4,edge=off,light=off,min-blocks=4,min-duration=60000,every-block=on",
        "id=2,map=/tmp/a b.map",
        "id=4,mean=off,half-pixel=off,noise-floor=0,shake=7,specks=16",
        "id=5,mean=on,half-pixel=off,noise-floor=32,shake=0,specks=0",
    };
    for (const char* spec : specs) {
        kest_tool::RegionOptions region, again;
        std::string error;
        ASSERT_TRUE(kest_tool::ParseRegion(spec, region, error)) << error;
        const std::string text = kest_tool::RegionSpecText(region);
        ASSERT_TRUE(kest_tool::ParseRegion(text, again, error)) << text << ": " << error;
        // Writing must settle after one round. That alone would also hold for a key the writer
        // forgot, as it would be missing from both texts, so the fields are compared with the
        // first parse too. A new option needs its own comparison here.
        EXPECT_EQ(kest_tool::RegionSpecText(again), text);
        EXPECT_EQ(again.id, region.id);
        EXPECT_EQ(again.blockWidth, region.blockWidth);
        EXPECT_EQ(again.hasRect, region.hasRect);
        EXPECT_EQ(again.mapPath, region.mapPath);
        EXPECT_EQ(again.minDurationMs, region.minDurationMs);
        EXPECT_EQ(again.everyBlock, region.everyBlock);
        EXPECT_EQ(again.meanImage, region.meanImage);
        EXPECT_EQ(again.halfPixel, region.halfPixel);
        EXPECT_EQ(again.noiseFloor, region.noiseFloor);
        EXPECT_EQ(again.globalShift, region.globalShift);
        EXPECT_EQ(again.speckShare, region.speckShare);
    }
    kest_tool::RegionOptions region;
    const kest_tool::BlockGrid grid = kest_tool::GridFor(64, 32, 16, 16); // 4 x 2
    // An entry holds the radius in its low byte and the threshold in its high byte, so 0x0040 is
    // radius 64 with threshold 0.
    const std::vector<uint16_t> map = {VP_SENSITIVITY_ENTRY(0, 0),   VP_IGNORED_ENTRY,
                                       VP_SENSITIVITY_ENTRY(39, 20), 0x0040, // radius 64: ignored
                                       VP_SENSITIVITY_ENTRY(2, 30), // threshold taken as 20
                                       VP_SENSITIVITY_ENTRY(2, 8),   VP_SENSITIVITY_ENTRY(5, 1),
                                       VP_SENSITIVITY_ENTRY(2, 8)};
    const std::string text = kest_tool::MapText(map, grid);
    std::vector<uint16_t> read;
    std::string error;
    ASSERT_TRUE(kest_tool::ParseMapText(text, region, grid, read, error)) << error << "\n" << text;
    // Writing brings entries into range, so what is read back differs from the input in two
    // places: the radius of 64 has become an ignored block and the threshold of 30 has become 20.
    const std::vector<uint16_t> expected = {
        VP_SENSITIVITY_ENTRY(0, 0),   VP_IGNORED_ENTRY,
        VP_SENSITIVITY_ENTRY(39, 20), VP_IGNORED_ENTRY,
        VP_SENSITIVITY_ENTRY(2, 20),  VP_SENSITIVITY_ENTRY(2, 8),
        VP_SENSITIVITY_ENTRY(5, 1),   VP_SENSITIVITY_ENTRY(2, 8)};
    EXPECT_EQ(read, expected);
    // The entries are in range by now, so a second round changes nothing.
    EXPECT_EQ(kest_tool::MapText(read, grid), text);
}

// A change from the page sets the keys it gives and keeps every other, the
// outdoor options among them.
TEST(RegionTexts, AChangeKeepsTheKeysItDoesNotGive)
{
    kest_web::RegionView current;
    std::string error;
    ASSERT_TRUE(kest_tool::ParseRegion(
        "id=2,mean=off,half-pixel=off,noise-floor=5,shake=1,specks=9,threshold=12",
        current.settings, error));
    current.id = 2;
    struct Case {
        const char* body;
        uint32_t threshold, noiseFloor, shake;
        bool mean;
    };
    // The first body gives only the threshold, and the rest must come from the current settings.
    // The second gives a noise floor of 0, which has to be stored as a value and not taken for a
    // missing key; its threshold stays 12.
    const Case cases[] = {
        {R"({"settings": {"threshold": 9}})", 9, 5, 1, false},
        {R"({"settings": {"noise-floor": 0, "shake": 8, "mean": true}})", 12, 0, 8, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        kest_web::RegionChange change;
        ASSERT_TRUE(kest_web::ParseRegionChange(kest_web::Json::parse(c.body), current, 320, 240,
                                                change, error))
            << error;
        EXPECT_EQ(change.settings.threshold, c.threshold);
        EXPECT_EQ(change.settings.noiseFloor, c.noiseFloor);
        EXPECT_EQ(change.settings.globalShift, c.shake);
        EXPECT_EQ(change.settings.meanImage, c.mean);
        // Neither body names half-pixel or specks, so both must still be as the current region has
        // them.
        EXPECT_FALSE(change.settings.halfPixel);
        EXPECT_EQ(change.settings.speckShare, 9u);
    }
}

} // namespace
