// The web page and its API over HTTP (cpp-httplib): the page itself, shipped
// inside the binary; JSON under /api/ for cameras, regions, state, events,
// the block report, the heat map and the changes (apply, save, calibrate);
// live updates as server-sent events; the latest picture as JPEG. See
// docs/http.md.
//
// Safe by default: it listens on the loopback interface unless told
// otherwise, and refuses any other address without a secret; every change is
// a POST that must carry the CSRF token; no path from a client reaches the
// file system (a camera's own files are served by event id); every answer
// carries a Content-Security-Policy of the server's own origin.
#ifndef KEST_WEB_SERVER_H
#define KEST_WEB_SERVER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "web_camera.h"

namespace kest_web {

struct ServerOptions {
    std::string address = "127.0.0.1";
    uint16_t port = 0; // 0: a free port, chosen when the server starts
    // The argon2id hash of the secret (HashSecret); empty for none, which
    // only a loopback address allows.
    std::string secretHash;
    // Live-update streams at once; each holds a thread while it lasts.
    uint32_t streamsMax = 8;
    uint32_t threads = 32;
    // The largest request body (a region's map for a large grid).
    uint64_t bodyBytesMax = 16u << 20;
};

// "127.0.0.1:8080", "localhost:8080", "[::1]:8080", "0.0.0.0:8080", or a
// port alone ("8080"), on 127.0.0.1. False, with error, for anything else
// or a port above 65535.
bool ParseListenAddress(const std::string& text, std::string& address, uint16_t& port,
                        std::string& error);

// 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackAddress(const std::string& address);

class WebServer {
public:
    WebServer(ServerOptions options, std::vector<std::shared_ptr<Camera>> cameras);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Checks the options, binds and starts serving. False, with error.
    bool Start(std::string& error);
    // Ends every stream and connection and waits for the server's threads.
    void Stop();
    // The cameras served from now on, in place of those given before.
    void SetCameras(std::vector<std::shared_ptr<Camera>> cameras);

    uint16_t Port() const;
    // http://ADDRESS:PORT/
    std::string Url() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace kest_web

#endif
