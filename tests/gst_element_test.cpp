// The kestmotion element through GstCheck's harness: caps for every format,
// properties, the messages of a scene with an object that appears, live and
// offline feeding, flushes, caps changes and state changes.
#include <glib/gstdio.h>
#include <gst/check/gstcheck.h>
#include <gst/check/gstharness.h>
#include <gst/video/video.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

const GstClockTime kFrameDuration = 100 * GST_MSECOND; // 10 fps
const char* const kFormats[] = {"YUY2", "I420", "NV12", "GRAY8"};

struct Motion {
    int region = 0;
    bool motion = false;
    guint64 frame = 0;
    GstClockTime pts = GST_CLOCK_TIME_NONE;
    GstClockTime runningTime = GST_CLOCK_TIME_NONE;
    GstClockTime streamTime = GST_CLOCK_TIME_NONE;
    guint failingBlocks = 0;
    guint box[4] = {0, 0, 0, 0}; // first column, first row, last column, last row
};

struct Summary {
    bool seen = false;
    std::vector<std::string> warnings; // debug texts of warning messages
    guint64 frames = 0;
    guint64 refused = 0;
    guint64 waits = 0;
    bool live = false;
    std::vector<guint64> events; // per region, in property order
};

std::string CapsOf(const char* format, int width, int height)
{
    return std::string("video/x-raw,format=") + format + ",width=" + std::to_string(width) +
           ",height=" + std::to_string(height) + ",framerate=10/1";
}

// A still textured background, `light` levels brighter; with `object`, a
// 32x32 checkerboard at (x, 16) on top. Chroma is a constant grey.
GstBuffer* MakeFrame(const std::string& caps, bool object, int objectX = 16, int light = 0)
{
    GstCaps* c = gst_caps_from_string(caps.c_str());
    GstVideoInfo info;
    fail_unless(gst_video_info_from_caps(&info, c));
    gst_caps_unref(c);
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
    GstVideoFrame frame;
    fail_unless(gst_video_frame_map(&frame, &info, buffer, GST_MAP_WRITE));
    for (guint p = 0; p < GST_VIDEO_FRAME_N_PLANES(&frame); ++p) {
        guint8* plane = static_cast<guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, p));
        int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p);
        std::memset(plane, 128, size_t(stride) * GST_VIDEO_FRAME_COMP_HEIGHT(&frame, p));
    }
    bool packed = GST_VIDEO_FRAME_FORMAT(&frame) == GST_VIDEO_FORMAT_YUY2;
    guint8* luma = static_cast<guint8*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
    for (int y = 0; y < GST_VIDEO_FRAME_HEIGHT(&frame); ++y) {
        for (int x = 0; x < GST_VIDEO_FRAME_WIDTH(&frame); ++x) {
            int v = 40 + light + (x * 7 + y * 13) % 160;
            bool inside = object && x >= objectX && x < objectX + 32 && y >= 16 && y < 48;
            if (inside)
                v = ((x / 4 + y / 4) % 2) ? 250 : 5;
            luma[size_t(y) * stride + (packed ? 2 * x : x)] = guint8(v);
        }
    }
    gst_video_frame_unmap(&frame);
    return buffer;
}

// A harness whose caps must be taken (empty caps: none set yet).
GstHarness* NewHarness(const std::string& caps, bool live)
{
    GstHarness* h = gst_harness_new("kestmotion");
    fail_unless(h != nullptr);
    gst_harness_set_live(h, live);
    GstBus* bus = gst_bus_new();
    gst_element_set_bus(h->element, bus);
    gst_object_unref(bus);
    if (!caps.empty())
        gst_harness_set_src_caps_str(h, caps.c_str());
    return h;
}

// The bus's unread messages hold the element, which holds the bus: it is
// taken away first, so that teardown frees the element and every message.
void TeardownHarness(GstHarness* h)
{
    gst_element_set_bus(h->element, nullptr);
    gst_harness_teardown(h);
}

// The start of a stream whose caps the element may refuse (a sticky event
// is stored either way: a refusal shows at the next buffer).
void StartStream(GstHarness* h, const std::string& caps)
{
    fail_unless(gst_harness_push_event(h, gst_event_new_stream_start("offer")));
    GstCaps* c = gst_caps_from_string(caps.c_str());
    gst_harness_push_event(h, gst_event_new_caps(c));
    gst_caps_unref(c);
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_harness_push_event(h, gst_event_new_segment(&segment));
}

GstFlowReturn PushFrame(GstHarness* h, const std::string& caps, guint64 index, bool object,
                        int objectX = 16, int light = 0)
{
    GstBuffer* buffer = MakeFrame(caps, object, objectX, light);
    GST_BUFFER_PTS(buffer) = index * kFrameDuration;
    GST_BUFFER_DURATION(buffer) = kFrameDuration;
    return gst_harness_push(h, buffer);
}

// Pushes frames first..last-1 with the object from objectFrom on, and
// drops what comes out.
void PushScene(GstHarness* h, const std::string& caps, guint64 first, guint64 last,
               guint64 objectFrom)
{
    for (guint64 i = first; i < last; ++i) {
        fail_unless_equals_int(PushFrame(h, caps, i, i >= objectFrom), GST_FLOW_OK);
        gst_buffer_unref(gst_harness_pull(h));
    }
}

void ReadMessage(GstMessage* message, std::vector<Motion>& motions, Summary& summary)
{
    const GstStructure* s = gst_message_get_structure(message);
    if (gst_structure_has_name(s, "kestmotion")) {
        Motion m;
        gboolean motion = FALSE;
        fail_unless(gst_structure_get_int(s, "region", &m.region));
        fail_unless(gst_structure_get_boolean(s, "motion", &motion));
        fail_unless(gst_structure_get_uint64(s, "frame", &m.frame));
        fail_unless(gst_structure_get_uint64(s, "pts", &m.pts));
        fail_unless(gst_structure_get_uint64(s, "running-time", &m.runningTime));
        fail_unless(gst_structure_get_uint64(s, "stream-time", &m.streamTime));
        fail_unless(gst_structure_get_uint(s, "failing-blocks", &m.failingBlocks));
        const char* corners[] = {"first-column", "first-row", "last-column", "last-row"};
        for (int i = 0; i < 4; ++i)
            fail_unless(gst_structure_get_uint(s, corners[i], &m.box[i]));
        m.motion = motion != FALSE;
        motions.push_back(m);
    } else if (gst_structure_has_name(s, "kestmotion-summary")) {
        gboolean live = FALSE;
        summary.seen = true;
        fail_unless(gst_structure_get_uint64(s, "frames", &summary.frames));
        fail_unless(gst_structure_get_uint64(s, "refused", &summary.refused));
        fail_unless(gst_structure_get_uint64(s, "waits", &summary.waits));
        fail_unless(gst_structure_get_boolean(s, "live", &live));
        summary.live = live != FALSE;
        const GValue* regions = gst_structure_get_value(s, "regions");
        fail_unless(regions != nullptr);
        for (guint i = 0; i < gst_value_array_get_size(regions); ++i) {
            const GstStructure* r = gst_value_get_structure(gst_value_array_get_value(regions, i));
            guint64 events = 0;
            fail_unless(gst_structure_get_uint64(r, "events", &events));
            summary.events.push_back(events);
        }
    }
}

std::string DebugText(GstMessage* message)
{
    GError* error = nullptr;
    gchar* debug = nullptr;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
        gst_message_parse_error(message, &error, &debug);
    else
        gst_message_parse_warning(message, &error, &debug);
    std::string text = debug ? debug : "";
    g_clear_error(&error);
    g_free(debug);
    return text;
}

// Every message posted so far: element messages read, warnings kept.
void DrainBus(GstHarness* h, std::vector<Motion>& motions, Summary& summary)
{
    GstBus* bus = gst_element_get_bus(h->element);
    while (GstMessage* message = gst_bus_pop(bus)) {
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ELEMENT)
            ReadMessage(message, motions, summary);
        else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING)
            summary.warnings.push_back(DebugText(message));
        gst_message_unref(message);
    }
    gst_object_unref(bus);
}

// EOS, then every message up to the summary.
void Finish(GstHarness* h, std::vector<Motion>& motions, Summary& summary)
{
    fail_unless(gst_harness_push_event(h, gst_event_new_eos()));
    DrainBus(h, motions, summary);
    fail_unless(summary.seen, "no summary message at EOS");
}

std::string ErrorText(GstHarness* h, GstMessageType type)
{
    GstBus* bus = gst_element_get_bus(h->element);
    GstMessage* message = gst_bus_pop_filtered(bus, type);
    gst_object_unref(bus);
    if (!message)
        return "";
    std::string text = DebugText(message);
    gst_message_unref(message);
    return text;
}

// The scene: the object appears at frame 20 (2.0 s) and stays. With the
// default region (interval 200 ms, hold 2 s), frames 20 and 21 differ from
// the frames 200 ms before them; frame 42 (4.2 s) is the first still frame
// more than 2 s after the last motion (2.1 s).
const guint64 kObjectFrame = 20;
const guint64 kStillFrame = 42;
const guint64 kSceneFrames = 60;

void CheckSceneMessages(const std::vector<Motion>& motions, const char* format)
{
    fail_unless_equals_int(motions.size(), 2);
    fail_unless(motions[0].motion && !motions[1].motion, "%s: motion then still", format);
    fail_unless_equals_int(motions[0].region, 1);
    fail_unless_equals_uint64(motions[0].frame, kObjectFrame);
    fail_unless_equals_uint64(motions[0].pts, kObjectFrame * kFrameDuration);
    fail_unless_equals_uint64(motions[0].runningTime, kObjectFrame * kFrameDuration);
    fail_unless_equals_uint64(motions[0].streamTime, kObjectFrame * kFrameDuration);
    fail_unless_equals_uint64(motions[1].frame, kStillFrame);
    fail_unless_equals_uint64(motions[1].pts, kStillFrame * kFrameDuration);
    // The object covers blocks 1..2 of 16x16 in both directions; the
    // evaluation stops at the first failing block.
    fail_unless_equals_int(motions[0].failingBlocks, 1);
    for (guint corner : motions[0].box)
        fail_unless(corner >= 1 && corner <= 2, "%s: block %u outside the object", format, corner);
    fail_unless_equals_int(motions[1].failingBlocks, 0);
}

} // namespace

// Each format negotiates, passes every buffer through untouched, and reaches
// the library (an object is found at its frame); odd sizes included.
GST_START_TEST(caps_per_format)
{
    const int sizes[][2] = {{160, 120}, {161, 121}};
    for (const char* format : kFormats) {
        for (const auto& size : sizes) {
            std::string caps = CapsOf(format, size[0], size[1]);
            GstHarness* h = NewHarness(caps, false);
            for (guint64 i = 0; i < kSceneFrames; ++i) {
                GstBuffer* in = MakeFrame(caps, i >= kObjectFrame);
                GST_BUFFER_PTS(in) = i * kFrameDuration;
                GstBuffer* copy = gst_buffer_copy_deep(in);
                fail_unless_equals_int(gst_harness_push(h, in), GST_FLOW_OK);
                GstBuffer* out = gst_harness_pull(h);
                fail_unless(out == in, "%s: the buffer itself passes on", caps.c_str());
                GstMapInfo map;
                fail_unless(gst_buffer_map(copy, &map, GST_MAP_READ));
                fail_unless_equals_int(gst_buffer_memcmp(out, 0, map.data, map.size), 0);
                gst_buffer_unmap(copy, &map);
                gst_buffer_unref(copy);
                gst_buffer_unref(out);
            }
            GstCaps* negotiated = gst_pad_get_current_caps(h->sinkpad);
            GstCaps* expected = gst_caps_from_string(caps.c_str());
            fail_unless(gst_caps_is_equal(negotiated, expected), "%s", caps.c_str());
            gst_caps_unref(negotiated);
            gst_caps_unref(expected);
            std::vector<Motion> motions;
            Summary summary;
            Finish(h, motions, summary);
            CheckSceneMessages(motions, caps.c_str());
            fail_unless_equals_uint64(summary.frames, kSceneFrames);
            fail_unless_equals_uint64(summary.refused, 0);
            TeardownHarness(h);
        }
    }
}
GST_END_TEST;

GST_START_TEST(other_formats_refused)
{
    const char* refused[] = {"RGB", "UYVY", "I420_10LE", "NV21"};
    for (const char* format : refused) {
        std::string caps = CapsOf(format, 64, 48);
        GstHarness* h = NewHarness("", false);
        GstCaps* c = gst_caps_from_string(caps.c_str());
        GstPad* sink = gst_element_get_static_pad(h->element, "sink");
        fail_if(gst_pad_query_accept_caps(sink, c), "%s accepted", format);
        gst_object_unref(sink);
        gst_caps_unref(c);
        StartStream(h, caps);
        fail_unless_equals_int(PushFrame(h, caps, 0, false), GST_FLOW_NOT_NEGOTIATED);
        TeardownHarness(h);
    }
}
GST_END_TEST;

GST_START_TEST(properties_round_trip)
{
    GstElement* e = gst_element_factory_make("kestmotion", nullptr);
    fail_unless(e != nullptr);
    const char* names[] = {"region1", "region2", "region3"};
    for (const char* name : names) {
        gchar* value = nullptr;
        g_object_get(e, name, &value, nullptr);
        fail_unless_equals_string(value, "");
        g_free(value);
    }
    const char* texts[] = {"id=1,interval=200,hold=2,block=16x16,radius=2,threshold=8",
                           "id=7,interval=400,block=32x32,rect=0:11:7:17", "id=-3,map=/tmp/x"};
    for (int i = 0; i < 3; ++i)
        g_object_set(e, names[i], texts[i], nullptr);
    for (int i = 0; i < 3; ++i) {
        gchar* value = nullptr;
        g_object_get(e, names[i], &value, nullptr);
        fail_unless_equals_string(value, texts[i]);
        g_free(value);
    }
    g_object_set(e, "region2", nullptr, nullptr);
    gchar* cleared = nullptr;
    g_object_get(e, "region2", &cleared, nullptr);
    fail_unless_equals_string(cleared, "");
    g_free(cleared);

    const char* waits[] = {"auto", "always", "never"};
    for (int i = 0; i < 3; ++i) {
        gst_util_set_object_arg(G_OBJECT(e), "wait", waits[i]);
        gint value = -1;
        g_object_get(e, "wait", &value, nullptr);
        fail_unless_equals_int(value, i);
    }
    GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(e), "region1");
    fail_unless(spec->flags & GST_PARAM_MUTABLE_PLAYING);
    fail_unless(std::strstr(g_param_spec_get_blurb(spec), "threshold=T") != nullptr);
    gst_object_unref(e);
}
GST_END_TEST;

// Settings the library cannot take stop the stream before the first buffer,
// with a message that names the property and the rule.
GST_START_TEST(bad_regions_refused)
{
    struct Case {
        const char* region1;
        const char* region2;
        const char* message;
    } cases[] = {
        {"interval=5000", "", "region1: interval=5000: expected milliseconds from 0 to 1000"},
        {"", "id=2,bogus=1", "region2: unknown key 'bogus'"},
        {"id=4", "id=4", "id=4 is given twice"},
        {"rect=0:0:99:0", "", "rect reaches past the grid of 10x7 blocks"},
        {"block=24x16", "", "region1: block=24x16: expected WxH in pixels, each a multiple of 16"},
        {"block=256x256", "", "leaves no whole block in a 160x120 frame"},
        {"map=/nonexistent/map.txt", "", "map=/nonexistent/map.txt: cannot open"},
    };
    std::string caps = CapsOf("GRAY8", 160, 120);
    for (const Case& c : cases) {
        GstHarness* h = NewHarness("", false);
        g_object_set(h->element, "region1", c.region1, "region2", c.region2, nullptr);
        StartStream(h, caps);
        fail_unless_equals_int(PushFrame(h, caps, 0, false), GST_FLOW_NOT_NEGOTIATED);
        std::string text = ErrorText(h, GST_MESSAGE_ERROR);
        fail_unless(text.find(c.message) != std::string::npos, "'%s' lacks '%s'", text.c_str(),
                    c.message);
        TeardownHarness(h);
    }
}
GST_END_TEST;

// A map file is read with the bounds of a map of the largest frame: an
// endless line or endless lines are refused by the first one past them,
// with a message that names the file.
GST_START_TEST(map_file_bounded)
{
    gchar* folder = g_dir_make_tmp("kest-map-XXXXXX", nullptr);
    fail_unless(folder != nullptr);
    const std::string lines = std::string(folder) + "/endless-lines";
    std::string text;
    for (int i = 0; i < 5000; ++i)
        text += "\n";
    fail_unless(g_file_set_contents(lines.c_str(), text.c_str(), gssize(text.size()), nullptr));
    struct Case {
        std::string region1;
        std::string message;
    } cases[] = {
        {"map=/dev/zero", "region id=1: map=/dev/zero: line 1 is longer than 16384 bytes"},
        {"id=2,map=" + lines, "region id=2: map=" + lines + ": more than 4096 lines"},
    };
    std::string caps = CapsOf("GRAY8", 160, 120);
    for (const Case& c : cases) {
        GstHarness* h = NewHarness("", false);
        g_object_set(h->element, "region1", c.region1.c_str(), nullptr);
        StartStream(h, caps);
        fail_unless_equals_int(PushFrame(h, caps, 0, false), GST_FLOW_NOT_NEGOTIATED);
        std::string error = ErrorText(h, GST_MESSAGE_ERROR);
        fail_unless(error.find(c.message) != std::string::npos, "'%s' lacks '%s'", error.c_str(),
                    c.message.c_str());
        TeardownHarness(h);
    }
    g_unlink(lines.c_str());
    g_rmdir(folder);
    g_free(folder);
}
GST_END_TEST;

// Offline, every buffer waits for its evaluation, so messages are posted
// before the buffer goes on; a buffer without PTS takes its running time.
GST_START_TEST(object_appears_offline)
{
    std::string caps = CapsOf("GRAY8", 160, 120);
    GstHarness* h = NewHarness(caps, false);
    std::vector<Motion> motions;
    Summary summary;
    for (guint64 i = 0; i < kSceneFrames; ++i) {
        fail_unless_equals_int(PushFrame(h, caps, i, i >= kObjectFrame), GST_FLOW_OK);
        DrainBus(h, motions, summary);
        size_t expected = (i >= kObjectFrame) + (i >= kStillFrame);
        fail_unless_equals_int(motions.size(), expected);
        gst_buffer_unref(gst_harness_pull(h));
    }
    Finish(h, motions, summary);
    CheckSceneMessages(motions, "GRAY8");
    fail_unless(!summary.live);
    fail_unless_equals_uint64(summary.waits, kSceneFrames);
    fail_unless_equals_int(summary.events.size(), 1);
    fail_unless_equals_uint64(summary.events[0], 2);
    TeardownHarness(h);
}
GST_END_TEST;

GST_START_TEST(no_pts_uses_running_time)
{
    std::string caps = CapsOf("GRAY8", 160, 120);
    GstHarness* h = NewHarness(caps, false);
    gst_harness_use_testclock(h);
    gst_element_set_base_time(h->element, 0);
    std::vector<Motion> motions;
    Summary summary;
    for (guint64 i = 0; i < kSceneFrames; ++i) {
        fail_unless(gst_harness_set_time(h, i * kFrameDuration));
        GstBuffer* buffer = MakeFrame(caps, i >= kObjectFrame);
        fail_unless_equals_int(gst_harness_push(h, buffer), GST_FLOW_OK);
        gst_buffer_unref(gst_harness_pull(h));
    }
    Finish(h, motions, summary);
    fail_unless_equals_int(motions.size(), 2);
    fail_unless_equals_uint64(motions[0].pts, GST_CLOCK_TIME_NONE);
    fail_unless_equals_uint64(motions[0].runningTime, kObjectFrame * kFrameDuration);
    fail_unless_equals_uint64(motions[1].runningTime, kStillFrame * kFrameDuration);
    TeardownHarness(h);
}
GST_END_TEST;

// Live upstream: no buffer waits; the messages come from the library's
// threads as it evaluates. Nothing is pushed after the object's frame until
// its message arrives, so the frame it is compared with is still kept; after
// that the frames come faster than a camera's, the library skips times whose
// frames have left it, and the still message comes when it can.
GST_START_TEST(object_appears_live)
{
    std::string caps = CapsOf("YUY2", 160, 120);
    GstHarness* h = NewHarness(caps, true);
    PushScene(h, caps, 0, kObjectFrame + 1, kObjectFrame);
    std::vector<Motion> motions;
    Summary summary;
    GstBus* bus = gst_element_get_bus(h->element);
    GstMessage* message = gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND, GST_MESSAGE_ELEMENT);
    gst_object_unref(bus);
    fail_unless(message != nullptr, "no message within 10 s");
    ReadMessage(message, motions, summary);
    gst_message_unref(message);
    PushScene(h, caps, kObjectFrame + 1, kSceneFrames, kObjectFrame);
    Finish(h, motions, summary);
    fail_unless_equals_int(motions.size(), 2);
    fail_unless(motions[0].motion && !motions[1].motion);
    fail_unless_equals_uint64(motions[0].pts, kObjectFrame * kFrameDuration);
    // Still comes more than the hold after the last motion found (frame 20
    // or 21), at a frame the library still had when it got to it.
    fail_unless(motions[1].frame >= kStillFrame - 1 && motions[1].frame < kSceneFrames,
                "still at frame %" G_GUINT64_FORMAT, motions[1].frame);
    fail_unless(summary.live);
    fail_unless_equals_uint64(summary.waits, 0);
    TeardownHarness(h);
}
GST_END_TEST;

// A changed property reaches the library with the next buffer: a rectangle
// that leaves the object out silences the region; a bad change is refused
// with a warning and the regions stay as they were.
GST_START_TEST(property_change_while_playing)
{
    std::string caps = CapsOf("I420", 160, 120);
    struct Case {
        const char* change;
        size_t motions;
        bool warning;
    } cases[] = {
        {"id=1,rect=5:0:9:6", 0, false},
        {"id=1,interval=9999", 2, true},
        {"id=1", 2, false},
    };
    for (const Case& c : cases) {
        GstHarness* h = NewHarness(caps, false);
        PushScene(h, caps, 0, 10, kObjectFrame);
        g_object_set(h->element, "region1", c.change, nullptr);
        PushScene(h, caps, 10, kSceneFrames, kObjectFrame);
        std::vector<Motion> motions;
        Summary summary;
        Finish(h, motions, summary);
        fail_unless_equals_int(motions.size(), c.motions);
        fail_unless_equals_int(summary.warnings.size(), c.warning ? 1 : 0);
        if (c.warning)
            fail_unless(summary.warnings[0].find("region1: interval=9999") != std::string::npos);
        TeardownHarness(h);
    }
}
GST_END_TEST;

// After a flush the library compares nothing with the frames before it:
// the frames after it show the object throughout, so only a history kept
// across the flush would report motion. The same stream without the flush
// does.
GST_START_TEST(flush_resets)
{
    std::string caps = CapsOf("NV12", 160, 120);
    for (bool flush : {true, false}) {
        GstHarness* h = NewHarness(caps, false);
        PushScene(h, caps, 0, 10, kSceneFrames);
        if (flush) {
            fail_unless(gst_harness_push_event(h, gst_event_new_flush_start()));
            fail_unless(gst_harness_push_event(h, gst_event_new_flush_stop(TRUE)));
            GstSegment segment;
            gst_segment_init(&segment, GST_FORMAT_TIME);
            fail_unless(gst_harness_push_event(h, gst_event_new_segment(&segment)));
        }
        PushScene(h, caps, 10, 20, 0);
        std::vector<Motion> motions;
        Summary summary;
        Finish(h, motions, summary);
        fail_unless_equals_int(motions.size(), flush ? 0 : 1);
        fail_unless_equals_uint64(summary.frames, 20);
        TeardownHarness(h);
    }
}
GST_END_TEST;

// New caps with a new size start the processor again at that size: frames
// of the new size are taken and compared only with each other.
GST_START_TEST(caps_change_initializes)
{
    std::string small = CapsOf("GRAY8", 160, 120);
    std::string large = CapsOf("YUY2", 320, 240);
    GstHarness* h = NewHarness(large, false);
    PushScene(h, large, 0, 10, kSceneFrames);
    gst_harness_set_src_caps_str(h, small.c_str());
    PushScene(h, small, 10, kSceneFrames, kObjectFrame);
    std::vector<Motion> motions;
    Summary summary;
    Finish(h, motions, summary);
    CheckSceneMessages(motions, "GRAY8 after YUY2");
    fail_unless_equals_uint64(summary.frames, kSceneFrames);
    fail_unless_equals_uint64(summary.refused, 0);
    TeardownHarness(h);

    // A rectangle that fits only the larger grid stops the stream at the
    // change to the smaller size.
    h = NewHarness(large, false);
    g_object_set(h->element, "region1", "rect=0:0:19:0", nullptr);
    PushScene(h, large, 0, 5, kSceneFrames);
    StartStream(h, small);
    fail_unless_equals_int(PushFrame(h, small, 5, false), GST_FLOW_NOT_NEGOTIATED);
    fail_unless(ErrorText(h, GST_MESSAGE_ERROR).find("rect reaches past") != std::string::npos);
    TeardownHarness(h);
}
GST_END_TEST;

// The processor lives from READY -> PAUSED to PAUSED -> READY; each run
// starts afresh. Under AddressSanitizer the leak check covers all of it.
GST_START_TEST(state_changes)
{
    std::string caps = CapsOf("YUY2", 160, 120);
    for (int round = 0; round < 20; ++round) {
        GstHarness* h = NewHarness(caps, round % 2 == 0);
        for (int cycle = 0; cycle < 3; ++cycle) {
            PushScene(h, caps, 0, 25, kObjectFrame);
            std::vector<Motion> motions;
            Summary summary;
            Finish(h, motions, summary);
            fail_unless_equals_uint64(summary.frames, 25);
            fail_unless_equals_int(gst_element_set_state(h->element, GST_STATE_READY),
                                   GST_STATE_CHANGE_SUCCESS);
            fail_unless_equals_int(gst_element_set_state(h->element, GST_STATE_PLAYING),
                                   GST_STATE_CHANGE_SUCCESS);
            StartStream(h, caps);
        }
        // Torn down in the middle of a stream, with evaluations queued.
        PushScene(h, caps, 0, 22, kObjectFrame);
        TeardownHarness(h);
    }
}
GST_END_TEST;

// The region keys of the detection options reach the library: by default
// (light=on) a step of 30 levels at frame 20 is no motion, with light=off and
// the options for outdoor cameras off it is (the scene's ramp repeats: moved
// by a few pixels it is nearly 30 levels brighter, but for thin lines where
// it wraps, which the noise floor and the speck switch take away);
// every-block=on reports all four blocks the object covers.
GST_START_TEST(detection_options_apply)
{
    const std::string caps = CapsOf("GRAY8", 160, 120);
    struct {
        const char* region1;
        bool light;
        size_t motions;
        guint failing;
    } cases[] = {
        {"", true, 0, 0},
        {"light=off,mean=off,half-pixel=off,noise-floor=0,shake=0,specks=0", true, 2, 1},
        {"every-block=on", false, 2, 4},
    };
    for (const auto& c : cases) {
        GstHarness* h = NewHarness(caps, false);
        g_object_set(h->element, "region1", c.region1, nullptr);
        for (guint64 i = 0; i < kSceneFrames; ++i) {
            const bool after = i >= kObjectFrame;
            fail_unless_equals_int(
                PushFrame(h, caps, i, after && !c.light, 16, after && c.light ? 30 : 0),
                GST_FLOW_OK);
            gst_buffer_unref(gst_harness_pull(h));
        }
        std::vector<Motion> motions;
        Summary summary;
        Finish(h, motions, summary);
        fail_unless(motions.size() == c.motions, "%s: %zu motion messages", c.region1,
                    motions.size());
        if (c.motions > 0) {
            fail_unless_equals_uint64(motions[0].frame, kObjectFrame);
            fail_unless_equals_int(motions[0].failingBlocks, c.failing);
        }
        fail_unless(summary.warnings.empty(), "%s: %s", c.region1,
                    summary.warnings.empty() ? "" : summary.warnings[0].c_str());
        TeardownHarness(h);
    }
}
GST_END_TEST;

// An application whose synchronous bus handler stops the element on the
// first motion message: the handler runs on the library's worker thread,
// inside its callback, and the element's stop deletes the processor there.
struct StopOnMotion {
    GstElement* element = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    bool claimed = false;
    bool stopped = false;
    GstStateChangeReturn result = GST_STATE_CHANGE_FAILURE;
};

GstBusSyncReply StopOnFirstMotion(GstBus*, GstMessage* message, gpointer data)
{
    auto* stop = static_cast<StopOnMotion*>(data);
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ELEMENT ||
        !gst_structure_has_name(gst_message_get_structure(message), "kestmotion"))
        return GST_BUS_PASS;
    {
        std::lock_guard<std::mutex> lock(stop->mutex);
        if (stop->claimed)
            return GST_BUS_DROP;
        stop->claimed = true;
    }
    GstStateChangeReturn result = gst_element_set_state(stop->element, GST_STATE_NULL);
    std::lock_guard<std::mutex> lock(stop->mutex);
    stop->result = result;
    stop->stopped = true;
    stop->changed.notify_all();
    return GST_BUS_DROP;
}

// With wait=never the messages come from the library's threads as it
// evaluates. The state change returns, with one region and with three; the
// stream's thread pushes nothing after the object's frame, as a live source
// stopped by the state change would not.
GST_START_TEST(stopped_from_the_first_motion_message)
{
    const std::string caps = CapsOf("YUY2", 160, 120);
    for (int regions : {1, 3}) {
        GstHarness* h = NewHarness(caps, true);
        gst_util_set_object_arg(G_OBJECT(h->element), "wait", "never");
        for (int k = 1; k <= regions && regions > 1; ++k) {
            const std::string name = "region" + std::to_string(k);
            g_object_set(h->element, name.c_str(), ("id=" + std::to_string(k)).c_str(), nullptr);
        }
        // A handler that does not return may still write to it: freed only
        // once it has.
        auto* stopping = new StopOnMotion;
        StopOnMotion& stop = *stopping;
        stop.element = h->element;
        GstBus* bus = gst_element_get_bus(h->element);
        gst_bus_set_sync_handler(bus, StopOnFirstMotion, &stop, nullptr);
        PushScene(h, caps, 0, kObjectFrame, kObjectFrame);
        // The stop may come while this buffer is still on its way out.
        GstFlowReturn pushed = PushFrame(h, caps, kObjectFrame, true);
        fail_unless(pushed == GST_FLOW_OK || pushed == GST_FLOW_FLUSHING);
        if (GstBuffer* out = gst_harness_try_pull(h))
            gst_buffer_unref(out);
        bool stopped;
        {
            std::unique_lock<std::mutex> lock(stop.mutex);
            stopped =
                stop.changed.wait_for(lock, std::chrono::seconds(20), [&] { return stop.stopped; });
        }
        fail_unless(stopped, "%d region(s): the stop from the handler did not return in 20 s",
                    regions);
        fail_unless_equals_int(stop.result, GST_STATE_CHANGE_SUCCESS);
        gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
        gst_object_unref(bus);
        delete stopping;
        TeardownHarness(h);
    }
}
GST_END_TEST;

static Suite* kestmotion_suite()
{
    Suite* s = suite_create("kestmotion");
    TCase* tc = tcase_create("element");
    tcase_set_timeout(tc, 300);
    tcase_add_test(tc, caps_per_format);
    tcase_add_test(tc, other_formats_refused);
    tcase_add_test(tc, properties_round_trip);
    tcase_add_test(tc, bad_regions_refused);
    tcase_add_test(tc, object_appears_offline);
    tcase_add_test(tc, no_pts_uses_running_time);
    tcase_add_test(tc, object_appears_live);
    tcase_add_test(tc, property_change_while_playing);
    tcase_add_test(tc, flush_resets);
    tcase_add_test(tc, caps_change_initializes);
    tcase_add_test(tc, state_changes);
    tcase_add_test(tc, detection_options_apply);
    tcase_add_test(tc, stopped_from_the_first_motion_message);
    tcase_add_test(tc, map_file_bounded);
    suite_add_tcase(s, tc);
    return s;
}

GST_CHECK_MAIN(kestmotion);
