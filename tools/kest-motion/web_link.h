// --http: the tool's one input on the web page (host/web). The camera the
// page sees is the run itself, fed by the session (kest_web::FedCamera): a
// change the page applies is carried out by the session on its feeding
// thread, so that the run's own bookkeeping (the event log, the snapshots)
// follows it. Without --http none of this exists and the run is what it
// always was.
#ifndef KEST_TOOL_WEB_LINK_H
#define KEST_TOOL_WEB_LINK_H

#include <cstdint>
#include <string>

#include "fed_camera.h"
#include "options.h"
#include "region_report.h"
#include "web_server.h"

namespace kest_tool {

// The tool's one input: a camera named after the input's file, that saves
// into --http-save's folder, and whose motion starts have --snapshots'
// pictures.
class ToolCamera : public kest_web::FedCamera {
public:
    ToolCamera(const ToolOptions& options, kest_web::RegionChanger& changer);

    // A region's callback (its worker thread).
    void Changed(uint64_t context, int64_t time, int32_t state, const FailingBlocks* where);

private:
    const std::string snapshotDir;
};

// The hash of the secret in --http-secret-hash's file (its first line). False,
// with error naming the option.
bool ReadSecretHash(const std::string& path, std::string& hash, std::string& error);

// --hash-password: reads one line from standard input and prints its hash.
int HashPasswordMain();

} // namespace kest_tool

#endif
