#include "web_link.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <termios.h>
#include <unistd.h>

#include "output_file.h"
#include "region_map.h"
#include "web_access.h"

namespace kest_tool {
namespace {

std::string StemOf(const std::string& input)
{
    const std::string name = input.substr(input.find_last_of('/') + 1);
    const size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string RegionName(int32_t id)
{
    return "region " + std::to_string(id);
}

std::string Trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

} // namespace

ToolCamera::ToolCamera(const ToolOptions& options, RegionChanger& regionChanger)
    : name(kest_web::CameraNameFrom(options.demo ? "demo" : StemOf(options.input))),
      snapshotDir(options.snapshotDir), saveDir(options.httpSaveDir), changer(regionChanger)
{
}

kest_web::RegionLayout ToolCamera::LayoutOf(const FittedRegion& region) const
{
    kest_web::RegionLayout layout;
    layout.id = region.options.id;
    layout.name = RegionName(region.options.id);
    layout.settings = region.options;
    layout.grid = GridOf(region.options, width, height);
    layout.map = region.map;
    layout.watched = region.fits;
    return layout;
}

void ToolCamera::Start(const std::string& input, bool live, uint32_t frameWidth,
                       uint32_t frameHeight, const std::vector<FittedRegion>& regions)
{
    for (const FittedRegion& region : regions)
        ids.push_back(region.options.id);
    reports.resize(regions.size());
    Monitor().SetSource(input, live);
    SizeChanged(frameWidth, frameHeight, regions);
    std::lock_guard<std::mutex> lock(mutex);
    feeding = true;
}

void ToolCamera::SizeChanged(uint32_t frameWidth, uint32_t frameHeight,
                             const std::vector<FittedRegion>& regions)
{
    std::vector<kest_web::RegionLayout> fitted;
    {
        std::lock_guard<std::mutex> lock(mutex);
        width = frameWidth;
        height = frameHeight;
        layouts.clear();
        for (const FittedRegion& region : regions)
            layouts.push_back(LayoutOf(region));
        fitted = layouts;
    }
    Monitor().SetLayout(frameWidth, frameHeight, std::move(fitted));
}

void ToolCamera::FrameHandedOver(CKestBaseVideoProcessor& processor, const uint8_t* yuy2,
                                 uint32_t pitch, uint32_t frameWidth, uint32_t frameHeight,
                                 const kest_web::FrameStamp& stamp)
{
    kest_web::CameraMonitor& monitor = Monitor();
    monitor.NoteFrame(stamp);
    monitor.OfferPicture(yuy2, pitch, frameWidth, frameHeight, stamp);
    for (size_t i = 0; i < ids.size(); ++i) {
        // A region that does not fit the size is not in the processor.
        if (ReadFailingBlocks(processor, ids[i], reports[i]) == S_OK)
            monitor.NoteReport(ids[i], reports[i]);
    }
    RunPending();
}

void ToolCamera::RunPending()
{
    std::unique_lock<std::mutex> lock(mutex);
    while (!pending.empty()) {
        std::shared_ptr<Pending> next = pending.front();
        pending.pop_front();
        next->stage = Pending::Stage::kRunning;
        lock.unlock();
        kest_web::Outcome outcome = Carry(next->change);
        lock.lock();
        next->outcome = std::move(outcome);
        next->stage = Pending::Stage::kDone;
        done.notify_all();
    }
}

// Feeding thread: the only one that changes the processor's regions.
kest_web::Outcome ToolCamera::Carry(const kest_web::RegionChange& change)
{
    size_t context = ids.size();
    for (size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] == change.regionId)
            context = i;
    }
    if (context == ids.size())
        return kest_web::Outcome::Refusal(kest_web::Outcome::Code::kNotFound,
                                          "no region " + std::to_string(change.regionId));
    kest_web::RegionLayout layout;
    {
        std::lock_guard<std::mutex> lock(mutex);
        layout.grid = GridOf(change.settings, width, height);
    }
    if (change.map.size() != layout.grid.Blocks())
        return kest_web::Outcome::Refusal(
            kest_web::Outcome::Code::kConflict,
            "the frame size changed since the page read the region; read it again");
    std::string error;
    if (!changer.ReplaceRegion(context, change.settings, change.map, error))
        return kest_web::Outcome::Refusal(kest_web::Outcome::Code::kFailed, error);
    layout.id = change.regionId;
    layout.name = RegionName(change.regionId);
    layout.settings = change.settings;
    layout.map = change.map;
    layout.watched = true;
    {
        std::lock_guard<std::mutex> lock(mutex);
        layouts[context] = layout;
    }
    Monitor().SetRegion(std::move(layout));
    return kest_web::Outcome::Success();
}

kest_web::Outcome ToolCamera::Apply(const kest_web::RegionChange& change)
{
    auto request = std::make_shared<Pending>();
    request->change = change;
    std::unique_lock<std::mutex> lock(mutex);
    if (!feeding)
        return kest_web::Outcome::Refusal(kest_web::Outcome::Code::kUnavailable,
                                          "the input has ended: nothing is changed now");
    pending.push_back(request);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(kApplyWaitSeconds);
    done.wait_until(lock, deadline, [&] { return request->stage != Pending::Stage::kQueued; });
    if (request->stage == Pending::Stage::kQueued) {
        pending.erase(std::find(pending.begin(), pending.end(), request));
        return kest_web::Outcome::Refusal(
            kest_web::Outcome::Code::kUnavailable,
            "no frame came for " + std::to_string(kApplyWaitSeconds) +
                " s, and a change is made between two frames: nothing was changed");
    }
    // Once it runs, the library's answer is near.
    done.wait(lock, [&] { return request->stage == Pending::Stage::kDone; });
    return request->outcome;
}

void ToolCamera::Finish()
{
    std::lock_guard<std::mutex> lock(mutex);
    feeding = false;
    for (const std::shared_ptr<Pending>& request : pending) {
        request->outcome = kest_web::Outcome::Refusal(kest_web::Outcome::Code::kUnavailable,
                                                      "the input ended: nothing was changed");
        request->stage = Pending::Stage::kDone;
    }
    pending.clear();
    done.notify_all();
}

void ToolCamera::Changed(uint64_t context, int64_t time, int32_t state, const FailingBlocks* where)
{
    if (context >= ids.size())
        return;
    bool frameKnown = false;
    uint64_t frame = 0;
    const uint64_t event =
        Monitor().NoteChange(ids[context], state != 0, time, where, frameKnown, frame);
    // The snapshot writer names its picture so (snapshot.cpp), once written.
    if (state != 0 && frameKnown && !snapshotDir.empty()) {
        char file[64];
        std::snprintf(file, sizeof file, "/region%d-frame%06" PRIu64 ".png", ids[context], frame);
        Monitor().AttachFile(event, kest_web::MediaKind::kSnapshot, snapshotDir + file,
                             "image/png");
    }
}

kest_web::Outcome ToolCamera::Save(int32_t regionId, kest_web::SavedRegion& saved)
{
    if (saveDir.empty())
        return kest_web::Outcome::Refusal(
            kest_web::Outcome::Code::kConflict,
            "this run saves nowhere: start kest-motion with --http-save DIR");
    kest_web::RegionLayout layout;
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const kest_web::RegionLayout& candidate : layouts) {
            if (candidate.id == regionId) {
                layout = candidate;
                found = true;
            }
        }
    }
    if (!found)
        return kest_web::Outcome::Refusal(kest_web::Outcome::Code::kNotFound,
                                          "no region " + std::to_string(regionId));
    std::error_code failed;
    std::filesystem::create_directories(saveDir, failed);
    const std::filesystem::path folder = std::filesystem::absolute(saveDir, failed);
    const std::string stem = (folder / (name + "-region" + std::to_string(regionId))).string();
    RegionOptions settings = layout.settings;
    settings.hasRect = false; // the map says which blocks are tested
    settings.mapPath = stem + ".map";
    saved.mapFile = settings.mapPath;
    saved.specFile = stem + ".region";
    saved.spec = RegionSpecText(settings);
    std::string error;
    if (!WriteFileWhole(saved.mapFile, MapText(layout.map, layout.grid), error) ||
        !WriteFileWhole(saved.specFile, saved.spec + "\n", error))
        return kest_web::Outcome::Refusal(kest_web::Outcome::Code::kFailed, error);
    return kest_web::Outcome::Success();
}

bool ReadSecretHash(const std::string& path, std::string& hash, std::string& error)
{
    std::ifstream file(path);
    std::string line;
    if (!file || !std::getline(file, line) || line.size() > 1024) {
        error = "--http-secret-hash: cannot read a hash from '" + path + "'";
        return false;
    }
    hash = Trimmed(line);
    if (!kest_web::WellFormedSecretHash(hash)) {
        error = "--http-secret-hash: '" + path +
                "' holds no argon2id hash (make one with kest-motion --hash-password)";
        return false;
    }
    return true;
}

int HashPasswordMain()
{
    // On a terminal the secret is typed without echo.
    struct termios saved;
    const bool terminal = ::isatty(0) == 1 && ::tcgetattr(0, &saved) == 0;
    if (terminal) {
        struct termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(0, TCSANOW, &quiet);
        std::fprintf(stderr, "password or token: ");
    }
    std::string secret;
    std::getline(std::cin, secret);
    if (terminal) {
        ::tcsetattr(0, TCSANOW, &saved);
        std::fprintf(stderr, "\n");
    }
    if (!secret.empty() && secret.back() == '\r')
        secret.pop_back();
    if (secret.empty()) {
        std::fprintf(stderr, "kest-motion: --hash-password: the secret read is empty\n");
        return 2;
    }
    std::string error;
    const std::string hash = kest_web::HashSecret(secret, error);
    if (hash.empty()) {
        std::fprintf(stderr, "kest-motion: --hash-password: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s\n", hash.c_str());
    return 0;
}

} // namespace kest_tool
