// Clips from a real camera clip's own packets: vtest.avi as H.264 (a keyframe
// every 2 s, B-frames) fed to the recorder packet by packet, with motion
// events that come a second after their frames as detection's would. For
// MP4 and Matroska, ffprobe and ffmpeg check every clip: its frames are the
// source's own, bit for bit and in a run (not re-encoded, nothing lost), it
// starts at the last keyframe at or before start - pre and ends at or after
// end + post, it keeps the codec's parameters, its tags say when the motion
// was, a long motion is split at max into parts that follow each other, and
// the snapshot beside it is a picture of the motion's first frame. A stop
// finishes the open clip, a new stream ends it, and a full input queue drops
// packets up to a keyframe so that what is written still decodes.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "clip_recorder.h"
#include "service_clip_media.h"
#include "service_support.h"

namespace {

using namespace kest_service;
using namespace service_test;
using nlohmann::json;

const double kFrame = 0.1; // vtest.avi's 10 frames a second
const double kGop = 2.0;   // a keyframe every 20 frames
const double kLag = 1.0;   // how late the events come after their frames

struct Step {
    enum What { kStart, kEnd, kStream } what;
    double at; // seconds of the stream
    int32_t region;
};

class ClipTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        path = new std::string(H264Source());
        source = new Demuxed;
        if (!path->empty() && source->Read(*path))
            sums = new std::vector<std::string>(FrameSums(*path));
    }
    static void TearDownTestSuite()
    {
        delete path;
        delete source;
        delete sums;
    }
    void SetUp() override
    {
        if (!sums || sums->size() != 795)
            GTEST_SKIP() << "ffmpeg with libx264 or vtest.avi is missing";
        std::string error;
        ASSERT_TRUE(store.AddCamera("porch", folder(), {0, 0}, error)) << error;
    }

    std::string folder() const { return dir.path; }

    RecorderSettings Settings(ClipFormat format = ClipFormat::kMp4)
    {
        RecorderSettings s;
        s.camera = "porch";
        s.folder = folder();
        s.clips.preSeconds = 3;
        s.clips.postSeconds = 2;
        s.clips.maxSeconds = 12;
        s.clips.format = format;
        s.clips.snapshot = SnapshotFormat::kJpeg;
        return s;
    }

    // Feeds every packet up to `until` seconds, and each motion step once
    // the packets have reached its time plus the lag (a new stream at its
    // time); decodes as a host would, and hands each motion start's frame
    // over for the snapshot after the start.
    void Feed(ClipRecorder& recorder, std::vector<Step> steps, double until = 1e9,
              bool snapshots = false)
    {
        recorder.SetStream(source->parameters, source->timeBase);
        std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> decoder(
            nullptr, [](AVCodecContext* c) { avcodec_free_context(&c); });
        if (snapshots) {
            decoder.reset(
                avcodec_alloc_context3(avcodec_find_decoder(source->parameters->codec_id)));
            avcodec_parameters_to_context(decoder.get(), source->parameters);
            avcodec_open2(decoder.get(), nullptr, nullptr);
        }
        AVFrame* frame = av_frame_alloc();
        std::map<int64_t, AVFrame*> decoded; // the frames of motion starts
        for (const Step& s : steps)
            if (s.what == Step::kStart)
                decoded[source->Pts(s.at)] = nullptr;
        auto due = [this](const Step& s) { return s.at + (s.what == Step::kStream ? 0 : lag); };
        size_t next = 0;
        auto step = [&] {
            const Step& s = steps[next++];
            Do(recorder, s);
            auto it = decoded.find(source->Pts(s.at));
            if (s.what == Step::kStart && it != decoded.end() && it->second)
                recorder.Snapshot(it->second, it->second->pts);
        };
        for (const PacketPtr& packet : source->packets) {
            double t = source->Seconds(packet->dts);
            if (t > until)
                break;
            while (next < steps.size() && due(steps[next]) <= t)
                step();
            recorder.Push(packet.get());
            if (snapshots && avcodec_send_packet(decoder.get(), packet.get()) == 0)
                while (avcodec_receive_frame(decoder.get(), frame) == 0) {
                    auto it = decoded.find(frame->pts);
                    if (it != decoded.end() && !it->second)
                        it->second = av_frame_clone(frame);
                    av_frame_unref(frame);
                }
        }
        while (next < steps.size() && steps[next].at <= until)
            step();
        for (auto& [pts, kept] : decoded)
            av_frame_free(&kept);
        av_frame_free(&frame);
    }

    void Do(ClipRecorder& recorder, const Step& s)
    {
        int64_t pts = source->Pts(s.at);
        int64_t wall = kWallZero + int64_t(s.at * 1e6);
        if (s.what == Step::kStart)
            recorder.MotionStart(s.region, pts, wall);
        else if (s.what == Step::kEnd)
            recorder.MotionEnd(s.region, pts, wall);
        else
            recorder.SetStream(source->parameters, source->timeBase);
    }

    // A finished clip as the source sees it.
    struct Seen {
        ClipSummary summary;
        json probe;
        double start = -1; // its first frame's time in the source
        double end = -1;   // the end of its last frame
        size_t frames = 0;
    };

    // slack: how many of its last frames may be missing from the run (a
    // stream cut off has pictures whose neighbours never came).
    Seen Check(const ClipSummary& clip, size_t slack = 0)
    {
        Seen seen;
        seen.summary = clip;
        seen.probe = Probe(clip.path);
        std::vector<std::string> frames = FrameSums(clip.path);
        long at = FindRun(*sums, frames);
        for (size_t cut = 1; at < 0 && cut <= slack && cut < frames.size(); ++cut) {
            frames.pop_back();
            at = FindRun(*sums, frames);
        }
        EXPECT_GE(at, 0) << clip.path << ": its frames are the source's, in a run";
        if (at < 0 || seen.probe.is_null())
            return seen;
        seen.frames = frames.size();
        seen.start = double(at) * kFrame;
        seen.end = seen.start + double(frames.size()) * kFrame;
        const json& stream = seen.probe["streams"][0];
        if (slack == 0) {
            EXPECT_EQ(stream["nb_read_frames"], std::to_string(frames.size())) << clip.path;
            EXPECT_NEAR(std::stod(seen.probe["format"]["duration"].get<std::string>()),
                        double(frames.size()) * kFrame, 0.11)
                << clip.path;
            EXPECT_EQ(clip.frames, frames.size());
            EXPECT_NEAR(clip.seconds, double(frames.size()) * kFrame, 0.11);
        }
        // Remuxed, not encoded again: the codec's parameters as they were.
        for (const char* key :
             {"codec_name", "profile", "level", "width", "height", "pix_fmt", "extradata_hash"})
            EXPECT_EQ(stream[key], (*sourceProbe())["streams"][0][key]) << key << " " << clip.path;
        EXPECT_EQ(service_test::Run(
                      {"ffmpeg", "-nostdin", "-v", "error", "-i", clip.path, "-f", "null", "-"})
                      .output,
                  "")
            << clip.path << " decodes without a complaint";
        EXPECT_NEAR(std::stod(Tag(seen, "kest_source_start_s")), seen.start, 0.0011) << clip.path;
        return seen;
    }

    static std::string Tag(const Seen& seen, const std::string& key)
    {
        const json& tags = seen.probe["format"]["tags"];
        std::string upper;
        for (char c : key)
            upper += char(std::toupper(static_cast<unsigned char>(c)));
        // Matroska keeps its tag names in capitals.
        if (tags.contains(key))
            return tags[key];
        return tags.contains(upper) ? tags[upper].get<std::string>() : "";
    }

    static const json* sourceProbe()
    {
        static json probe = Probe(*path);
        return &probe;
    }

    static constexpr int64_t kWallZero = 1798230000000000;
    static std::string* path;
    static Demuxed* source;
    static std::vector<std::string>* sums;

    TempDir dir;
    double lag = kLag; // how late the motion events come after their frames
    Log log{stderr, LogLevel::kWarning};
    ClipStore store{log};
    std::mutex mutex;
    std::vector<ClipSummary> clips;
    ClipRecorder::ClipFinished collect = [this](const ClipSummary& c) {
        std::lock_guard<std::mutex> lock(mutex);
        clips.push_back(c);
    };
};

std::string* ClipTest::path = nullptr;
Demuxed* ClipTest::source = nullptr;
std::vector<std::string>* ClipTest::sums = nullptr;

class ClipFormats : public ClipTest, public ::testing::WithParamInterface<ClipFormat> {};

TEST_P(ClipFormats, EveryClipCoversItsMotionWithPreAndPostRoll)
{
    ClipFormat format = GetParam();
    RecorderSettings settings = Settings(format);
    settings.clips.snapshot =
        format == ClipFormat::kMp4 ? SnapshotFormat::kJpeg : SnapshotFormat::kPng;
    ClipRecorder recorder(settings, store, log, collect);
    recorder.Start();
    // Three motions: a short one; two regions overlapping, one clip for
    // both; a long one, split at max.
    Feed(recorder,
         {{Step::kStart, 20.3, 1},
          {Step::kEnd, 24.0, 1},
          {Step::kStart, 40.0, 1},
          {Step::kStart, 40.5, 2},
          {Step::kEnd, 41.0, 1},
          {Step::kEnd, 43.0, 2},
          {Step::kStart, 55.0, 1},
          {Step::kEnd, 71.0, 1}},
         1e9, true);
    recorder.Stop();
    RecorderCounters counters = recorder.Counters();
    EXPECT_EQ(counters.droppedPackets + counters.errors + counters.skippedMotions, 0u);

    ASSERT_EQ(clips.size(), 4u) << "two clips, and two parts of the long one";
    std::vector<Seen> seen;
    for (const ClipSummary& c : clips)
        seen.push_back(Check(c));
    struct Motion {
        double start, end;
    };
    const Motion motions[] = {{20.3, 24.0}, {40.0, 43.0}, {55.0, 71.0}};
    // The first clip of each motion starts at the last keyframe at or
    // before start - pre; the last one ends at or after end + post.
    const size_t first[] = {0, 1, 2}, last[] = {0, 1, 3};
    for (size_t m = 0; m < 3; ++m) {
        const Seen& a = seen[first[m]];
        const Seen& b = seen[last[m]];
        double target = motions[m].start - 3;
        EXPECT_LE(a.start, target + 1e-6) << a.summary.path;
        EXPECT_GT(a.start, target - kGop) << a.summary.path << ": the last keyframe before";
        EXPECT_NEAR(std::fmod(a.start + 1e-6, kGop), 0, 1e-3) << "at a keyframe";
        EXPECT_GE(b.end, motions[m].end + 2 - 1e-6) << b.summary.path;
        EXPECT_LE(b.end, motions[m].end + 2 + 0.5) << b.summary.path << ": not much after";
        EXPECT_EQ(Tag(a, "kest_motion_start"),
                  kest_tool::FormatWall(kWallZero + int64_t(motions[m].start * 1e6)));
        EXPECT_NEAR(std::stod(Tag(a, "kest_motion_at_s")), motions[m].start - a.start, 0.0011);
        EXPECT_EQ(b.summary.reason, "end");
        if (format == ClipFormat::kMp4) {
            // MP4 writes its tags at the end, where the motion's end is known.
            EXPECT_NEAR(std::stod(Tag(b, "kest_motion_end_at_s")), motions[m].end - b.start,
                        0.0011);
        }
    }
    // The long motion's parts: each within max, the second right after the
    // first, both named after the motion.
    EXPECT_EQ(seen[2].summary.reason, "split");
    EXPECT_EQ(seen[2].summary.part, 1u);
    EXPECT_EQ(seen[3].summary.part, 2u);
    EXPECT_EQ(Tag(seen[3], "kest_part"), "2");
    EXPECT_NEAR(seen[3].start, seen[2].end, 1e-6) << "no frame lost or repeated between parts";
    for (const Seen& s : seen)
        EXPECT_LE(s.end - s.start, 12 + 1e-6) << s.summary.path;
    const char* ext = format == ClipFormat::kMp4 ? ".mp4" : ".mkv";
    std::string stem = folder() + "/porch-20261225-202055";
    EXPECT_EQ(seen[2].summary.path, stem + ext);
    EXPECT_EQ(seen[3].summary.path, stem + "-part2" + ext);

    // The snapshot beside each motion's first clip: its first frame.
    for (size_t m = 0; m < 3; ++m) {
        const ClipSummary& c = seen[first[m]].summary;
        ASSERT_FALSE(c.snapshot.empty()) << c.path;
        EXPECT_EQ(c.snapshot, c.path.substr(0, c.path.size() - 4) +
                                  (format == ClipFormat::kMp4 ? ".jpg" : ".png"));
        json picture = Probe(c.snapshot);
        ASSERT_FALSE(picture.is_null()) << c.snapshot;
        EXPECT_EQ(picture["streams"][0]["codec_name"],
                  format == ClipFormat::kMp4 ? "mjpeg" : "png");
        EXPECT_EQ(picture["streams"][0]["width"], 768);
        EXPECT_EQ(picture["streams"][0]["height"], 576);
        if (format == ClipFormat::kMatroska) {
            // A PNG is exact: the motion's first frame as ffmpeg shows it.
            std::string frame =
                "select=eq(n\\," + std::to_string(std::lround(motions[m].start / kFrame)) + ")";
            auto rgb = [](std::vector<std::string> args) {
                args.insert(args.begin(), {"ffmpeg", "-nostdin", "-v", "error"});
                for (const char* a : {"-frames:v", "1", "-pix_fmt", "rgb24", "-f", "rawvideo", "-"})
                    args.push_back(a);
                return service_test::Run(args).output;
            };
            std::string expected = rgb({"-i", *path, "-vf", frame});
            EXPECT_EQ(expected.size(), 768u * 576 * 3);
            EXPECT_TRUE(rgb({"-i", c.snapshot}) == expected) << c.snapshot << " shows " << frame;
        }
    }
    EXPECT_TRUE(seen[3].summary.snapshot.empty()) << "one snapshot a motion";
    EXPECT_EQ(store.Clips("porch").size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Containers, ClipFormats,
                         ::testing::Values(ClipFormat::kMp4, ClipFormat::kMatroska),
                         [](const ::testing::TestParamInfo<ClipFormat>& info) {
                             return info.param == ClipFormat::kMp4 ? "mp4" : "mkv";
                         });

// A motion's end that reaches the recorder after the packets have passed
// end + post (a scan that runs ahead of detection): the clip still ends
// with a whole run of pictures, none of those decoded before the last one
// written and shown before it left out.
TEST_F(ClipTest, AnEndThatComesLateStillEndsWithAWholeRun)
{
    lag = 4;
    ClipRecorder recorder(Settings(), store, log, collect);
    recorder.Start();
    const double ends[] = {24.0, 33.1, 42.2, 51.3, 60.4, 69.5};
    std::vector<Step> steps;
    for (double end : ends) {
        steps.push_back({Step::kStart, end - 2, 1});
        steps.push_back({Step::kEnd, end, 1});
    }
    Feed(recorder, steps);
    recorder.Stop();
    ASSERT_EQ(clips.size(), 6u);
    for (size_t i = 0; i < clips.size(); ++i) {
        EXPECT_EQ(clips[i].reason, "end");
        Seen seen = Check(clips[i]);
        EXPECT_GE(seen.end, ends[i] + 2 - 1e-6) << clips[i].path;
    }
}

TEST_F(ClipTest, AStopFinishesTheOpenClip)
{
    RecorderSettings settings = Settings();
    settings.clips.maxSeconds = 60;
    ClipRecorder recorder(settings, store, log, collect);
    recorder.Start();
    Feed(recorder, {{Step::kStart, 20.0, 1}}, 30.0);
    recorder.Stop();
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].reason, "stop");
    // Cut off where the packets stopped: B-frames whose neighbours never
    // came may close it.
    Seen seen = Check(clips[0], 3);
    EXPECT_LE(seen.start, 17.0 + 1e-6);
    EXPECT_GE(seen.end, 30.0 - 3 * kFrame - 1e-6) << "with the packets it was given";
    struct stat st;
    EXPECT_NE(::stat((clips[0].path + ".part").c_str(), &st), 0) << "renamed when finished";
}

TEST_F(ClipTest, ANewStreamEndsTheClipAndRecordingGoesOnAtAKeyframe)
{
    ClipRecorder recorder(Settings(), store, log, collect);
    recorder.Start();
    // The stream starts again (a reconnection) while the motion goes on.
    Feed(recorder, {{Step::kStart, 20.0, 1}, {Step::kStream, 25.05, 0}, {Step::kEnd, 30.0, 1}});
    recorder.Stop();
    ASSERT_EQ(clips.size(), 2u);
    EXPECT_EQ(clips[0].reason, "stream");
    EXPECT_EQ(clips[1].reason, "end");
    EXPECT_EQ(clips[1].part, 2u);
    // The first part ends where the stream was cut, with B-frames whose
    // neighbours never came.
    Seen a = Check(clips[0], 3), b = Check(clips[1]);
    EXPECT_LE(a.start, 17.0 + 1e-6);
    EXPECT_NEAR(a.end, 25.1, 0.31) << "up to the change";
    EXPECT_NEAR(std::fmod(b.start + 1e-6, kGop), 0, 1e-3) << "the next part at a keyframe";
    EXPECT_GT(b.start, a.end - 1e-6);
    EXPECT_GE(b.end, 32.0 - 1e-6);
}

TEST_F(ClipTest, AFullQueueDropsUpToAKeyframeAndTheClipStillDecodes)
{
    RecorderSettings settings = Settings();
    settings.queueBytes = 200 << 10;
    settings.clips.maxSeconds = 60;
    ClipRecorder recorder(settings, store, log, collect);
    // The motion starts with the stream; the recorder's thread is not
    // running yet, so that the first seconds' packets overflow its queue.
    recorder.SetStream(source->parameters, source->timeBase);
    recorder.MotionStart(1, 0, kWallZero);
    size_t i = 0;
    for (; source->Seconds(source->packets[i]->dts) < 10; ++i)
        recorder.Push(source->packets[i].get());
    uint64_t dropped = recorder.Counters().droppedPackets;
    EXPECT_GT(dropped, 0u);
    recorder.Start();
    ASSERT_TRUE(WaitUntil([&] { return recorder.QueuedBytes() == 0; }, 60));
    // The queue has room again, yet what follows the drop up to the next
    // keyframe goes too: it could not be decoded.
    for (; source->Seconds(source->packets[i]->dts) < 30; ++i) {
        recorder.Push(source->packets[i].get());
        ASSERT_TRUE(WaitUntil([&] { return recorder.QueuedBytes() == 0; }, 60));
    }
    recorder.MotionEnd(1, source->Pts(25), kWallZero + 25000000);
    recorder.Stop();
    EXPECT_GT(recorder.Counters().droppedPackets, dropped);
    ASSERT_EQ(clips.size(), 1u);
    const std::string& clip = clips[0].path;
    EXPECT_EQ(
        service_test::Run({"ffmpeg", "-nostdin", "-v", "error", "-i", clip, "-f", "null", "-"})
            .output,
        "")
        << clip << " decodes without a complaint";
    // Its frames: the source's first ones, then a run from a keyframe on.
    std::vector<std::string> frames = FrameSums(clip);
    size_t head = 0;
    while (head < frames.size() && frames[head] == (*sums)[head])
        ++head;
    ASSERT_GT(head, 0u);
    ASSERT_LT(head, frames.size()) << "a gap where packets were dropped";
    std::vector<std::string> rest(frames.begin() + long(head), frames.end());
    long at = FindRun(*sums, rest);
    ASSERT_GT(at, long(head));
    EXPECT_NEAR(std::fmod(double(at) * kFrame + 1e-6, kGop), 0, 1e-3) << "from a keyframe";
    EXPECT_GE(double(at) * kFrame + double(rest.size()) * kFrame, 27 - 1e-6);
}

TEST_F(ClipTest, WithoutClipsNothingIsWritten)
{
    RecorderSettings settings = Settings();
    settings.clips.enabled = false;
    ClipRecorder recorder(settings, store, log, collect);
    recorder.Start();
    Feed(recorder, {{Step::kStart, 20.0, 1}, {Step::kEnd, 22.0, 1}}, 30);
    recorder.Stop();
    EXPECT_TRUE(clips.empty());
    EXPECT_TRUE(std::filesystem::is_empty(folder()));
}

} // namespace
