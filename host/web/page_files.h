// The page's files (host/web/page/), compiled into the binary by the build
// (host/web/embed_page.cmake), so that the page needs nothing installed and
// nothing fetched.
#ifndef KEST_WEB_PAGE_FILES_H
#define KEST_WEB_PAGE_FILES_H

#include <cstddef>
#include <string>

namespace kest_web {

struct PageFile {
    const char* path; // "/index.html", "/app.js", ...
    const char* contentType;
    const unsigned char* data;
    size_t size;
};

// The file served at path ("/" is "/index.html"), or null.
const PageFile* FindPageFile(const std::string& path);

} // namespace kest_web

#endif
