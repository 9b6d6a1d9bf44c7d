/*
 * Links a run to the web page: it names the page's camera after the input, ties each motion start
 * to the snapshot written for it, and reads or makes the hash of the secret.
 */
#include "web_link.h"

#include <cinttypes>
#include <cstdio>
#include <iostream>
#include <termios.h>
#include <unistd.h>

#include "web_access.h"

namespace kest_tool {
namespace {

std::string StemOf(const std::string& input)
{
    // Without a slash find_last_of gives npos, and adding 1 wraps to 0, so the whole input is the
    // name.
    const std::string name = input.substr(input.find_last_of('/') + 1);
    const size_t dot = name.rfind('.');
    // "clips/yard.cam.mp4" gives "yard.cam"; a name whose only dot comes first, such as ".yard",
    // is kept whole.
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

kest_web::FedCameraSettings ToolCameraSettings(const ToolOptions& options)
{
    kest_web::FedCameraSettings settings;
    settings.name = kest_web::CameraNameFrom(options.demo ? "demo" : StemOf(options.input));
    settings.saveDir = options.httpSaveDir;
    settings.noSaveReason = "this run saves nowhere: start kest-motion with --http-save DIR";
    return settings;
}

} // namespace

ToolCamera::ToolCamera(const ToolOptions& options, kest_web::RegionChanger& changer)
    : FedCamera(ToolCameraSettings(options), changer), snapshotDir(options.snapshotDir)
{
}

void ToolCamera::Changed(uint64_t context, int64_t time, int32_t state, const FailingBlocks* where)
{
    // The base class goes first, since its answer holds the event to attach to and the frame
    // number the file name needs.
    const Noted noted = FedCamera::Changed(context, time, state, where);
    // The snapshot writer names its picture so (snapshot.cpp), once written.
    if (state != 0 && noted.frameKnown && !snapshotDir.empty()) {
        char file[64];
        std::snprintf(file, sizeof file, "/region%d-frame%06" PRIu64 ".png", RegionIdOf(context),
                      noted.frame);
        Monitor().AttachFile(noted.eventId, kest_web::MediaKind::kSnapshot, snapshotDir + file,
                             "image/png");
    }
}

bool ReadSecretHash(const std::string& path, std::string& hash, std::string& error)
{
    std::string why;
    if (kest_web::ReadSecretHashFile(path, hash, why))
        return true;
    error = "--http-secret-hash: " + why + " (make one with kest-motion --hash-password)";
    return false;
}

int HashPasswordMain()
{
    // On a terminal the secret is typed without echo.
    struct termios saved;
    // saved is filled only when both calls succeed, and only then is it put back below.
    const bool terminal = ::isatty(0) == 1 && ::tcgetattr(0, &saved) == 0;
    if (terminal) {
        struct termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(0, TCSANOW, &quiet);
        // The prompt goes to stderr, so that standard output carries nothing but the hash.
        std::fprintf(stderr, "password or token: ");
    }
    std::string secret;
    std::getline(std::cin, secret);
    if (terminal) {
        ::tcsetattr(0, TCSANOW, &saved);
        // The Enter that ended the secret was not echoed either, so the line is ended here.
        std::fprintf(stderr, "\n");
    }
    // getline leaves the carriage return of a CRLF line, which would otherwise be hashed as part
    // of the secret.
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
