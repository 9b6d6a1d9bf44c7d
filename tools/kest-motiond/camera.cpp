#include "camera.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>

#include "region_map.h"
#include "region_options.h"
#include "time_text.h"

namespace kest_motiond {
namespace {

using kest_service::Event;
using kest_service::EventKind;
using kest_service::Json;

// Every time a callback can report is still queued (a full queue of them) or
// in the history: a few queues of frames always hold its frame.
const size_t kFedFrames = 4 * size_t(VP_TIME_QUEUE_DEPTH);

// Pictures kept for the snapshot of a motion start: a live camera's
// callbacks come a frame or two after their frames, and a file's scan is
// kept within as many frames of the library's evaluation.
const size_t kSnapshotPictures = 6;

// A camera whose input cannot be opened, or fails for good, is tried again
// after a delay that doubles up to the longest.
const double kFirstRetrySeconds = 1;
const double kLongestRetrySeconds = 30;

std::string SizeText(uint32_t width, uint32_t height)
{
    return std::to_string(width) + "x" + std::to_string(height);
}

std::shared_ptr<CameraPage> PageOf(const CameraSetup& setup, const kest_service::WebConfig& web,
                                   kest_web::RegionChanger& changer)
{
    if (!web.enabled)
        return nullptr;
    kest_web::FedCameraSettings settings;
    settings.name = setup.config.name;
    settings.saveDir = web.mapsDir;
    settings.noSaveReason =
        "the service saves nowhere: name a folder with maps_dir in its configuration's [web]";
    for (const RegionSetup& region : setup.regions)
        settings.regionNames.emplace_back(region.options.id, region.name);
    return std::make_shared<CameraPage>(std::move(settings), changer,
                                        setup.config.clips.dir + "/" + setup.config.name);
}

} // namespace

const char* CameraStateName(CameraState state)
{
    switch (state) {
    case CameraState::kStarting:
        return "starting";
    case CameraState::kUp:
        return "up";
    case CameraState::kDown:
        return "down";
    case CameraState::kEnded:
        return "ended";
    default:
        return "stopped";
    }
}

CKestBaseVideoProcessor* CreateCameraProcessor()
{
    return CreateVideoProcessor();
}

// Many cameras in one process: every camera's regions are evaluated on the
// library's one shared pool, so that the threads stay as many as the CPUs
// whatever the cameras, and a frame wakes one thread instead of one a
// region. The callbacks only post and never wait, so none holds a pool
// thread for long. A library that cannot make the pool leaves the processor
// a worker per region, which detects the same.
static bool UseEvaluationPool(CKestBaseVideoProcessor& processor)
{
    EvaluationPool pool = {sizeof pool, 1, 0};
    return processor.SetParam(VP_PARAM_EVALUATION_POOL, &pool) == S_OK;
}

Camera::Camera(CameraSetup cameraSetup, kest_service::Log& serviceLog,
               kest_service::ClipStore& clipStore, Post poster, const kest_service::WebConfig& web)
    : setup(std::move(cameraSetup)), log(serviceLog), store(clipStore), post(std::move(poster)),
      live(setup.config.kind == kest_service::InputKind::kDevice ||
           kest_tool::IsLiveUrl(setup.config.input, setup.config.format)),
      snapshots(setup.config.clips.enabled &&
                setup.config.clips.snapshot != kest_service::SnapshotFormat::kNone),
      page(PageOf(setup, web, *this)), fed(kFedFrames),
      picturesKept(snapshots ? kSnapshotPictures : 1)
{
    slots.reserve(setup.regions.size());
    for (size_t i = 0; i < setup.regions.size(); ++i) {
        slots.push_back(RegionSlot{this, i});
        regionOptions.push_back(setup.regions[i].options);
        RegionView view;
        view.name = setup.regions[i].name;
        view.id = setup.regions[i].options.id;
        regions.push_back(view);
    }
    for (RegionSlot& slot : slots)
        contexts.push_back(uint64_t(reinterpret_cast<uintptr_t>(&slot)));
}

Camera::~Camera()
{
    Stop();
    recorder.reset();
    for (KeptPicture& kept : pictures)
        av_frame_free(&kept.frame);
}

void Camera::Start()
{
    const kest_service::ClipConfig& clips = setup.config.clips;
    if (clips.enabled) {
        kest_service::RecorderSettings settings;
        settings.camera = Name();
        settings.folder = clips.dir + "/" + Name();
        settings.clips = clips;
        std::string error;
        if (store.AddCamera(Name(), settings.folder, setup.config.retention, error)) {
            recorder = std::make_unique<kest_service::ClipRecorder>(
                settings, store, log, [this](const kest_service::ClipSummary& clip) {
                    if (page)
                        page->ClipMade(clip);
                    Event event = NewEvent(EventKind::kClip);
                    event.clip = clip;
                    event.wallMicros = clip.endWall;
                    post(event);
                });
            recorder->Start();
        } else {
            log.Error("camera records no clips", {{"camera", Name()}, {"error", error}});
        }
    }
    thread = std::thread(&Camera::Run, this);
}

void Camera::RequestStop(const std::string& why)
{
    {
        std::lock_guard<std::mutex> lock(pauseMutex);
        if (Stopping())
            return;
        stopDetail = why;
        stopping.store(true, std::memory_order_release);
    }
    pauseWake.notify_all();
}

void Camera::Stop()
{
    RequestStop("stopped");
    if (thread.joinable())
        thread.join();
}

bool Camera::Pause(double seconds)
{
    std::unique_lock<std::mutex> lock(pauseMutex);
    return !pauseWake.wait_for(lock, std::chrono::duration<double>(seconds),
                               [this] { return Stopping(); });
}

Event Camera::NewEvent(EventKind kind) const
{
    Event event;
    event.kind = kind;
    event.camera = Name();
    event.wallMicros = kest_tool::UnixMicrosNow();
    return event;
}

kest_tool::MediaInputOptions Camera::InputOptions() const
{
    kest_tool::MediaInputOptions input;
    input.media.url = setup.config.input;
    input.media.format = setup.config.format;
    input.media.inputOptions = setup.config.inputOptions;
    input.media.live = live;
    input.media.stallSeconds = setup.config.stallSeconds;
    // Opening reads far enough to know the stream, which takes longer than
    // a frame's worth of data.
    input.media.openTimeoutSeconds = std::max(5.0, setup.config.stallSeconds);
    input.clock =
        setup.config.wallClock ? kest_tool::MediaClock::kArrival : kest_tool::MediaClock::kSource;
    // A camera is never given up: the input tries again, at most 8 s apart.
    input.retries = live ? UINT32_MAX : 0;
    // Its frames go to its processor alone (pictures are kept decoded): only
    // the rows its regions read are converted, unless the page shows them.
    input.libraryRowsOnly =
        !page && std::none_of(regionOptions.begin(), regionOptions.end(), kest_tool::ReadsEveryRow);
    return input;
}

std::string Camera::Describe(const kest_tool::MediaInput& input) const
{
    return SizeText(input.Width(), input.Height()) + " " + input.CodecName() + " (" +
           input.PixelFormatName() + ")" + (live ? ", live" : "");
}

// ---- State ---------------------------------------------------------------

void Camera::Up(const std::string& input)
{
    CameraState before;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        before = state;
        state = CameraState::kUp;
        detail.clear();
        inputText = input;
    }
    if (before == CameraState::kUp)
        return;
    log.Info("camera up", {{"camera", Name()},
                           {"input", input},
                           {"evaluation", onPool ? "pool" : "a worker per region"}});
    post(NewEvent(EventKind::kCameraUp));
}

void Camera::Down(const std::string& why, CameraState next)
{
    CameraState before;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        before = state;
        state = next;
        detail = why;
    }
    Json fields = {{"camera", Name()}, {"detail", why}};
    if (next != CameraState::kDown)
        fields["frames"] = frames.load(std::memory_order_relaxed);
    if (next == CameraState::kDown && before != CameraState::kDown)
        log.Warning("camera down", fields);
    else if (next == CameraState::kEnded)
        log.Info("camera ended", fields);
    else if (next == CameraState::kStopped)
        log.Info("camera stopped", fields);
    if (before == CameraState::kUp || before == CameraState::kStarting) {
        Event event = NewEvent(EventKind::kCameraDown);
        event.detail = why;
        post(event);
    }
}

CameraView Camera::View() const
{
    CameraView view;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        view.state = state;
        view.detail = detail;
        view.input = inputText;
        view.regions = regions;
    }
    view.name = Name();
    view.frames = frames.load(std::memory_order_relaxed);
    view.refused = refused.load(std::memory_order_relaxed);
    view.losses = losses.load(std::memory_order_relaxed);
    view.snapshotsMissed = snapshotsMissed.load(std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(frameMutex);
        if (!pictures.empty()) {
            view.width = uint32_t(pictures.back().frame->width);
            view.height = uint32_t(pictures.back().frame->height);
        }
    }
    view.recording = recorder != nullptr;
    if (recorder)
        view.recorder = recorder->Counters();
    return view;
}

AVFrame* Camera::LatestPicture() const
{
    std::lock_guard<std::mutex> lock(frameMutex);
    return pictures.empty() ? nullptr : av_frame_clone(pictures.back().frame);
}

bool Camera::WithProcessor(const std::function<void(CKestBaseVideoProcessor&)>& fn)
{
    std::lock_guard<std::mutex> lock(processorMutex);
    if (!processor)
        return false;
    fn(*processor);
    return true;
}

kest_service::MqttCamera Camera::MqttState() const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    kest_service::MqttCamera camera;
    camera.name = Name();
    for (const RegionView& region : regions)
        camera.regions.push_back(kest_service::MqttRegion{region.name, region.motion});
    camera.availabilityKnown = state != CameraState::kStarting;
    camera.online = state == CameraState::kUp;
    return camera;
}

// ---- The library's callbacks ---------------------------------------------

void Camera::MotionCallback(int32_t, FrameTime time, int32_t state, uint64_t context)
{
    const RegionSlot* slot = reinterpret_cast<const RegionSlot*>(uintptr_t(context));
    slot->camera->OnMotion(slot->index, time, state);
}

// On the region's worker: the event goes to the actions' queues and the
// motion to the recorder's, and the first motion frame's picture with it.
void Camera::OnMotion(size_t index, int64_t time, int32_t motion)
{
    const RegionSetup& region = setup.regions[index];
    kest_tool::FailingBlocks blocks;
    const bool reported =
        motion != 0 &&
        kest_tool::ReadFailingBlocks(*processor, region.options.id, blocks) == S_OK &&
        blocks.time == time;
    kest_tool::FedFrame frame;
    AVFrame* picture = nullptr;
    {
        std::lock_guard<std::mutex> lock(frameMutex);
        const kest_tool::FedFrame* found = fed.Find(time);
        if (!found)
            found = fed.Newest();
        if (found)
            frame = *found;
        if (motion != 0 && recorder && snapshots)
            for (auto it = pictures.rbegin(); it != pictures.rend() && !picture; ++it)
                if (it->time == time)
                    picture = av_frame_clone(it->frame);
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        regions[index].motion = motion != 0;
        if (reported) {
            regions[index].reported = true;
            regions[index].report = blocks;
        }
    }
    Event event = NewEvent(motion != 0 ? EventKind::kStart : EventKind::kEnd);
    event.region = region.name;
    event.regionId = region.options.id;
    event.frame = frame.index;
    event.timeTicks = time;
    event.wallMicros = frame.unixMicros;
    if (reported) {
        event.hasBlocks = true;
        event.blocks = {blocks.blocks,      blocks.failing,  blocks.box.column0, blocks.box.row0,
                        blocks.box.column1, blocks.box.row1, blocks.complete};
    }
    post(event);
    if (page)
        page->Changed(index, time, motion, reported ? &blocks : nullptr, frame.unixMicros);
    if (!recorder)
        return;
    if (motion == 0) {
        recorder->MotionEnd(region.options.id, frame.pts, frame.unixMicros);
        return;
    }
    recorder->MotionStart(region.options.id, frame.pts, frame.unixMicros);
    if (picture) {
        recorder->Snapshot(picture, frame.pts);
        av_frame_free(&picture);
    } else if (snapshots) {
        snapshotsMissed.fetch_add(1, std::memory_order_relaxed);
    }
}

// ---- The input's listener --------------------------------------------------

void Camera::OnStreamOpened(const AVCodecParameters& parameters, AVRational timeBase)
{
    if (recorder)
        recorder->SetStream(&parameters, timeBase);
}

void Camera::OnPacket(const AVPacket& packet)
{
    if (recorder)
        recorder->Push(&packet);
}

void Camera::OnRetrying(const std::string& reason, double delaySeconds)
{
    Down(reason);
    log.Debug("camera input not opened",
              {{"camera", Name()}, {"error", reason}, {"retry_in_s", delaySeconds}});
}

void Camera::OnLost(const std::string& reason, int64_t silentTicks)
{
    losses.fetch_add(1, std::memory_order_relaxed);
    log.Warning(
        "camera input lost",
        {{"camera", Name()}, {"error", reason}, {"silent_ms", kest_tool::FormatMs(silentTicks)}});
    Down(reason);
}

// The first frame after the outage is placed the outage after the last one
// before it, and compared with nothing from before it: the processor starts
// its history and queues again (its regions keep their states).
void Camera::OnRestored(uint32_t attempts, int64_t outageTicks)
{
    timeline.Restart(outageTicks);
    if (processor)
        processor->Reset();
    log.Info("camera input restored", {{"camera", Name()},
                                       {"attempts", attempts},
                                       {"outage_ms", kest_tool::FormatMs(outageTicks)}});
    std::string input;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        input = inputText;
    }
    Up(input);
}

// ---- The camera's thread ---------------------------------------------------

void Camera::Run()
{
    std::string why;
    CameraState final = CameraState::kStopped;
    try {
        final = RunInput(why);
    } catch (const std::exception& e) {
        log.Error("camera failed", {{"camera", Name()}, {"error", e.what()}});
        why = e.what();
    }
    if (final == CameraState::kStopped) {
        std::lock_guard<std::mutex> lock(pauseMutex);
        if (!stopDetail.empty())
            why = stopDetail;
    }
    Finish(why.empty() ? "stopped" : why);
    Down(why.empty() ? "stopped" : why, final);
}

// Until the camera is stopped (kStopped) or its file is read (kEnded, why
// saying how it ended).
CameraState Camera::RunInput(std::string& why)
{
    {
        std::lock_guard<std::mutex> lock(processorMutex);
        processor = CreateCameraProcessor();
    }
    if (!processor) {
        why = "the library could not create a processor";
        return CameraState::kStopped;
    }
    onPool = UseEvaluationPool(*processor);
    if (!onPool)
        log.Warning("the library's evaluation pool is not available: this camera's regions "
                    "have a thread each",
                    {{"camera", Name()}});
    intake = std::make_unique<kest_tool::FrameIntake>(*processor, stopping);
    double retry = kFirstRetrySeconds;
    auto lastFrame = std::chrono::steady_clock::now();
    while (!Stopping()) {
        kest_tool::MediaInput input(InputOptions(), stopping, *this);
        std::string error;
        if (!input.Open(error)) {
            if (Stopping())
                break;
            Down(error);
            log.Info("camera input not opened",
                     {{"camera", Name()}, {"error", error}, {"retry_in_s", retry}});
            if (!Pause(retry))
                break;
            retry = std::min(retry * 2, kLongestRetrySeconds);
            continue;
        }
        retry = kFirstRetrySeconds;
        if (intake->Handed() > 0) {
            // A new input after one that failed: as after an outage, its
            // frames go on from the last one before it, compared with none
            // of them.
            timeline.Restart(std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - lastFrame)
                                 .count() *
                             10);
            processor->Reset();
        }
        Up(Describe(input));
        const Fed result = Feed(input, error);
        lastFrame = std::chrono::steady_clock::now();
        if (result == Fed::kStopped)
            break;
        if (result == Fed::kEnded || !live) {
            // A file is read once: to its end, or to where it cannot be read on.
            why = result == Fed::kEnded ? "the input ended" : error;
            return CameraState::kEnded;
        }
        Down(error);
        log.Info("camera input failed",
                 {{"camera", Name()}, {"error", error}, {"retry_in_s", retry}});
        if (!Pause(retry))
            break;
    }
    return CameraState::kStopped;
}

Camera::Fed Camera::Feed(kest_tool::MediaInput& input, std::string& error)
{
    kest_tool::MediaFrame frame;
    for (;;) {
        const kest_tool::MediaInput::Read read = input.Next(frame, error);
        if (Stopping())
            return Fed::kStopped;
        if (read == kest_tool::MediaInput::Read::kEnd)
            return Fed::kEnded;
        if (read == kest_tool::MediaInput::Read::kError)
            return Fed::kFailed;
        const int64_t t = timeline.Place(frame.ticks);
        if (frame.width != width || frame.height != height)
            ChangeSize(input, frame, t);
        HandOver(frame, t);
    }
}

void Camera::KeepPicture(int64_t t, const AVFrame* decoded)
{
    AVFrame* kept = decoded ? av_frame_clone(decoded) : nullptr;
    if (!kept)
        return;
    if (pictures.size() >= picturesKept) {
        av_frame_free(&pictures.front().frame);
        pictures.pop_front();
    }
    pictures.push_back(KeptPicture{t, kept});
}

// A callback names its frame by time alone: the frame is noted (and its
// picture kept) before it goes, and a file's scan waits where a time does
// not go forward, or where it would run past the pictures kept.
void Camera::HandOver(const kest_tool::MediaFrame& frame, int64_t t)
{
    intake->BeforeFrame(t);
    {
        std::lock_guard<std::mutex> lock(frameMutex);
        kest_tool::FedFrame noted;
        noted.index = intake->Handed();
        noted.time = t;
        noted.unixMicros = frame.arrivalUnixMicros;
        noted.pts = frame.pts;
        fed.Note(noted);
        KeepPicture(t, frame.decoded);
    }
    const uint64_t index = intake->Handed();
    if (intake->HandOver(frame.data, frame.length, frame.pitch, t) != S_OK)
        refused.fetch_add(1, std::memory_order_relaxed);
    frames.fetch_add(1, std::memory_order_relaxed);
    // A live frame's moment is when its data came; a file's, when it is
    // handed over.
    if (page)
        page->FrameHandedOver(
            *processor, frame.data, frame.pitch, frame.width, frame.height,
            kest_web::FrameStamp{index, t,
                                 live ? frame.arrivalUnixMicros : kest_tool::UnixMicrosNow()});
    intake->KeepWithin(snapshots ? picturesKept - 1 : kFedFrames / 2);
}

// The first frame, or a stream whose frames change their size: the
// processor starts again at the size (every region ends there, and starts
// again as still), the regions are fitted to its grid, and one that does not
// fit is not watched at that size while the others go on. A region in motion
// ends its motion here, since the library forgets it, and the clip ends.
void Camera::ChangeSize(const kest_tool::MediaInput& input, const kest_tool::MediaFrame& frame,
                        int64_t t)
{
    if (intake->Scanning())
        intake->WaitForEvaluation(VP_WAIT_FOREVER);
    const bool first = width == 0;
    const std::string before = SizeText(width, height);
    width = frame.width;
    height = frame.height;
    fitted = kest_tool::FitRegions(regionOptions, width, height);
    const std::vector<kest_tool::FittedSetup> setups = kest_tool::StartAtSize(
        *processor, width, height, fitted, &Camera::MotionCallback, contexts);
    if (!live && !scanChosen) {
        scanChosen = true;
        if (!intake->StartScan())
            log.Warning("this library cannot wait for evaluation: a file's frames go as fast as "
                        "they are read, and some may not be evaluated",
                        {{"camera", Name()}});
    }
    if (!first) {
        log.Info("frame size changed", {{"camera", Name()},
                                        {"from", before},
                                        {"to", SizeText(width, height)},
                                        {"time_ms", kest_tool::FormatMs(t)}});
        EndMotions("frame size changed", frame.pts, frame.arrivalUnixMicros);
        if (recorder && input.CodecParameters())
            recorder->SetStream(input.CodecParameters(), input.TimeBase());
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        for (size_t i = 0; i < fitted.size(); ++i)
            regions[i].watched = fitted[i].fits;
    }
    if (page && first)
        page->Start(Describe(input), live, width, height, fitted);
    else if (page)
        page->SizeChanged(width, height, fitted);
    for (size_t i = 0; i < fitted.size(); ++i)
        if (!fitted[i].fits)
            log.Error("region not watched at this frame size", {{"camera", Name()},
                                                                {"region", setup.regions[i].name},
                                                                {"place", setup.regions[i].place},
                                                                {"size", SizeText(width, height)},
                                                                {"error", fitted[i].why}});
    std::string warning, error;
    if (!kest_tool::CheckSetups(fitted, setups, warning, error))
        log.Error("the library refused a region", {{"camera", Name()}, {"error", error}});
    else if (!warning.empty())
        log.Warning(warning, {{"camera", Name()}});
}

// Regions in motion that the library ended without a callback (a new frame
// size, the camera stopping): their motion ends here.
void Camera::EndMotions(const std::string& why, int64_t pts, int64_t wallMicros)
{
    for (size_t i = 0; i < setup.regions.size(); ++i)
        EndMotion(i, why, pts, wallMicros);
}

void Camera::EndMotion(size_t index, const std::string& why, int64_t pts, int64_t wallMicros)
{
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        const bool wasMotion = regions[index].motion;
        regions[index].motion = false;
        if (!wasMotion)
            return;
    }
    Event event = NewEvent(EventKind::kEnd);
    event.region = setup.regions[index].name;
    event.regionId = setup.regions[index].options.id;
    event.frame = intake ? intake->Handed() : 0;
    event.timeTicks = timeline.LastTime();
    event.wallMicros = wallMicros;
    event.detail = why;
    post(event);
    if (recorder)
        recorder->MotionEnd(setup.regions[index].options.id, pts, wallMicros);
}

// A change from the page, between two frames: the region starts again with
// its new settings (as still, without a callback: one in motion ends its
// motion here). Until the frame size changes: a new size fits the
// configuration's regions again.
bool Camera::ReplaceRegion(uint64_t context, const kest_tool::RegionOptions& settings,
                           const std::vector<uint16_t>& map, std::string& error)
{
    const kest_tool::RegionSetup result = kest_tool::SetUpRegion(
        *processor, settings, map, &Camera::MotionCallback, contexts[context]);
    if (!kest_tool::RegionTaken(result)) {
        kest_tool::SetUpRegion(*processor, fitted[context].options, fitted[context].map,
                               &Camera::MotionCallback, contexts[context]);
        error = "the library refused the region's new settings (" + kest_tool::RefusalCode(result) +
                "); it goes on as it was";
        return false;
    }
    kest_tool::FedFrame last;
    {
        std::lock_guard<std::mutex> lock(frameMutex);
        if (fed.Newest())
            last = *fed.Newest();
    }
    EndMotion(context, "region changed on the web page", last.pts, last.unixMicros);
    fitted[context].options = settings;
    fitted[context].map = map;
    fitted[context].fits = true;
    log.Info("region changed on the web page", {{"camera", Name()},
                                                {"region", setup.regions[context].name},
                                                {"spec", kest_tool::RegionSpecText(settings)}});
    return true;
}

// The processor goes first: its last callbacks arrive before the delete
// returns. Then every motion still on ends, and the open clip is finished.
void Camera::Finish(const std::string& why)
{
    if (page)
        page->Finish();
    {
        std::lock_guard<std::mutex> lock(processorMutex);
        delete processor;
        processor = nullptr;
    }
    kest_tool::FedFrame last;
    {
        std::lock_guard<std::mutex> lock(frameMutex);
        if (fed.Newest())
            last = *fed.Newest();
    }
    EndMotions(why, last.pts, kest_tool::UnixMicrosNow());
    intake.reset();
    if (recorder)
        recorder->Stop();
}

} // namespace kest_motiond
