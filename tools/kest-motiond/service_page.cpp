/*
 * Checks the [web] settings while filling in the server's options, and collects the pages the
 * server shows. The service runs the check when it loads a configuration, and again when it starts
 * the server.
 */
#include "service_page.h"

#include "web_access.h"

namespace kest_motiond {

bool PagePrepare(const kest_service::ServiceConfig& config, kest_web::ServerOptions& options,
                 std::string& error)
{
    const kest_service::WebConfig& web = config.web;
    const std::string place = kest_service::PlaceOf(config, web.location) + ": [web]: ";
    std::string why;
    if (!kest_web::ParseListenAddress(web.listen, options.address, options.port, why)) {
        error = place + "'listen': " + why;
        return false;
    }
    // Without a file named, the hash stays as the caller passed it, so pass fresh options.
    if (!web.secretHashFile.empty() &&
        !kest_web::ReadSecretHashFile(web.secretHashFile, options.secretHash, why)) {
        error =
            place + "'secret_hash_file': " + why + " (make one with kest-motion --hash-password)";
        return false;
    }
    if (options.secretHash.empty() && !kest_web::IsLoopbackAddress(options.address)) {
        error = place + "'listen' names " + options.address +
                ", which is not the loopback: the page needs a secret there (secret_hash_file)";
        return false;
    }
    return true;
}

std::vector<std::shared_ptr<kest_web::Camera>> PagesOf(const CameraRegistry& registry)
{
    std::vector<std::shared_ptr<kest_web::Camera>> pages;
    // A camera whose Page is null is left out.
    for (const std::shared_ptr<Camera>& camera : registry.All())
        if (std::shared_ptr<CameraPage> page = camera->Page())
            pages.push_back(page);
    return pages;
}

} // namespace kest_motiond
