/*
 * Serves the page and the JSON API over cpp-httplib and streams live updates to open pages. Start
 * checks the options, binds the port and starts two threads: one runs the HTTP server, the other
 * polls the cameras and hands changes to the hub. A request passes Guard first, which checks host
 * name, caller, origin and CSRF token; then a route's handler looks up the camera or region, asks
 * it, and writes the answer as JSON, a picture or a file. Handlers run on pool threads at the same
 * time as the publisher, sharing the camera list behind a mutex, the access state and the hub.
 * Stop ends the hub before the server, because open streams wait in it.
 */
#include "web_server.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <httplib.h>

#include "block_heat.h"
#include "page_files.h"
#include "update_hub.h"
#include "web_access.h"
#include "web_json.h"

namespace kest_web {

// Splits at the last colon, so the colons inside an IPv6 address stay with the host: "[::1]:8080"
// gives "::1" and 8080. The results are written only on success. Port 0 is accepted and lets the
// system choose one.
bool ParseListenAddress(const std::string& text, std::string& address, uint16_t& port,
                        std::string& error)
{
    const size_t colon = text.rfind(':');
    const bool portAlone = colon == std::string::npos && !text.empty() &&
                           text.find_first_not_of("0123456789") == std::string::npos;
    // Refuses empty text, a host without a port, and ":8080". The last matters below: host is
    // never empty when its first character is read.
    if ((colon == std::string::npos && !portAlone) || colon == 0) {
        error = "'" + text + "': expected [ADDRESS:]PORT, such as 8080 or 127.0.0.1:8080";
        return false;
    }
    // A port alone is on the loopback address: nothing beyond this machine
    // reaches the page unless an address says so.
    std::string host = portAlone ? std::string("127.0.0.1") : text.substr(0, colon);
    const std::string digits = portAlone ? text : text.substr(colon + 1);
    if (host.front() == '[') {
        // The shortest bracketed address has one character inside, so "[]" is refused.
        if (host.size() < 3 || host.back() != ']') {
            error = "'" + text + "': expected [IPv6]:PORT, such as [::1]:8080";
            return false;
        }
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        error = "'" + text + "': an IPv6 address goes in brackets, such as [::1]:8080";
        return false;
    }
    // At most five digits are let through to strtoul, so the number cannot overflow before it is
    // compared with 65535.
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos ||
        std::strtoul(digits.c_str(), nullptr, 10) > 65535) {
        error = "'" + text + "': the port must be a number from 0 to 65535";
        return false;
    }
    address = host;
    port = uint16_t(std::strtoul(digits.c_str(), nullptr, 10));
    return true;
}

// Decides whether the server may run without a secret, and which Host names it answers to then.
// Names are compared as text and not resolved: apart from "localhost" and "::1", only a dotted
// address beginning with 127 counts.
bool IsLoopbackAddress(const std::string& address)
{
    if (address == "localhost" || address == "::1")
        return true;
    unsigned a, b, c, d;
    char tail;
    return std::sscanf(address.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a == 127 &&
           b < 256 && c < 256 && d < 256;
}

namespace {

using httplib::Request;
using httplib::Response;

// The groups are numbered for the handlers: matches[1] is the camera's name and, in region paths,
// matches[2] the region's id. A tail with a group of its own comes after these, as the event id
// does, so a new group must not be put in front.
const char* const kCameraPath = "/api/cameras/([A-Za-z0-9_-]{1,64})";
const char* const kRegionPath = "/api/cameras/([A-Za-z0-9_-]{1,64})/regions/(-?[0-9]{1,10})";
const char* const kSessionCookie = "kest_session";
const char* const kCsrfHeader = "X-Kest-CSRF";
const auto kPublishPeriod = std::chrono::milliseconds(100);
// How long a stream stays silent before a keep-alive line is sent.
const auto kStreamKeepAlive = std::chrono::seconds(15);
// The number of events listed when the request names no limit.
const size_t kEventsListed = 50;

std::string Pattern(const char* base, const char* tail)
{
    return std::string(base) + tail;
}

// Replaces bytes that are not valid UTF-8 instead of throwing, which is what dump does by default.
// A name or a system message in another encoding thus still gives an answer.
void SendJson(Response& res, int status, const Json& body)
{
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

// The error form of the whole API: an object with the key "error". It also fills the body, which
// keeps the error handler set in Guards from writing its own text over it.
void SendError(Response& res, int status, const std::string& message)
{
    SendJson(res, status, Json{{"error", message}});
}

int StatusOf(Outcome::Code code)
{
    // Has no default case, so a compiler that checks switches over enums can point here when a
    // code is added. kFailed leaves the switch and gets the 500 below.
    switch (code) {
    case Outcome::Code::kOk:
        return 200;
    case Outcome::Code::kInvalid:
        return 400;
    case Outcome::Code::kNotFound:
        return 404;
    case Outcome::Code::kConflict:
        return 409;
    case Outcome::Code::kUnavailable:
        return 503;
    case Outcome::Code::kFailed:
        break;
    }
    return 500;
}

// The words of the statuses the server answers with by itself.
std::string StatusText(int status)
{
    switch (status) {
    case 400:
        return "bad request";
    case 404:
        return "not found";
    case 405:
        return "method not allowed";
    case 413:
        return "the request is too large";
    case 414:
        return "the address is too long";
    case 416:
        return "range not satisfiable";
    default:
        return "status " + std::to_string(status);
    }
}

// The route admits up to ten digits, more than an int32_t holds: 9999999999 fits a long long but
// is refused by the range test. The id is written only on success.
bool ParseRegionId(const std::string& text, int32_t& id)
{
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX)
        return false;
    id = int32_t(value);
    return true;
}

// Accepts plain digits only, without sign or blanks. Nine digits at most keep the value below
// 2^32, so callers may narrow it to 32 bits. When a number is above the limit, value has already
// been overwritten, so it must not be used after a false.
bool ParseCount(const std::string& text, uint64_t limit, uint64_t& value)
{
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return value <= limit;
}

// The host part of a Host header or an origin's authority: "[::1]:8080"
// gives "::1", "localhost:8080" gives "localhost".
std::string HostName(const std::string& authority)
{
    // In the bracketed form the address ends at the bracket, since its colons do not separate a
    // port. Without a closing bracket the name is empty, which is no loopback name.
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        return close == std::string::npos ? std::string() : authority.substr(1, close - 1);
    }
    return authority.substr(0, authority.find(':'));
}

// Walks the pairs of a header such as "a=1; kest_session=x", where a blank follows each semicolon.
// The first match is returned, and an empty string when there is none.
std::string CookieValue(const Request& req, const std::string& name)
{
    const std::string cookies = req.get_header_value("Cookie");
    size_t at = 0;
    while (at < cookies.size()) {
        size_t end = cookies.find(';', at);
        if (end == std::string::npos)
            end = cookies.size();
        std::string pair = cookies.substr(at, end - at);
        const size_t first = pair.find_first_not_of(' ');
        pair = first == std::string::npos ? std::string() : pair.substr(first);
        // Comparing with the equals sign included keeps a longer name that merely begins the same
        // way from matching.
        if (pair.compare(0, name.size() + 1, name + "=") == 0)
            return pair.substr(name.size() + 1);
        at = end + 1;
    }
    return std::string();
}

// The scheme must be written as "Bearer " with its blank; any other header value yields an empty
// token, which then goes to the check of the secret like a sent one.
std::string BearerToken(const Request& req)
{
    const std::string value = req.get_header_value("Authorization");
    const std::string scheme = "Bearer ";
    return value.compare(0, scheme.size(), scheme) == 0 ? value.substr(scheme.size())
                                                        : std::string();
}

// A file a camera made, streamed as it is read; the descriptor closes when
// the answer ends.
bool ServeFile(const MediaFile& file, Response& res)
{
    // O_CLOEXEC keeps the descriptor out of programs this process starts while an answer is being
    // sent.
    const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info;
    // Type and size are taken from the open descriptor and not from the path, so they belong to
    // the file that is read even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return false;
    }
    // Shared by the two callbacks, which outlive this function. From here on the second one closes
    // the descriptor, when cpp-httplib has finished with the answer.
    auto descriptor = std::make_shared<int>(fd);
    res.set_content_provider(
        size_t(info.st_size),
        file.contentType.empty() ? "application/octet-stream" : file.contentType,
        [descriptor](size_t offset, size_t length, httplib::DataSink& sink) {
            // Sends at most 64 KiB per call; cpp-httplib calls again with the next offset until
            // the announced length is sent.
            char buffer[64 * 1024];
            const ssize_t got =
                ::pread(*descriptor, buffer, std::min(length, sizeof buffer), off_t(offset));
            // Reading by offset needs no file position, so a request for a range works the same
            // way. If the file has become shorter than announced, got is 0 and false breaks off
            // the answer.
            return got > 0 && sink.write(buffer, size_t(got));
        },
        [descriptor](bool) { ::close(*descriptor); });
    return true;
}

// Whom a request comes from.
enum class Caller {
    kAnyone,  // no secret is set: the loopback interface only
    kSession, // a browser that signed in
    kBearer,  // a script that sent the secret
    kNobody,  // a secret is set and the request has none
    kWrong,   // a secret was sent and is wrong
};

} // namespace

// Holds all that runs behind the WebServer interface, so that users of the header need not see
// cpp-httplib. Both threads and the route callbacks keep a pointer to this object, which therefore
// must not move and must outlive them.
class WebServer::Impl {
public:
    // The secret's hash is read from the options member, not from the parameter, which has been
    // moved from by then. This works because options is declared before access: members are
    // initialised in the order of declaration.
    Impl(ServerOptions serverOptions, std::vector<std::shared_ptr<Camera>> list)
        : options(std::move(serverOptions)), access(options.secretHash), cameras(std::move(list))
    {
    }

    // The threads must be joined before the members go: destroying a std::thread that is still
    // joinable ends the program.
    ~Impl() { Stop(); }

    bool Start(std::string& error);
    void Stop();

    // The cameras as they are now: a host whose cameras come and go (a
    // service's reload) sets them anew while the server runs.
    std::vector<std::shared_ptr<Camera>> Cameras() const
    {
        // Returns a copy, so the lock is held only while pointers are copied and never while a
        // camera works. The shared pointers keep a camera alive for a request that is using it,
        // even if SetCameras drops it meanwhile.
        std::lock_guard<std::mutex> lock(camerasMutex);
        return cameras;
    }
    void SetCameras(std::vector<std::shared_ptr<Camera>> list)
    {
        std::lock_guard<std::mutex> lock(camerasMutex);
        cameras = std::move(list);
    }

    ServerOptions options;
    Access access;
    httplib::Server server;
    UpdateHub hub;
    std::thread listener;
    std::thread publisher;
    // Written by Start once the port is bound and read by Port from any thread; 0 until then.
    std::atomic<int> port{0};
    // Set in Start before the threads exist and only read after that, so Guard needs no lock for
    // it.
    bool loopback = true;
    bool started = false;
    // Makes a second caller of Stop wait until the first has joined the threads; it then finds
    // started false and returns.
    std::mutex stopMutex;

private:
    mutable std::mutex camerasMutex;
    // After construction, reached only through Cameras and SetCameras, which take the mutex.
    std::vector<std::shared_ptr<Camera>> cameras;

    void Routes();
    void Guards();
    httplib::Server::HandlerResponse Guard(const Request& req, Response& res);
    Caller Identify(const Request& req, std::string& csrf);
    bool HostAllowed(const Request& req) const;
    bool SameOrigin(const Request& req) const;
    std::shared_ptr<Camera> FindCamera(const std::string& name) const;
    bool FindRegion(const Request& req, Response& res, std::shared_ptr<Camera>& camera,
                    RegionView& region) const;

    void Session(const Request& req, Response& res);
    void SignIn(const Request& req, Response& res);
    void SignOut(const Request& req, Response& res);
    void CameraList(Response& res) const;
    void CameraDetail(const Request& req, Response& res) const;
    void State(const Request& req, Response& res) const;
    void Picture(const Request& req, Response& res) const;
    void RegionList(const Request& req, Response& res) const;
    void RegionDetail(const Request& req, Response& res) const;
    void Blocks(const Request& req, Response& res) const;
    void Heat(const Request& req, Response& res) const;
    void ExportMap(const Request& req, Response& res) const;
    void Apply(const Request& req, Response& res) const;
    void Save(const Request& req, Response& res) const;
    void Calibrate(const Request& req, Response& res) const;
    void EventList(const Request& req, Response& res) const;
    void EventFile(const Request& req, Response& res, MediaKind kind) const;
    void Updates(Response& res);
    void Page(const Request& req, Response& res) const;
    void Publish();
};

// Goes from checks to binding to threads, so that a false return leaves no thread running and the
// reason in error. Binding happens here and not on the listener thread, so that a port in use is
// reported to the caller.
bool WebServer::Impl::Start(std::string& error)
{
    loopback = IsLoopbackAddress(options.address);
    if (!options.secretHash.empty() && !WellFormedSecretHash(options.secretHash)) {
        error = "the secret's hash is not an argon2id hash (make one with --hash-password)";
        return false;
    }
    if (!loopback && options.secretHash.empty()) {
        error = "listening on " + options.address +
                " needs a password or token: give its hash (only a loopback address, such as "
                "127.0.0.1, serves without one)";
        return false;
    }
    // An open stream occupies a pool thread for as long as it lasts. With 16 streams allowed the
    // pool has at least 24 threads, so eight remain for ordinary requests even when all streams
    // are taken.
    const uint32_t threads = std::max(options.threads, options.streamsMax + 8);
    // The server takes ownership of the pool made here and deletes it when listening ends.
    server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // A larger body is answered with 413, whose words come from StatusText.
    server.set_payload_max_length(size_t(options.bodyBytesMax));
    server.set_read_timeout(5, 0);
    server.set_write_timeout(5, 0);
    // One request a connection: cpp-httplib waits for a kept-alive
    // connection's next request by polling it every few milliseconds, which
    // costs more than a new connection on the loopback does.
    server.set_keep_alive_timeout(2);
    server.set_keep_alive_max_count(1);
    server.set_tcp_nodelay(true);
    // Both must be done before the listener starts, because the handlers are read by the pool
    // threads without a lock.
    Guards();
    Routes();
    int bound = options.port;
    // With port 0 the system picks a free one and the call returns it; a failure gives a negative
    // number, as the other branch sets by hand.
    if (options.port == 0)
        bound = server.bind_to_any_port(options.address);
    else if (!server.bind_to_port(options.address, options.port))
        bound = -1;
    if (bound <= 0) {
        error = "cannot listen on " + options.address + ":" + std::to_string(options.port) +
                (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string());
        return false;
    }
    // Stored before the threads start, so Port and Url give the real port as soon as Start
    // returns, also when port 0 was asked for.
    port = bound;
    started = true;
    listener = std::thread([this] { server.listen_after_bind(); });
    publisher = std::thread([this] { Publish(); });
    return true;
}

// May be called more than once, and does nothing before a successful Start. It returns only after
// both threads have ended.
void WebServer::Impl::Stop()
{
    std::lock_guard<std::mutex> lock(stopMutex);
    if (!started)
        return;
    started = false;
    // Must come first: it wakes the streams waiting in hub.Next and ends the publisher's loop. A
    // stream still waiting would keep its pool thread, and with it the listener's join, until its
    // keep-alive time is over.
    hub.Stop();
    server.stop();
    if (listener.joinable())
        listener.join();
    if (publisher.joinable())
        publisher.join();
}

// Sets what applies to all answers: the default headers, the check before routing, and the two
// handlers that give errors a body.
void WebServer::Impl::Guards()
{
    // The policy allows scripts, styles and connections of this origin only, and images from blobs
    // besides. Inline scripts and styles do not run under it, so page code belongs in the served
    // files. Page replaces the no-store default for its own answers.
    httplib::Headers headers = {
        {"Content-Security-Policy",
         "default-src 'self'; img-src 'self' blob:; object-src 'none'; base-uri 'none'; "
         "frame-ancestors 'none'; form-action 'self'"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Cross-Origin-Resource-Policy", "same-origin"},
        {"Cache-Control", "no-store"},
    };
    server.set_default_headers(headers);
    server.set_pre_routing_handler(
        [this](const Request& req, Response& res) { return Guard(req, res); });
    server.set_error_handler([](const Request& req, Response& res) {
        // A body means that a handler or Guard has already said what is wrong. What is left are
        // answers cpp-httplib gives by itself, such as a 404 for a path without a route, or those
        // where a handler set only the status.
        if (!res.body.empty())
            return;
        const std::string reason = StatusText(res.status);
        // Clients of the API get JSON for errors of every kind; a person who opens a wrong address
        // gets plain text.
        if (req.path.compare(0, 5, "/api/") == 0)
            SendError(res, res.status, reason);
        else
            res.set_content(std::to_string(res.status) + " " + reason + "\n", "text/plain");
    });
    server.set_exception_handler([](const Request&, Response& res, std::exception_ptr caught) {
        std::string what = "internal error";
        // The exception can only be read by throwing it again. One that does not derive from
        // std::exception keeps the general text.
        try {
            std::rethrow_exception(caught);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        SendError(res, 500, what);
    });
}

// With a Host of "localhost:8080" the name is "localhost" and the request passes;
// "camera.example:8080" is refused. A request without the header gives an empty name and is
// refused as well.
bool WebServer::Impl::HostAllowed(const Request& req) const
{
    if (!loopback)
        return true; // every request needs the secret there
    // A page elsewhere whose name was made to point at 127.0.0.1 (DNS
    // rebinding) sends its own name: only a loopback name reaches the API.
    return IsLoopbackAddress(HostName(req.get_header_value("Host")));
}

bool WebServer::Impl::SameOrigin(const Request& req) const
{
    if (!req.has_header("Origin"))
        return true; // not sent by a browser for a page of another origin
    return req.get_header_value("Origin") == "http://" + req.get_header_value("Host");
}

// Also fills csrf with the token that a change by this caller must carry. It is filled for an open
// server and for a valid session; a caller with the bearer secret has none and needs none.
Caller WebServer::Impl::Identify(const Request& req, std::string& csrf)
{
    if (!access.Required()) {
        csrf = access.OpenCsrf();
        return Caller::kAnyone;
    }
    // A sent Authorization header decides alone: a wrong token is not made good by a valid session
    // cookie in the same request.
    if (req.has_header("Authorization"))
        return access.CheckSecret(BearerToken(req)) ? Caller::kBearer : Caller::kWrong;
    return access.SessionCsrf(CookieValue(req, kSessionCookie), csrf) ? Caller::kSession
                                                                      : Caller::kNobody;
}

// Runs before routing for each request. Handled means that the answer is already in res and no
// route is tried; Unhandled passes the request on. The order matters: the host name is judged
// before anything else, and the caller must be known before the CSRF check can tell which token to
// expect.
httplib::Server::HandlerResponse WebServer::Impl::Guard(const Request& req, Response& res)
{
    using Answer = httplib::Server::HandlerResponse;
    if (!HostAllowed(req)) {
        SendError(res, 403, "this server answers to a loopback name only (127.0.0.1, localhost)");
        return Answer::Handled;
    }
    const bool api = req.path.compare(0, 5, "/api/") == 0;
    // These two must be reachable without a secret, since a page asks the first whether to sign in
    // and uses the second to do it.
    const bool open = req.path == "/api/session" || req.path == "/api/login";
    // Stays empty for a caller without a token of its own. The check below refuses an empty one
    // outright, because a missing header would otherwise compare equal to it.
    std::string csrf;
    // The page's own files are served to anyone, or the sign-in form could not load. They count as
    // kAnyone but leave csrf empty, so a POST outside the API is still refused.
    const Caller caller = api ? Identify(req, csrf) : Caller::kAnyone;
    if (api && !open && (caller == Caller::kNobody || caller == Caller::kWrong)) {
        res.set_header("WWW-Authenticate", "Bearer");
        SendError(res, 401,
                  caller == Caller::kWrong ? "wrong token" : "sign in first (or send a token)");
        return Answer::Handled;
    }
    // The checks for changes apply to POST alone, so a route that changes something must be
    // registered as POST and not as GET.
    if (req.method != "POST")
        return Answer::Unhandled;
    // Covers signing in as well, which is exempt from the CSRF token because there is no session
    // to take one from.
    if (!SameOrigin(req)) {
        SendError(res, 403, "a change from a page of another origin is refused");
        return Answer::Handled;
    }
    // A script that sends the secret carries nothing a browser would send
    // by itself; every browser change carries the token only a page of this
    // origin can read.
    if (req.path != "/api/login" && caller != Caller::kBearer &&
        (csrf.empty() || !SameToken(req.get_header_value(kCsrfHeader), csrf))) {
        SendError(res, 403,
                  std::string("a change needs the CSRF token of GET /api/session in the ") +
                      kCsrfHeader + " header");
        return Answer::Handled;
    }
    return Answer::Unhandled;
}

// Searches a copy of the list, so Name is called without holding the mutex. Returns null when no
// camera has the name, which each caller answers with 404.
std::shared_ptr<Camera> WebServer::Impl::FindCamera(const std::string& name) const
{
    for (const auto& camera : Cameras()) {
        if (camera->Name() == name)
            return camera;
    }
    return nullptr;
}

// Finds the camera and region named in a path built on kRegionPath. On false the 404 is already
// written and the caller only has to return. The region is a copy from this moment and does not
// follow later changes.
bool WebServer::Impl::FindRegion(const Request& req, Response& res, std::shared_ptr<Camera>& camera,
                                 RegionView& region) const
{
    camera = FindCamera(req.matches[1]);
    if (!camera) {
        SendError(res, 404, "no camera '" + std::string(req.matches[1]) + "'");
        return false;
    }
    int32_t id = 0;
    if (!ParseRegionId(req.matches[2], id)) {
        SendError(res, 404, "no region " + std::string(req.matches[2]));
        return false;
    }
    // The views are temporaries of this call, so the one found can be moved out with its map
    // instead of copied.
    for (RegionView& candidate : camera->Regions()) {
        if (candidate.id == id) {
            region = std::move(candidate);
            return true;
        }
    }
    SendError(res, 404, "no region " + std::to_string(id) + " in camera '" + camera->Name() + "'");
    return false;
}

// Patterns are matched against the whole path, so the camera's own pattern does not catch
// "/regions" below it. The helper get takes const member functions, which fits handlers that only
// read; post takes any callable.
void WebServer::Impl::Routes()
{
    auto get = [this](const std::string& pattern,
                      void (Impl::*handler)(const Request&, Response&) const) {
        server.Get(pattern, [this, handler](const Request& req, Response& res) {
            (this->*handler)(req, res);
        });
    };
    auto post = [this](const std::string& pattern,
                       std::function<void(const Request&, Response&)> handler) {
        server.Post(pattern, handler);
        // Tells someone who opens a POST address in a browser what is wrong, where the answer
        // would otherwise be a plain 404.
        server.Get(pattern, [](const Request&, Response& res) {
            res.set_header("Allow", "POST");
            SendError(res, 405, "use POST");
        });
    };
    server.Get("/api/session", [this](const Request& req, Response& res) { Session(req, res); });
    post("/api/login", [this](const Request& req, Response& res) { SignIn(req, res); });
    post("/api/logout", [this](const Request& req, Response& res) { SignOut(req, res); });
    server.Get("/api/options",
               [](const Request&, Response& res) { SendJson(res, 200, OptionsJson()); });
    server.Get("/api/cameras", [this](const Request&, Response& res) { CameraList(res); });
    server.Get("/api/updates", [this](const Request&, Response& res) { Updates(res); });
    get(kCameraPath, &Impl::CameraDetail);
    get(Pattern(kCameraPath, "/state"), &Impl::State);
    get(Pattern(kCameraPath, "/picture\\.jpg"), &Impl::Picture);
    get(Pattern(kCameraPath, "/regions"), &Impl::RegionList);
    get(kRegionPath, &Impl::RegionDetail);
    get(Pattern(kRegionPath, "/blocks"), &Impl::Blocks);
    get(Pattern(kRegionPath, "/heat"), &Impl::Heat);
    get(Pattern(kRegionPath, "/map"), &Impl::ExportMap);
    post(Pattern(kRegionPath, "/apply"),
         [this](const Request& req, Response& res) { Apply(req, res); });
    post(Pattern(kRegionPath, "/save"),
         [this](const Request& req, Response& res) { Save(req, res); });
    post(Pattern(kRegionPath, "/calibrate"),
         [this](const Request& req, Response& res) { Calibrate(req, res); });
    get(Pattern(kCameraPath, "/events"), &Impl::EventList);
    // Registered without the helper because EventFile takes a third argument, the kind of file.
    server.Get(
        Pattern(kCameraPath, "/events/([0-9]{1,9})/snapshot"),
        [this](const Request& req, Response& res) { EventFile(req, res, MediaKind::kSnapshot); });
    server.Get(
        Pattern(kCameraPath, "/events/([0-9]{1,9})/clip"),
        [this](const Request& req, Response& res) { EventFile(req, res, MediaKind::kClip); });
    // Names each page file in the pattern; the empty alternative is "/" itself. A new page file
    // has to be added here as well as to the files FindPageFile knows.
    server.Get("/(|index\\.html|app\\.js|style\\.css|icon\\.svg)",
               [this](const Request& req, Response& res) { Page(req, res); });
}

// Tells a page whether it has to sign in and hands it the CSRF token it must send with changes. A
// caller with no valid session gets signed_in false and no token, but still status 200.
void WebServer::Impl::Session(const Request& req, Response& res)
{
    std::string csrf;
    const Caller caller = Identify(req, csrf);
    Json body = {{"auth_required", access.Required()},
                 {"signed_in", caller == Caller::kAnyone || caller == Caller::kSession ||
                                   caller == Caller::kBearer}};
    if (!csrf.empty())
        body["csrf_token"] = csrf;
    SendJson(res, 200, body);
}

// Trades the password for a session. The content type has to begin with application/json, so one
// with a charset after it passes too. Callers without a browser can skip this and send the secret
// as a bearer token.
void WebServer::Impl::SignIn(const Request& req, Response& res)
{
    if (!access.Required()) {
        SendError(res, 409, "this server needs no password");
        return;
    }
    // A form of another site cannot send JSON without asking first, which
    // this server never allows.
    if (req.get_header_value("Content-Type").find("application/json") != 0) {
        SendError(res, 415, "send {\"password\": ...} as application/json");
        return;
    }
    // Asked before the password is looked at, so while sign-ins are blocked even the right one is
    // answered with 429.
    int64_t retryAfter = 0;
    if (access.SignInBlocked(retryAfter)) {
        res.set_header("Retry-After", std::to_string(retryAfter));
        SendError(res, 429,
                  "too many failed sign-ins; try again in " + std::to_string(retryAfter) + " s");
        return;
    }
    // With the last argument false, parse reports bad input as a discarded value instead of
    // throwing. Such a value is no object, so it falls under the same 400.
    const Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("password") || !body.at("password").is_string()) {
        SendError(res, 400, "send {\"password\": ...}");
        return;
    }
    if (!access.CheckSecret(body.at("password").get<std::string>())) {
        // Only a wrong password counts as a failure; a malformed request has returned before this.
        access.NoteSignInFailure();
        SendError(res, 401, "wrong password");
        return;
    }
    std::string csrf;
    const std::string id = access.OpenSession(csrf);
    // HttpOnly keeps the session id from the page's scripts, and SameSite=Strict keeps browsers
    // from sending it with requests that start on other sites. The CSRF token travels in the body
    // instead, since the page's scripts have to read it.
    res.set_header("Set-Cookie",
                   std::string(kSessionCookie) + "=" + id + "; Path=/; HttpOnly; SameSite=Strict");
    SendJson(res, 200, Json{{"auth_required", true}, {"signed_in", true}, {"csrf_token", csrf}});
}

void WebServer::Impl::SignOut(const Request& req, Response& res)
{
    access.CloseSession(CookieValue(req, kSessionCookie));
    // A browser removes the cookie only when name and path are those it was set with, so this line
    // and the one in SignIn must change together.
    res.set_header("Set-Cookie",
                   std::string(kSessionCookie) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
    SendJson(res, 200, Json{{"signed_in", false}});
}

void WebServer::Impl::CameraList(Response& res) const
{
    Json list = Json::array();
    for (const auto& camera : Cameras()) {
        Json entry = CameraJson(camera->Name(), camera->Info());
        // Gives the number of regions only. CameraDetail uses the same key for the regions
        // themselves, so a client has to know which of the two it asked.
        entry["regions"] = camera->Regions().size();
        list.push_back(entry);
    }
    SendJson(res, 200, Json{{"cameras", list}});
}

void WebServer::Impl::CameraDetail(const Request& req, Response& res) const
{
    const auto camera = FindCamera(req.matches[1]);
    if (!camera) {
        SendError(res, 404, "no camera '" + std::string(req.matches[1]) + "'");
        return;
    }
    // The info is read before the regions. If a change falls between, the answer has new regions
    // under an old layout number, and the page reads them once more; the other way round it would
    // keep old regions under the new number.
    Json body = CameraJson(camera->Name(), camera->Info());
    body["regions"] = Json::array();
    for (const RegionView& region : camera->Regions())
        body["regions"].push_back(RegionJson(region));
    SendJson(res, 200, body);
}

// The document of the live stream as a single answer, for clients that poll. It passes no picture
// and does not ask the camera for one, so polling it does not make the camera copy frames.
void WebServer::Impl::State(const Request& req, Response& res) const
{
    const auto camera = FindCamera(req.matches[1]);
    if (!camera) {
        SendError(res, 404, "no camera '" + std::string(req.matches[1]) + "'");
        return;
    }
    SendJson(res, 200, UpdateJson(camera->Name(), camera->Info(), nullptr, camera->Regions()));
}

void WebServer::Impl::Picture(const Request& req, Response& res) const
{
    const auto camera = FindCamera(req.matches[1]);
    if (!camera) {
        SendError(res, 404, "no camera '" + std::string(req.matches[1]) + "'");
        return;
    }
    PictureFrame picture;
    // Asking is what makes a camera begin to copy frames, so the first request may well find none.
    // The 503 with Retry-After tells the client to try again in a second.
    if (!camera->Picture(picture)) {
        res.set_header("Retry-After", "1");
        SendError(res, 503, "no picture yet");
        return;
    }
    // Lets a client match the picture with the report of the same frame: the number corresponds to
    // "frame" in a report and "sequence" in an update.
    res.set_header("X-Kest-Frame", std::to_string(picture.sequence));
    res.set_header("X-Kest-Arrival-Ms",
                   std::to_string(int64_t(MillisecondsOfUnixMicros(picture.arrivalUnixMicros))));
    // A camera that returned true must have set jpeg, as it is dereferenced without a further
    // test.
    res.set_content(*picture.jpeg, "image/jpeg");
}

void WebServer::Impl::RegionList(const Request& req, Response& res) const
{
    const auto camera = FindCamera(req.matches[1]);
    if (!camera) {
        SendError(res, 404, "no camera '" + std::string(req.matches[1]) + "'");
        return;
    }
    Json list = Json::array();
    for (const RegionView& region : camera->Regions())
        list.push_back(RegionJson(region));
    SendJson(res, 200, Json{{"regions", list}});
}

void WebServer::Impl::RegionDetail(const Request& req, Response& res) const
{
    std::shared_ptr<Camera> camera;
    RegionView region;
    if (FindRegion(req, res, camera, region))
        SendJson(res, 200, RegionJson(region));
}

// The last report alone, with the failing blocks as a list of numbers. Before the first evaluation
// the report is null and the status still 200.
void WebServer::Impl::Blocks(const Request& req, Response& res) const
{
    std::shared_ptr<Camera> camera;
    RegionView region;
    if (!FindRegion(req, res, camera, region))
        return;
    Json body = {{"region", region.id}, {"report", ReportJson(region.report)}};
    SendJson(res, 200, body);
}

void WebServer::Impl::Heat(const Request& req, Response& res) const
{
    std::shared_ptr<Camera> camera;
    RegionView region;
    if (!FindRegion(req, res, camera, region))
        return;
    // The window used when the request names none. ParseCount overwrites it with the given number.
    uint64_t window = 60;
    if (req.has_param("window") &&
        (!ParseCount(req.get_param_value("window"), kHeatWindowSecondsMax, window) ||
         window == 0)) {
        // Zero passes ParseCount, which knows only an upper limit, and is therefore tested
        // separately.
        SendError(res, 400,
                  "window: expected seconds from 1 to " + std::to_string(kHeatWindowSecondsMax));
        return;
    }
    HeatMap heat;
    if (!camera->Heat(region.id, uint32_t(window), heat)) {
        SendError(res, 404, "no heat map for region " + std::to_string(region.id));
        return;
    }
    SendJson(res, 200, HeatJson(region.id, heat));
}

void WebServer::Impl::ExportMap(const Request& req, Response& res) const
{
    std::shared_ptr<Camera> camera;
    RegionView region;
    if (!FindRegion(req, res, camera, region))
        return;
    // For region 2 of a camera "front" this is "front-region2.map". The name needs no escaping
    // inside the quotes, because it equals the part of the path that the route limits to letters,
    // digits, '_' and '-'.
    const std::string name = camera->Name() + "-region" + std::to_string(region.id) + ".map";
    res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    res.set_content(kest_tool::MapText(region.map, region.grid), "text/plain; charset=utf-8");
}

// Reads the change against the region and the frame size as they are now, hands it to the camera
// and answers with the region that results. A document refused by the parsers is a 400; a refusal
// by the camera gets the status of its own code.
void WebServer::Impl::Apply(const Request& req, Response& res) const
{
    std::shared_ptr<Camera> camera;
    RegionView region;
    if (!FindRegion(req, res, camera, region))
        return;
    const Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded()) {
        SendError(res, 400, "the body is not JSON");
        return;
    }
    // Asked for at each change, because the frame size can change while the server runs and the
    // map must fit the grid of the current one.
    const CameraInfo info = camera->Info();
    RegionChange change;
    std::string error;
    if (!ParseRegionChange(body, region, info.width, info.height, change, error)) {
        SendError(res, 400, error);
        return;
    }
    const Outcome outcome = camera->Apply(change);
    if (!outcome.Ok()) {
        SendError(res, StatusOf(outcome.code), outcome.message);
        return;
    }
    // Reads the region again instead of echoing the request, so the client sees what the camera
    // now has, the time it was set included.
    for (const RegionView& now : camera->Regions()) {
        if (now.id == region.id) {
            SendJson(res, 200, RegionJson(now));
            return;
        }
    }
    // Reached when the region was removed between the change and this reading.
    SendError(res, 500, "the region is gone after the change");
}

// Passes only the id to the camera, and no body is read. Settings that a page shows but has not
// applied are thus not part of what is saved; they have to be applied first.
void WebServer::Impl::Save(const Request& req, Response& res) const
{
    std::shared_ptr<Camera> camera;
    RegionView region;
    if (!FindRegion(req, res, camera, region))
        return;
    SavedRegion saved;
    const Outcome outcome = camera->Save(region.id, saved);
    if (!outcome.Ok()) {
        SendError(res, StatusOf(outcome.code), outcome.message);
        return;
    }
    SendJson(res, 200,
             Json{{"region", region.id},
                  {"map_file", saved.mapFile},
                  {"spec_file", saved.specFile},
                  {"spec", saved.spec}});
}

void WebServer::Impl::Calibrate(const Request& req, Response& res) const
{
    std::shared_ptr<Camera> camera;
    RegionView region;
    if (!FindRegion(req, res, camera, region))
        return;
    // An empty body asks for the defaults of CalibrateRequest, a window of 60 seconds and a share
    // of 0.2. Text that is not JSON comes out discarded and fails the test for an object.
    const Json body = req.body.empty() ? Json::object() : Json::parse(req.body, nullptr, false);
    CalibrateRequest request;
    if (!body.is_object()) {
        SendError(res, 400, "the body is not a JSON object");
        return;
    }
    if (body.contains("window_s")) {
        const Json& window = body.at("window_s");
        // The type is tested first, since get would throw for a string. Negative numbers and
        // fractions are not unsigned, so -5 and 60.5 are both refused.
        if (!window.is_number_unsigned() || window.get<uint64_t>() == 0 ||
            window.get<uint64_t>() > kHeatWindowSecondsMax) {
            SendError(res, 400,
                      "window_s: expected seconds from 1 to " +
                          std::to_string(kHeatWindowSecondsMax));
            return;
        }
        request.windowSeconds = uint32_t(window.get<uint64_t>());
    }
    if (body.contains("max_failing_share")) {
        const Json& share = body.at("max_failing_share");
        // A share of 1 is left out because no block can fail in more than all evaluations, so it
        // could never mark one. With 0, a single failure is enough.
        if (!share.is_number() || share.get<double>() < 0 || share.get<double>() >= 1) {
            SendError(res, 400, "max_failing_share: expected a share from 0 to below 1");
            return;
        }
        request.maxFailingShare = share.get<double>();
    }
    Proposal proposal;
    // Only proposes: the region stays as it is until the client sends a map to apply.
    const Outcome outcome = camera->Calibrate(region.id, request, proposal);
    if (!outcome.Ok()) {
        SendError(res, StatusOf(outcome.code), outcome.message);
        return;
    }
    SendJson(res, 200, ProposalJson(region.id, proposal));
}

// Lists events in the order the camera gives them, 50 unless the request asks for another number
// from 1 to 1000.
void WebServer::Impl::EventList(const Request& req, Response& res) const
{
    const auto camera = FindCamera(req.matches[1]);
    if (!camera) {
        SendError(res, 404, "no camera '" + std::string(req.matches[1]) + "'");
        return;
    }
    uint64_t limit = kEventsListed;
    if (req.has_param("limit") &&
        (!ParseCount(req.get_param_value("limit"), 1000, limit) || limit == 0)) {
        SendError(res, 400, "limit: expected a count from 1 to 1000");
        return;
    }
    // Ends in a slash because EventJson puts the event's id directly behind it. The addresses made
    // from it must match the two event routes.
    const std::string base = "/api/cameras/" + camera->Name() + "/events/";
    Json list = Json::array();
    for (const EventView& event : camera->Events(size_t(limit)))
        list.push_back(EventJson(event, base));
    SendJson(res, 200, Json{{"events", list}});
}

// The request supplies only an event id; the path of the file comes from the camera. The
// conditions are tested from left to right, so the file is opened only when camera, id and event
// are all found, and any failure gives the same 404.
void WebServer::Impl::EventFile(const Request& req, Response& res, MediaKind kind) const
{
    const auto camera = FindCamera(req.matches[1]);
    uint64_t id = 0;
    MediaFile file;
    if (!camera || !ParseCount(req.matches[2], UINT64_MAX, id) ||
        !camera->EventMedia(id, kind, file) || !ServeFile(file, res)) {
        SendError(res, 404,
                  std::string("no ") + (kind == MediaKind::kSnapshot ? "snapshot" : "clip") +
                      " for that event");
        return;
    }
    res.status = 200;
}

// Opens a stream of server-sent events, which occupies this request's pool thread until the client
// leaves or the server stops. Each stream has its own cursor into the hub, so a slow client does
// not hold up the others.
void WebServer::Impl::Updates(Response& res)
{
    std::vector<std::string> latest;
    uint64_t cursor = 0;
    // A successful Join takes one of the streamsMax places and must be matched by one Leave, which
    // the release callback at the end makes. When the places are all taken, the client is told to
    // come back in 5 seconds.
    if (!hub.Join(options.streamsMax, latest, cursor)) {
        res.set_header("Retry-After", "5");
        SendError(res, 503, "too many live streams open");
        return;
    }
    struct Stream {
        std::string first;
        uint64_t cursor;
    };
    // Lives on the heap because the callback runs long after this function has returned, and is
    // copied on the way into the server.
    auto stream = std::make_shared<Stream>();
    // Makes the browser wait 2000 ms before it reconnects after a break. The latest messages
    // follow at once, so a new page need not wait for the next change to show something.
    stream->first = "retry: 2000\n\n";
    for (const std::string& message : latest)
        stream->first += message;
    stream->cursor = cursor;
    // Asks a reverse proxy that knows this header not to collect the stream into larger pieces,
    // which would delay the updates.
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, stream](size_t, httplib::DataSink& sink) {
            // Only the first call finds text here. The swap leaves it empty, so later calls go on
            // to wait for the hub.
            if (!stream->first.empty()) {
                std::string first;
                first.swap(stream->first);
                return sink.write(first.data(), first.size());
            }
            std::string message;
            switch (hub.Next(stream->cursor, message, kStreamKeepAlive)) {
            case UpdateHub::Wait::kStopped:
                // Ends the chunked body in the regular way when the server stops, and returning
                // true keeps this from counting as an error.
                sink.done();
                return true;
            case UpdateHub::Wait::kTimeout:
                // A line that starts with a colon is a comment in this format and browsers ignore
                // it. Writing it also shows when a client has gone during a quiet time, which
                // frees its thread and place.
                message = ": still here\n\n";
                break;
            case UpdateHub::Wait::kMessage:
                break;
            }
            // False ends the stream, after which the release callback gives its place back to the
            // hub.
            return sink.is_writable() && sink.write(message.data(), message.size());
        },
        [this](bool) { hub.Leave(); });
}

// Serves files built into the program, found by the request's path. For an unknown path only the
// status is set, and the error handler writes the text.
void WebServer::Impl::Page(const Request& req, Response& res) const
{
    const PageFile* file = FindPageFile(req.path);
    if (!file) {
        res.status = 404;
        return;
    }
    // The headers are a multimap, and set_header adds to what is there, so the default no-store
    // has to go first. With no-cache a browser may keep the file but must ask again before using
    // it.
    res.headers.erase("Cache-Control");
    res.set_header("Cache-Control", "no-cache");
    res.set_content(reinterpret_cast<const char*>(file->data), file->size, file->contentType);
}

// While a stream is open: every camera's update, when anything in it changed
// (a new picture, an evaluation, a state, an event, the regions), at most
// every kPublishPeriod.
void WebServer::Impl::Publish()
{
    // The signature last published for each camera's name. Only this thread uses it, so it has no
    // lock.
    std::map<std::string, std::string> sent;
    while (!hub.Stopped()) {
        // Without an open stream no camera is asked for a picture, which would make it copy frames
        // for nobody. The wait ends after half a second at the latest, so that the loop condition
        // is looked at again.
        if (!hub.WaitForStream(std::chrono::milliseconds(500)))
            continue;
        for (const auto& camera : Cameras()) {
            PictureFrame picture;
            const bool hasPicture = camera->Picture(picture);
            const CameraInfo info = camera->Info();
            // The reduced views are enough here, since UpdateJson and the signature use only state
            // and report.
            const std::vector<RegionView> regions = camera->RegionStates();
            // One is added to the sequence so that a picture of frame 0 differs from no picture.
            // Frame 41 with layout 3, last event 7 and one region in motion, evaluated at tick
            // 9000, gives "42/3/7/1:9000".
            std::string signature = std::to_string(hasPicture ? picture.sequence + 1 : 0) + "/" +
                                    std::to_string(info.layout) + "/" +
                                    std::to_string(info.lastEventId);
            for (const RegionView& region : regions)
                signature += "/" + std::to_string(region.motion) + ":" +
                             std::to_string(region.report.present ? region.report.blocks.time : 0);
            // A camera seen for the first time gets an empty string, which no signature equals, so
            // its first update is always published.
            std::string& last = sent[camera->Name()];
            if (signature == last)
                continue;
            last = signature;
            const Json update =
                UpdateJson(camera->Name(), info, hasPicture ? &picture : nullptr, regions);
            // A blank line ends an event, so the data must fit on one line. It does, because dump
            // writes without line breaks here and escapes those inside strings.
            hub.Publish(camera->Name(),
                        "event: camera\ndata: " +
                            update.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n\n");
        }
        // The pause follows the work of a whole round, so the time between two updates of a camera
        // is at least this period, and longer when cameras are slow to answer.
        std::this_thread::sleep_for(kPublishPeriod);
    }
}

WebServer::WebServer(ServerOptions options, std::vector<std::shared_ptr<Camera>> cameras)
    : impl(new Impl(std::move(options), std::move(cameras)))
{
}

// Defaulted here and not in the header, because destroying the implementation needs its full
// definition. Its destructor calls Stop, so a server that goes out of scope ends its threads.
WebServer::~WebServer() = default;

bool WebServer::Start(std::string& error)
{
    return impl->Start(error);
}

void WebServer::Stop()
{
    impl->Stop();
}

// Can be called while the server runs. Requests and publishing rounds that have already taken
// their copy of the list finish with the old cameras; later ones see the new list.
void WebServer::SetCameras(std::vector<std::shared_ptr<Camera>> cameras)
{
    impl->SetCameras(std::move(cameras));
}

// The bound port, which differs from the option when that was 0. Before a successful Start it is
// 0.
uint16_t WebServer::Port() const
{
    return uint16_t(impl->port.load());
}

std::string WebServer::Url() const
{
    const std::string& address = impl->options.address;
    const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    return "http://" + host + ":" + std::to_string(Port()) + "/";
}

} // namespace kest_web
