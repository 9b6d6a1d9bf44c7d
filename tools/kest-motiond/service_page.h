// The service's web page ([web]): kest_web's server, on 127.0.0.1 unless the
// configuration names another address, which then needs the hash of a
// secret; it shows every running camera, and is given them anew when a
// reload changes them.
#ifndef KEST_MOTIOND_SERVICE_PAGE_H
#define KEST_MOTIOND_SERVICE_PAGE_H

#include <memory>
#include <string>
#include <vector>

#include "camera_registry.h"
#include "config.h"
#include "web_server.h"

namespace kest_motiond {

// The server's options from [web]: its address and the secret's hash read
// from its file. False, with a message that starts with the table's place,
// when the address is not one, the hash file holds none, or an address other
// than the loopback has no secret.
bool PagePrepare(const kest_service::ServiceConfig& config, kest_web::ServerOptions& options,
                 std::string& error);

// The pages of the running cameras, by name.
std::vector<std::shared_ptr<kest_web::Camera>> PagesOf(const CameraRegistry& registry);

} // namespace kest_motiond

#endif
