// One camera of the service: its input (the host layer's MediaInput: a file,
// a stream or a device, opened again with a bounded backoff when it fails),
// its own processor and regions, its clip recorder, and the events it posts.
// Everything runs on the camera's own thread, but for the library's callbacks,
// which run on the regions' workers and never wait: they post events (the
// actions' queues take them without waiting) and hand the motion to the
// recorder (whose queue does the same).
//
// A camera that fails stops nobody else: its thread reports it down and tries
// again; a file that ends leaves the camera ended. Its state, its newest
// picture, its regions and their last block reports can be read from any
// thread (View, LatestPicture), and its processor reached while it exists
// (WithProcessor), for the parts of the service that show or change a
// camera while it runs.
#ifndef KEST_MOTIOND_CAMERA_H
#define KEST_MOTIOND_CAMERA_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KestMotionDetect.h"
#include "camera_page.h"
#include "camera_setup.h"
#include "clip_recorder.h"
#include "clip_store.h"
#include "event.h"
#include "fed_frames.h"
#include "frame_intake.h"
#include "kest_feed.h"
#include "log.h"
#include "media_input.h"
#include "mqtt_sink.h"
#include "region_fit.h"
#include "region_report.h"

struct AVFrame;

namespace kest_motiond {

enum class CameraState {
    kStarting, // its input not open yet
    kUp,       // frames come
    kDown,     // its input failed or was lost; tried again
    kEnded,    // a file that was read to its end
    kStopped,
};

const char* CameraStateName(CameraState state);

struct RegionView {
    std::string name;
    int32_t id = 0;
    bool watched = false; // it fits the frame size
    bool motion = false;
    bool reported = false; // report holds the library's last block report of a motion start
    kest_tool::FailingBlocks report;
};

struct CameraView {
    std::string name;
    CameraState state = CameraState::kStarting;
    std::string detail; // why it is down or ended
    std::string input;  // what is read and how, once open
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t frames = 0;  // handed to the processor
    uint64_t refused = 0; // frames the processor did not take
    uint64_t losses = 0;
    uint64_t snapshotsMissed = 0; // motion starts whose frame was no longer kept
    std::vector<RegionView> regions;
    bool recording = false;
    kest_service::RecorderCounters recorder;
};

class Camera : private kest_tool::MediaInputListener, private kest_web::RegionChanger {
public:
    using Post = std::function<void(const kest_service::Event&)>;

    // With web enabled the camera is shown on the web page (Page), which
    // then gets its every frame and may change its regions between two
    // frames.
    Camera(CameraSetup setup, kest_service::Log& log, kest_service::ClipStore& store, Post post,
           const kest_service::WebConfig& web = kest_service::WebConfig());
    ~Camera() override; // Stop
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    const std::string& Name() const { return setup.config.name; }
    const CameraSetup& Setup() const { return setup; }

    // Its clip folder and recorder (a folder that cannot be made leaves the
    // camera without clips, logged), then its thread.
    void Start();
    // Tells the thread to stop, without waiting (many cameras stop side by
    // side); Stop then waits for it. Every motion ends, the open clip is
    // finished and the camera goes down with `detail`.
    void RequestStop(const std::string& detail);
    void Stop();

    CameraView View() const;
    // A new reference to the newest decoded picture (av_frame_free it), or
    // null before the first.
    AVFrame* LatestPicture() const;
    // Calls fn with the camera's processor while it has one; false when not.
    bool WithProcessor(const std::function<void(CKestBaseVideoProcessor&)>& fn);
    // Its regions and their states, for a new MQTT connection.
    kest_service::MqttCamera MqttState() const;
    // The camera on the web page; null when it is not shown there.
    std::shared_ptr<CameraPage> Page() const { return page; }

private:
    struct RegionSlot {
        Camera* camera;
        size_t index;
    };
    struct KeptPicture {
        int64_t time;
        AVFrame* frame;
    };
    enum class Fed { kEnded, kFailed, kStopped };

    static void MotionCallback(int32_t regionId, FrameTime time, int32_t state, uint64_t context);
    void OnMotion(size_t index, int64_t time, int32_t state);

    // The input's listener, on the camera's thread.
    void OnStreamOpened(const AVCodecParameters& parameters, AVRational timeBase) override;
    void OnPacket(const AVPacket& packet) override;
    void OnRetrying(const std::string& reason, double delaySeconds) override;
    void OnLost(const std::string& reason, int64_t silentTicks) override;
    void OnRestored(uint32_t attempts, int64_t outageTicks) override;

    // The page's change, on the camera's thread between two frames.
    bool ReplaceRegion(uint64_t context, const kest_tool::RegionOptions& settings,
                       const std::vector<uint16_t>& map, std::string& error) override;

    void Run();
    CameraState RunInput(std::string& why);
    Fed Feed(kest_tool::MediaInput& input, std::string& error);
    void HandOver(const kest_tool::MediaFrame& frame, int64_t t);
    void ChangeSize(const kest_tool::MediaInput& input, const kest_tool::MediaFrame& frame,
                    int64_t t);
    void KeepPicture(int64_t t, const AVFrame* decoded);
    void EndMotions(const std::string& detail, int64_t pts, int64_t wallMicros);
    void EndMotion(size_t index, const std::string& detail, int64_t pts, int64_t wallMicros);
    void Finish(const std::string& detail);
    void Up(const std::string& input);
    void Down(const std::string& detail, CameraState state = CameraState::kDown);
    bool Pause(double seconds);
    bool Stopping() const { return stopping.load(std::memory_order_acquire); }

    kest_service::Event NewEvent(kest_service::EventKind kind) const;
    kest_tool::MediaInputOptions InputOptions() const;
    std::string Describe(const kest_tool::MediaInput& input) const;

    const CameraSetup setup;
    kest_service::Log& log;
    kest_service::ClipStore& store;
    const Post post;
    const bool live;
    const bool snapshots;
    std::vector<RegionSlot> slots; // the callbacks' contexts, one per region
    std::vector<uint64_t> contexts;
    std::vector<kest_tool::RegionOptions> regionOptions;
    const std::shared_ptr<CameraPage> page;

    std::atomic<bool> stopping{false};
    std::mutex pauseMutex;
    std::condition_variable pauseWake;
    std::string stopDetail; // under pauseMutex
    std::thread thread;

    // The camera's thread's own.
    std::unique_ptr<kest_service::ClipRecorder> recorder;
    std::unique_ptr<kest_tool::FrameIntake> intake;
    CKestFeedTimeline timeline;
    uint32_t width = 0;
    uint32_t height = 0;
    bool scanChosen = false;
    bool onPool = false; // its regions are evaluated on the library's shared pool
    std::vector<kest_tool::FittedRegion> fitted; // the regions as the processor has them

    // The processor: made and deleted on the camera's thread, under
    // processorMutex, which WithProcessor takes too.
    std::mutex processorMutex;
    CKestBaseVideoProcessor* processor = nullptr;

    // What the callbacks read: the frames handed over and the pictures kept.
    mutable std::mutex frameMutex;
    kest_tool::FedFrameWindow fed;
    std::deque<KeptPicture> pictures;
    size_t picturesKept;

    // What View shows.
    mutable std::mutex stateMutex;
    CameraState state = CameraState::kStarting;
    std::string detail;
    std::string inputText;
    std::vector<RegionView> regions;
    std::atomic<uint64_t> frames{0}, refused{0}, losses{0}, snapshotsMissed{0};
};

// The one place a camera's processor is made (it is put on the library's
// evaluation pool before its first region).
CKestBaseVideoProcessor* CreateCameraProcessor();

} // namespace kest_motiond

#endif
