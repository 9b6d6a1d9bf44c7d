// kest-motiond: the motion service. One process watches every camera its
// configuration names (a TOML file), each with its own input and processor,
// and turns their motion into events for MQTT, webhooks and commands, and
// into clips of the cameras' own packets. SIGHUP reloads the configuration,
// SIGTERM (or SIGINT) stops it with every clip finished. Its log is one JSON
// line per event and state change, on standard error.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <exception>
#include <string>

#include <CLI/CLI.hpp>

#include "camera_setup.h"
#include "config.h"
#include "log.h"
#include "motion_service.h"
#include "service_page.h"

namespace kest_motiond {
namespace {

const int kExitOk = 0;
const int kExitFailure = 1;
const int kExitConfig = 2;

// How long the actions may deliver what they hold when the service stops.
const std::chrono::seconds kStopDrain(5);

struct Arguments {
    std::string config;
    bool check = false;
};

// The signals the service waits for, blocked in every thread (the threads
// made later inherit the mask) and taken by the main thread alone.
sigset_t ServiceSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

bool Load(const std::string& path, kest_service::ServiceConfig& config,
          std::vector<CameraSetup>& cameras, std::string& error)
{
    kest_web::ServerOptions page;
    return kest_service::LoadConfig(path, config, error) &&
           PrepareCameras(config, cameras, error) &&
           (!config.web.enabled || PagePrepare(config, page, error));
}

// The page, once the cameras run; null without [web]. A server that cannot
// listen leaves the service without a page, which the log says.
std::unique_ptr<kest_web::WebServer> StartPage(const kest_service::ServiceConfig& config,
                                               MotionService& service, kest_service::Log& log)
{
    kest_web::ServerOptions options;
    std::string error;
    if (!config.web.enabled || !PagePrepare(config, options, error)) {
        if (!error.empty())
            log.Error("web page not served", {{"error", error}});
        return nullptr;
    }
    auto server = std::make_unique<kest_web::WebServer>(options, PagesOf(service.Cameras()));
    if (!server->Start(error)) {
        log.Error("web page not served", {{"error", error}});
        return nullptr;
    }
    log.Info("web page serving", {{"url", server->Url()}, {"secret", !options.secretHash.empty()}});
    return server;
}

size_t RegionCount(const std::vector<CameraSetup>& cameras)
{
    size_t n = 0;
    for (const CameraSetup& camera : cameras)
        n += camera.regions.size();
    return n;
}

void LogReload(kest_service::Log& log, const MotionService::ReloadReport& report)
{
    log.Info("configuration reloaded", {{"added", report.added},
                                        {"removed", report.removed},
                                        {"restarted", report.restarted},
                                        {"unchanged", report.unchanged},
                                        {"actions_started", report.actions.started},
                                        {"actions_stopped", report.actions.stopped}});
}

int Serve(const Arguments& arguments, kest_service::ServiceConfig config,
          std::vector<CameraSetup> cameras)
{
    kest_service::Log log(stderr, config.logLevel);
    log.Info("service starting", {{"version", KEST_MOTIOND_VERSION},
                                  {"config", arguments.config},
                                  {"cameras", cameras.size()},
                                  {"regions", RegionCount(cameras)}});
    MotionService service(log);
    service.Start(config, std::move(cameras));
    std::unique_ptr<kest_web::WebServer> page = StartPage(config, service, log);
    const sigset_t signals = ServiceSignals();
    for (;;) {
        siginfo_t info;
        const int signal = sigwaitinfo(&signals, &info);
        if (signal == SIGTERM || signal == SIGINT)
            break;
        if (signal != SIGHUP)
            continue;
        kest_service::ServiceConfig next;
        std::vector<CameraSetup> nextCameras;
        std::string error;
        if (!Load(arguments.config, next, nextCameras, error)) {
            log.Error("configuration not reloaded: the running one stays", {{"error", error}});
            continue;
        }
        LogReload(log, service.Reload(next, std::move(nextCameras)));
        if (page)
            page->SetCameras(PagesOf(service.Cameras()));
        if (!kest_service::SameSettings(config.web, next.web))
            log.Warning("the web page's settings change when the service starts again");
    }
    log.Info("service stopping");
    if (page)
        page->Stop();
    service.Stop(kStopDrain);
    log.Info("service stopped");
    return kExitOk;
}

int Main(int argc, char** argv)
{
    Arguments arguments;
    CLI::App app("The KestMotionDetect motion service: watches the cameras a configuration "
                 "names and turns their motion into MQTT messages, webhooks, commands and "
                 "clips.\n\nSIGHUP reloads CONFIG (cameras and actions whose settings did not "
                 "change go on untouched); SIGTERM stops the service with every clip finished. "
                 "The log is one JSON line per event and state change, on standard error.",
                 "kest-motiond");
    app.set_help_flag("-h,--help", "this text");
    app.set_version_flag("--version", std::string("kest-motiond ") + KEST_MOTIOND_VERSION,
                         "the version");
    app.add_option("CONFIG", arguments.config, "the configuration (TOML)")
        ->type_name("")
        ->required();
    app.add_flag("--check", arguments.check,
                 "read and check CONFIG, its cameras' regions included, and exit: 0 when it "
                 "is right, 2 with the place of the first mistake");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    // Before any thread: the signals go to sigwaitinfo alone, and a peer that
    // closes its socket costs a write error, not the service.
    const sigset_t signals = ServiceSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    kest_service::ServiceConfig config;
    std::vector<CameraSetup> cameras;
    std::string error;
    if (!Load(arguments.config, config, cameras, error)) {
        if (arguments.check) {
            std::fprintf(stderr, "kest-motiond: %s\n", error.c_str());
        } else {
            kest_service::Log log(stderr);
            log.Error("configuration refused", {{"error", error}});
        }
        return kExitConfig;
    }
    if (arguments.check) {
        std::printf("%s: %zu camera(s), %zu region(s), %zu webhook(s), %zu command(s)%s%s\n",
                    arguments.config.c_str(), cameras.size(), RegionCount(cameras),
                    config.webhooks.size(), config.commands.size(),
                    config.mqtt.enabled ? ", MQTT" : "",
                    config.web.enabled ? (", web page on " + config.web.listen).c_str() : "");
        return kExitOk;
    }
    return Serve(arguments, std::move(config), std::move(cameras));
}

} // namespace
} // namespace kest_motiond

int main(int argc, char** argv)
{
    try {
        return kest_motiond::Main(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "kest-motiond: out of memory\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kest-motiond: %s\n", e.what());
    }
    return kest_motiond::kExitFailure;
}
