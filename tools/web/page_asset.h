// A file of a page (HTML, JavaScript, CSS) compiled into the program, so that
// the page works on a camera with no access beyond itself. The tables are
// generated from the files under web/ at build time (upflow_embed_assets in
// tools/web/embed_assets.cmake).
#pragma once

#include <cstddef>

namespace upflow::tools {

struct PageAsset {
    const char* route;  // "/" for index.html, "/NAME" for the others
    const char* contentType;
    const unsigned char* data;
    size_t size;
};

}  // namespace upflow::tools
