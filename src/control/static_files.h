// The page's files, built into the program (cmake/embed_web.cmake): the
// template web/index.html, and its stylesheet and script modules, served
// under /static/ with their own content types.  A static file is the same
// for the whole life of the program, so it is sent with an ETag and
// answered 304 when the browser already has it.
#pragma once

#include <string_view>
#include <vector>

#include "control/http_types.h"

namespace portfwd {

struct static_file {
  const char* path;  // "/static/js/main.mjs"
  const char* content_type;
  std::string_view content;
};

const std::vector<static_file>& embedded_static_files();

// The handler for one of them.
http_response serve_static_file(const static_file& file, const http_request& request);

}  // namespace portfwd
