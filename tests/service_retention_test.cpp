// The disk the clips may use: the oldest clips (with their snapshots) go
// first when a camera is over its cap; when free space would fall below the
// minimum, the oldest clips of any camera on that file system go, and when
// even that is not enough the clip being written is finished there and
// recording pauses, while packets and motion events are still taken, until a
// motion start finds room again. The free-space case runs on a 16 MiB tmpfs
// of the test's own (in a mount namespace of its own, so that nothing is
// left mounted); where mounting is not allowed it runs against the minimum
// set just below the free space of an ordinary folder, and checks only what
// other writers on that disk cannot change.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "clip_recorder.h"
#include "clip_store.h"
#include "service_clip_media.h"
#include "service_support.h"

namespace {

using namespace kest_service;
using namespace service_test;

bool privateMounts = false; // set by main

void MakeFile(const std::string& path, size_t bytes, time_t modified)
{
    WriteFile(path, std::string(bytes, 'x'));
    utimbuf times = {modified, modified};
    ::utime(path.c_str(), &times);
}

bool Exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

TEST(ClipStore, TheOldestClipsGoFirstAtTheCap)
{
    TempDir dir;
    const size_t mib = 1 << 20;
    // Four old clips with their snapshots, oldest first, and a file that is
    // not a clip.
    for (int i = 1; i <= 4; ++i) {
        std::string stem = dir.File("porch-2026010" + std::to_string(i) + "-120000");
        MakeFile(stem + ".mp4", mib, 1700000000 + i * 100);
        MakeFile(stem + ".jpg", 10 << 10, 1700000000 + i * 100);
    }
    MakeFile(dir.File("notes.txt"), mib, 1600000000);
    LogLines log;
    ClipStore store(log.log);
    std::string error;
    ASSERT_TRUE(store.AddCamera("porch", dir.path, {3 * mib, 0}, error)) << error;
    EXPECT_EQ(store.Clips("porch").size(), 4u);
    EXPECT_GE(store.Bytes("porch"), 4 * mib + 40 * 1024);

    // Half a MiB more for the clip being written: two old clips must go.
    EXPECT_TRUE(store.MakeRoom("porch", 0, mib / 2));
    std::vector<std::string> left = store.Clips("porch");
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0], dir.File("porch-20260103-120000.mp4"));
    for (const char* gone : {"porch-20260101-120000.mp4", "porch-20260101-120000.jpg",
                             "porch-20260102-120000.mp4", "porch-20260102-120000.jpg"})
        EXPECT_FALSE(Exists(dir.File(gone))) << gone;
    EXPECT_TRUE(Exists(dir.File("porch-20260103-120000.jpg")));
    EXPECT_TRUE(Exists(dir.File("notes.txt"))) << "what is not a clip stays";
    std::vector<Json> deleted = log.With("clip deleted");
    ASSERT_EQ(deleted.size(), 2u);
    EXPECT_EQ(deleted[0]["path"], dir.File("porch-20260101-120000.mp4"));
    EXPECT_EQ(deleted[0]["reason"], "size cap");

    // The clip being written counts too.
    EXPECT_TRUE(store.MakeRoom("porch", mib + mib / 2, 0));
    left = store.Clips("porch");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0], dir.File("porch-20260104-120000.mp4"));

    // A clip finished now is the newest, whatever its file's time says.
    MakeFile(dir.File("porch-20260105-120000.mp4"), mib, 1600000000);
    store.Finished("porch", {dir.File("porch-20260105-120000.mp4")});
    EXPECT_TRUE(store.MakeRoom("porch", 0, mib / 2));
    left = store.Clips("porch");
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0], dir.File("porch-20260104-120000.mp4"));
    EXPECT_EQ(left[1], dir.File("porch-20260105-120000.mp4"));
}

TEST(ClipStore, FreeSpaceTakesTheOldestOfAnyCameraOnThatDisk)
{
    TempDir dir;
    std::string porch = dir.File("porch"), garden = dir.File("garden");
    ::mkdir(porch.c_str(), 0755);
    ::mkdir(garden.c_str(), 0755);
    MakeFile(garden + "/garden-20260101-000000.mkv", 4096, 1700000000);
    MakeFile(porch + "/porch-20260102-000000.mkv", 4096, 1700000100);
    LogLines log;
    ClipStore store(log.log);
    std::string error;
    uint64_t free = ClipStore::FreeBytes(dir.path);
    ASSERT_GT(free, 0u);
    ASSERT_TRUE(store.AddCamera("porch", porch, {0, 0}, error)) << error;
    ASSERT_TRUE(store.AddCamera("garden", garden, {0, 0}, error)) << error;
    // More than the disk has: both clips go, oldest first, and still no.
    EXPECT_FALSE(store.MakeRoom("porch", 0, free * 2));
    std::vector<Json> deleted = log.With("clip deleted");
    ASSERT_EQ(deleted.size(), 2u) << log.All();
    EXPECT_EQ(deleted[0]["path"], garden + "/garden-20260101-000000.mkv");
    EXPECT_EQ(deleted[0]["reason"], "free space");
    EXPECT_EQ(deleted[1]["path"], porch + "/porch-20260102-000000.mkv");
    EXPECT_TRUE(store.MakeRoom("porch", 0, 4096));
}

// A folder whose file system holds `size` bytes: a tmpfs when this process
// may mount one, else an ordinary temporary folder.
class SmallDisk {
public:
    explicit SmallDisk(uint64_t size)
    {
        if (privateMounts) {
            std::string options = "size=" + std::to_string(size);
            tmpfs = ::mount("kest-test", dir.path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                            options.c_str()) == 0;
        }
    }
    ~SmallDisk()
    {
        if (tmpfs)
            ::umount2(dir.path.c_str(), MNT_DETACH);
    }
    TempDir dir;
    bool tmpfs = false;
};

TEST(Retention, RecordingStopsBeforeTheDiskFillsAndEventsGoOn)
{
    std::string path = H264Source();
    Demuxed source;
    if (path.empty() || !source.Read(path))
        GTEST_SKIP() << "ffmpeg with libx264 or vtest.avi is missing";
    const uint64_t mib = 1 << 20;
    SmallDisk disk(16 * mib);
    std::string folder = disk.dir.File("porch");
    ::mkdir(folder.c_str(), 0755);
    // Junk leaves 6 MiB free, 4 MiB of it the minimum: room for about 20 s
    // of this clip.
    std::string junk = disk.dir.File("junk"), more = disk.dir.File("more-junk");
    uint64_t free = ClipStore::FreeBytes(folder);
    const uint64_t minimum = disk.tmpfs ? 4 * mib : free - 2 * mib;
    if (disk.tmpfs)
        WriteFile(junk, std::string(free - 6 * mib, 'j'));
    else
        std::cout << "no tmpfs could be mounted here: the minimum is set just below the free "
                     "space of "
                  << disk.dir.path << "\n";

    LogLines log;
    ClipStore store(log.log);
    std::string error;
    ASSERT_TRUE(store.AddCamera("porch", folder, {0, minimum}, error)) << error;
    RecorderSettings settings;
    settings.camera = "porch";
    settings.folder = folder;
    settings.clips.preSeconds = 3;
    settings.clips.postSeconds = 2;
    settings.clips.maxSeconds = 300;
    std::vector<ClipSummary> clips;
    std::mutex mutex;
    ClipRecorder recorder(settings, store, log.log, [&](const ClipSummary& c) {
        std::lock_guard<std::mutex> lock(mutex);
        clips.push_back(c);
    });
    recorder.Start();

    // The lowest free space seen while the clips are written (not while the
    // test itself fills the disk).
    std::atomic<bool> watching{true}, measuring{true};
    std::atomic<uint64_t> lowest{UINT64_MAX};
    std::thread watcher([&] {
        while (watching) {
            uint64_t now = ClipStore::FreeBytes(folder);
            if (measuring && now < lowest)
                lowest = now;
            ::usleep(500);
        }
    });

    PacketFeed feed(recorder, source);
    auto feedUntil = [&](double seconds) { feed.Until(seconds); };
    auto settle = [&] { return WaitUntil([&] { return recorder.QueuedItems() == 0; }, 60); };
    auto motion = [&](double start, double end) {
        feedUntil(start + 1);
        recorder.MotionStart(1, source.Pts(start), int64_t(start * 1e6));
        feedUntil(end + 1);
        recorder.MotionEnd(1, source.Pts(end), int64_t(end * 1e6));
    };
    motion(10, 14); // fits
    motion(25, 60); // outgrows the room left: its clip stops there
    feedUntil(63);
    ASSERT_TRUE(settle());
    RecorderCounters stopped = recorder.Counters();
    EXPECT_EQ(stopped.stoppedForSpace, 1u) << log.All();
    EXPECT_TRUE(stopped.paused);
    {
        // The clip cut short is whole up to where it stopped.
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_FALSE(clips.empty());
        EXPECT_EQ(clips.back().reason, "disk");
        EXPECT_EQ(service_test::Run({"ffmpeg", "-nostdin", "-v", "error", "-i", clips.back().path,
                                     "-f", "null", "-"})
                      .output,
                  "");
        EXPECT_GT(clips.back().seconds, 5.0);
        EXPECT_LT(clips.back().seconds, 38.0) << "shorter than its motion";
    }

    // The disk fills further from elsewhere: the next motion finds no room,
    // even once the clip before has gone for it.
    uint64_t before = ClipStore::FreeBytes(folder) + store.Bytes("porch");
    measuring = false;
    if (disk.tmpfs && before > minimum + 100000)
        WriteFile(more, std::string(before - minimum - 100000, 'j'));
    motion(65, 68);
    feedUntil(71);
    ASSERT_TRUE(settle());
    // Room again: recording resumes with the next motion.
    std::remove(more.c_str());
    measuring = true;
    motion(72, 75);
    feedUntil(80);
    recorder.Stop();
    watching = false;
    watcher.join();

    RecorderCounters counters = recorder.Counters();
    EXPECT_EQ(counters.errors, 0u) << "no write failed: the disk never filled\n" << log.All();
    EXPECT_EQ(counters.droppedPackets + counters.droppedOther, 0u)
        << "packets and events were taken all along";
    EXPECT_FALSE(counters.paused);
    EXPECT_EQ(log.With("recording paused: too little free space").size(), 1u) << log.All();
    EXPECT_EQ(log.With("recording resumed").size(), 1u) << log.All();
    for (const ClipSummary& c : clips)
        EXPECT_NE(c.reason, "error") << c.path;
    ASSERT_GE(clips.size(), 2u) << log.All();
    EXPECT_EQ(std::count_if(clips.begin(), clips.end(),
                            [](const ClipSummary& c) { return c.reason == "disk"; }),
              1)
        << log.All();
    EXPECT_EQ(clips.back().reason, "end");
    if (!disk.tmpfs)
        return;
    // On the tmpfs, exactly: the first clip, the one cut short (the first
    // went to make room for it), none for the motion without room, the last.
    EXPECT_EQ(counters.skippedMotions, 1u);
    ASSERT_EQ(clips.size(), 3u) << log.All();
    EXPECT_EQ(clips[0].reason, "end");
    EXPECT_GE(lowest.load(), minimum) << "free space never fell below the minimum";
    std::vector<Json> deleted = log.With("clip deleted");
    ASSERT_FALSE(deleted.empty()) << log.All();
    EXPECT_EQ(deleted[0]["path"], clips[0].path);
    EXPECT_EQ(deleted[0]["reason"], "free space");
    EXPECT_EQ(service_test::Run(
                  {"ffmpeg", "-nostdin", "-v", "error", "-i", clips[2].path, "-f", "null", "-"})
                  .output,
              "");
}

TEST(Retention, ACameraStaysUnderItsCapWhileItRecords)
{
    std::string path = H264Source();
    Demuxed source;
    if (path.empty() || !source.Read(path))
        GTEST_SKIP() << "ffmpeg with libx264 or vtest.avi is missing";
    TempDir dir;
    LogLines log;
    ClipStore store(log.log);
    std::string error;
    const uint64_t cap = 5 << 19; // 2.5 MiB: about two of these clips
    ASSERT_TRUE(store.AddCamera("porch", dir.path, {cap, 0}, error)) << error;
    RecorderSettings settings;
    settings.camera = "porch";
    settings.folder = dir.path;
    settings.clips.preSeconds = 3;
    settings.clips.postSeconds = 2;
    std::vector<std::string> paths;
    ClipRecorder recorder(settings, store, log.log,
                          [&](const ClipSummary& c) { paths.push_back(c.path); });
    recorder.Start();
    // The most the folder held while the clips were written (the one being
    // written included).
    std::atomic<bool> watching{true};
    std::atomic<uint64_t> most{0};
    std::thread watcher([&] {
        while (watching) {
            uint64_t bytes = 0;
            std::error_code ec;
            for (std::filesystem::directory_iterator it(dir.path, ec), end; !ec && it != end;
                 it.increment(ec)) {
                // A clip deleted since the listing has no size (file_size
                // gives -1): it no longer counts.
                std::error_code gone;
                const uintmax_t size = it->file_size(gone);
                if (!gone)
                    bytes += size;
            }
            if (bytes > most)
                most = bytes;
            ::usleep(200);
        }
    });
    PacketFeed feed(recorder, source);
    // At the recorder's pace, so that the watcher sees each write.
    auto feedUntil = [&](double seconds) { ASSERT_TRUE(feed.Until(seconds, true)); };
    for (double start : {10.0, 25.0, 40.0, 55.0}) {
        feedUntil(start + 1);
        recorder.MotionStart(1, source.Pts(start), int64_t(start * 1e6));
        feedUntil(start + 5);
        recorder.MotionEnd(1, source.Pts(start + 4), int64_t((start + 4) * 1e6));
    }
    feedUntil(70);
    recorder.Stop();
    watching = false;
    watcher.join();
    ASSERT_EQ(paths.size(), 4u) << log.All();
    EXPECT_LE(store.Bytes("porch"), cap);
    EXPECT_LE(most.load(), cap) << "under the cap all along";
    std::vector<std::string> left = store.Clips("porch");
    ASSERT_FALSE(left.empty());
    EXPECT_EQ(left.back(), paths.back()) << "the newest stays";
    EXPECT_FALSE(Exists(paths[0])) << "the oldest went";
    std::vector<Json> deleted = log.With("clip deleted");
    ASSERT_FALSE(deleted.empty());
    EXPECT_EQ(deleted[0]["path"], paths[0]);
    EXPECT_EQ(deleted[0]["reason"], "size cap");
    EXPECT_EQ(recorder.Counters().stoppedForSpace, 0u);
}

} // namespace

int main(int argc, char** argv)
{
    // Before any thread: a mount namespace of this process's own, whose
    // mounts go with it. KEST_TEST_NO_TMPFS=1 tries the case without.
    const char* noTmpfs = std::getenv("KEST_TEST_NO_TMPFS");
    privateMounts = !(noTmpfs && *noTmpfs == '1') && ::unshare(CLONE_NEWNS) == 0 &&
                    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
