// kestmotion: a GStreamer element that watches the video passing through it
// with the motion detection library and posts every motion change of up to
// three regions on the bus. Buffers pass unchanged (in place, passthrough).
#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <string>

#include "motion_filter.h"
#include "region_options.h"

namespace {

// Ties a GStreamer base transform to a CKestMotionFilter that does the actual watching.
// Properties, caps, start, stop, flush and end of stream are handed to the filter, and each buffer
// is mapped for reading and given to it with its times. Caps must have been accepted before a
// buffer can be mapped, because the mapping uses the GstVideoInfo that SetCaps stores. The filter
// lives as long as the element: instance init creates it and Finalize deletes it.
GST_DEBUG_CATEGORY_STATIC(kest_motion_debug);
#define GST_CAT_DEFAULT kest_motion_debug

// The parent must stay the first member, since GObject casts one pointer between both types.
// GObject allocates this struct without running C++ constructors, so the filter is a raw pointer.
struct GstKestMotion {
    GstBaseTransform parent;
    kest_gst::CKestMotionFilter* filter;
    GstVideoInfo info;
};

struct GstKestMotionClass {
    GstBaseTransformClass parent_class;
};

// GObject property ids start at 1, hence PROP_0. The region ids must stay consecutive: the slot is
// id - PROP_REGION1, so PROP_REGION3 gives 3 - 1 = 2.
enum {
    PROP_0,
    PROP_REGION1,
    PROP_REGION2,
    PROP_REGION3,
    PROP_WAIT,
};

// The formats whose luma the library reads directly (YUY2) or through the
// luma copy (the planar and grey ones).
#define KEST_MOTION_CAPS GST_VIDEO_CAPS_MAKE("{ YUY2, I420, NV12, GRAY8 }")

GType gst_kest_motion_get_type();
// Also defines gst_kest_motion_parent_class, through which Finalize and SinkEvent chain up.
G_DEFINE_TYPE(GstKestMotion, gst_kest_motion, GST_TYPE_BASE_TRANSFORM)

GstKestMotion* Self(gpointer object)
{
    return reinterpret_cast<GstKestMotion*>(object);
}

GType WaitModeType()
{
    static GType type = 0;
    // Static because g_enum_register_static keeps the pointer instead of copying the table; the
    // zero entry ends it.
    static const GEnumValue values[] = {
        {int(kest_gst::WaitMode::kAuto), "Wait for evaluation unless upstream is live", "auto"},
        {int(kest_gst::WaitMode::kAlways), "Always wait for evaluation (exact events)", "always"},
        {int(kest_gst::WaitMode::kNever),
         "Never wait (events may be lost when the detection "
         "falls behind)",
         "never"},
        {0, nullptr, nullptr},
    };
    // Class init gets here twice, first through InstallProperties; a type name can be registered
    // only once, so the second call returns the stored type.
    if (type == 0)
        type = g_enum_register_static("GstKestMotionWait", values);
    return type;
}

std::string RegionBlurb(unsigned slot)
{
    if (slot > 0)
        return "Motion region " + std::to_string(slot + 1) + ", in the form region1 takes";
    std::string text = "Motion region 1: key=value[,key=value...] as kest-motion --region takes "
                       "it; empty: none. With every region property empty the element watches "
                       "one region id=1 over the whole frame. Keys:\n" +
                       kest_tool::RegionKeysHelp("                        ");
    // The help text's trailing line breaks are cut; the empty test must come first, as back()
    // needs a character.
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

void SetProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec)
{
    kest_gst::CKestMotionFilter* filter = Self(object)->filter;
    switch (id) {
    case PROP_REGION1:
    case PROP_REGION2:
    case PROP_REGION3: {
        const gchar* text = g_value_get_string(value);
        // A string property may be set to NULL, which counts as empty text.
        filter->SetRegionText(id - PROP_REGION1, text ? text : "");
        break;
    }
    case PROP_WAIT:
        filter->SetWaitMode(kest_gst::WaitMode(g_value_get_enum(value)));
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

void GetProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec)
{
    kest_gst::CKestMotionFilter* filter = Self(object)->filter;
    switch (id) {
    case PROP_REGION1:
    case PROP_REGION2:
    case PROP_REGION3:
        // g_value_set_string copies the text, so the value keeps no pointer into the filter's
        // string.
        g_value_set_string(value, filter->RegionText(id - PROP_REGION1).c_str());
        break;
    case PROP_WAIT:
        g_value_set_enum(value, int(filter->GetWaitMode()));
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

void Finalize(GObject* object)
{
    // The filter was given the element's pointer, so it goes while the element still exists; the
    // parent's finalize comes last.
    delete Self(object)->filter;
    Self(object)->filter = nullptr;
    G_OBJECT_CLASS(gst_kest_motion_parent_class)->finalize(object);
}

gboolean Start(GstBaseTransform* trans)
{
    return Self(trans)->filter->Start() ? TRUE : FALSE;
}

gboolean Stop(GstBaseTransform* trans)
{
    Self(trans)->filter->Stop();
    return TRUE;
}

gboolean SetCaps(GstBaseTransform* trans, GstCaps* incaps, GstCaps*)
{
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, incaps))
        return FALSE;
    GST_DEBUG_OBJECT(trans, "caps %" GST_PTR_FORMAT, incaps);
    // The new info is stored only once the filter has accepted it; after a refusal the previous
    // one stays.
    if (!Self(trans)->filter->SetFormat(info))
        return FALSE;
    Self(trans)->info = info;
    return TRUE;
}

bool UpstreamLive(GstBaseTransform* trans)
{
    GstQuery* query = gst_query_new_latency();
    gboolean live = FALSE;
    // A query that nobody upstream answers leaves live at FALSE, so the stream counts as not live.
    if (gst_pad_peer_query(GST_BASE_TRANSFORM_SINK_PAD(trans), query))
        gst_query_parse_latency(query, &live, nullptr, nullptr);
    gst_query_unref(query);
    GST_DEBUG_OBJECT(trans, "upstream is %s", live ? "live" : "not live");
    return live != FALSE;
}

GstFlowReturn TransformInPlace(GstBaseTransform* trans, GstBuffer* buffer)
{
    GstKestMotion* self = Self(trans);
    if (self->filter->NeedsLiveness())
        self->filter->SetUpstreamLive(UpstreamLive(trans));
    GstVideoFrame frame;
    // Mapped for reading only, since a passthrough buffer may be shared and not writable.
    if (!gst_video_frame_map(&frame, &self->info, buffer, GST_MAP_READ)) {
        GST_ELEMENT_ERROR(trans, STREAM, FAILED, ("Could not read a video buffer"),
                          ("the buffer does not match the negotiated caps"));
        return GST_FLOW_ERROR;
    }
    kest_gst::FrameStamp stamp;
    stamp.pts = GST_BUFFER_PTS(buffer);
    if (GST_CLOCK_TIME_IS_VALID(stamp.pts)) {
        // With a segment starting at 10 s, time 10 s, base 0 and rate 1, a pts of 12 s gives
        // running time 2 s and stream time 12 s.
        stamp.runningTime =
            gst_segment_to_running_time(&trans->segment, GST_FORMAT_TIME, stamp.pts);
        stamp.streamTime = gst_segment_to_stream_time(&trans->segment, GST_FORMAT_TIME, stamp.pts);
    } else {
        // Without a pts the element's clock supplies the running time, and streamTime keeps the
        // value FrameStamp starts with.
        stamp.runningTime = gst_element_get_current_running_time(GST_ELEMENT(trans));
    }
    GstFlowReturn result = self->filter->Process(frame, stamp);
    // Unmapped whatever Process returned; the frame's plane pointers are not valid after this.
    gst_video_frame_unmap(&frame);
    return result;
}

gboolean SinkEvent(GstBaseTransform* trans, GstEvent* event)
{
    // The filter finishes its part before the event is forwarded, so Finish has returned before
    // downstream sees the end of the stream. The parent handler takes ownership of the event, so
    // it must not be touched afterwards.
    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_FLUSH_STOP:
        Self(trans)->filter->Flush();
        break;
    case GST_EVENT_EOS:
        Self(trans)->filter->Finish();
        break;
    default:
        break;
    }
    return GST_BASE_TRANSFORM_CLASS(gst_kest_motion_parent_class)->sink_event(trans, event);
}

void InstallProperties(GObjectClass* gobject)
{
    // The blurb is deliberately not marked static: RegionBlurb returns a temporary string, which
    // GObject has to copy. The properties may be set while playing, so a setter can run beside the
    // streaming thread.
    const GParamFlags flags = GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_NAME |
                                          G_PARAM_STATIC_NICK | GST_PARAM_MUTABLE_PLAYING);
    const char* names[kest_gst::kRegionProperties] = {"region1", "region2", "region3"};
    const char* nicks[kest_gst::kRegionProperties] = {"Region 1", "Region 2", "Region 3"};
    for (unsigned slot = 0; slot < kest_gst::kRegionProperties; ++slot)
        g_object_class_install_property(
            gobject, PROP_REGION1 + slot,
            g_param_spec_string(names[slot], nicks[slot], RegionBlurb(slot).c_str(), "", flags));
    g_object_class_install_property(
        gobject, PROP_WAIT,
        g_param_spec_enum("wait", "Wait",
                          "Whether each buffer waits until the library has evaluated it before "
                          "it goes on: exact, reproducible events for files; a live stream is "
                          "never held up",
                          WaitModeType(), int(kest_gst::WaitMode::kAuto), flags));
}

void gst_kest_motion_class_init(GstKestMotionClass* klass)
{
    GObjectClass* gobject = G_OBJECT_CLASS(klass);
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    GstBaseTransformClass* trans = GST_BASE_TRANSFORM_CLASS(klass);

    gobject->set_property = SetProperty;
    gobject->get_property = GetProperty;
    gobject->finalize = Finalize;
    InstallProperties(gobject);

    gst_element_class_set_static_metadata(
        element, "Motion detection", "Filter/Analyzer/Video",
        "Detects motion in up to three regions, tolerating camera shake, and posts a "
        "\"kestmotion\" element message for every change",
        "KestMotionDetectDll developers");
    GstCaps* caps = gst_caps_from_string(KEST_MOTION_CAPS);
    gst_element_class_add_pad_template(
        element, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, caps));
    gst_element_class_add_pad_template(
        element, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, caps));
    // Each pad template holds its own reference to the caps, so only the local one is dropped.
    gst_caps_unref(caps);

    trans->start = Start;
    trans->stop = Stop;
    trans->set_caps = SetCaps;
    trans->transform_ip = TransformInPlace;
    trans->sink_event = SinkEvent;
    // In passthrough the base class calls transform_ip only with this set; without it no buffer
    // would reach the filter.
    trans->transform_ip_on_passthrough = TRUE;
    gst_type_mark_as_plugin_api(WaitModeType(), GstPluginAPIFlags(0));
}

void gst_kest_motion_init(GstKestMotion* self)
{
    self->filter = new kest_gst::CKestMotionFilter(GST_ELEMENT(self));
    gst_video_info_init(&self->info);
    gst_base_transform_set_in_place(GST_BASE_TRANSFORM(self), TRUE);
    // Passthrough sends the same buffer on without making it writable first.
    gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(self), TRUE);
}

gboolean PluginInit(GstPlugin* plugin)
{
    GST_DEBUG_CATEGORY_INIT(kest_motion_debug, "kestmotion", 0, "motion detection element");
    // Rank none keeps autoplugging from choosing the element; a pipeline has to name it.
    return gst_element_register(plugin, "kestmotion", GST_RANK_NONE, gst_kest_motion_get_type());
}

} // namespace

#define PACKAGE "KestMotionDetectDll"
// GStreamer derives the plugin's entry symbol from the library's file name, so the name kestmotion
// has to match that file. The macro also reads PACKAGE, which must be defined before it.
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, kestmotion,
                  "Motion detection that tolerates camera shake", PluginInit, KEST_GST_VERSION,
                  "Proprietary", "KestMotionDetectDll", "KestMotionDetectDll")
