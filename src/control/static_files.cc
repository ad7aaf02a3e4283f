#include "control/static_files.h"

#include <functional>
#include <string>

namespace portfwd {

http_response serve_static_file(const static_file& file, const http_request& request) {
  // The content is fixed at build time: its hash tells a browser's copy
  // apart from another build's.
  std::string etag = "\"";
  etag += std::to_string(std::hash<std::string_view>{}(file.content));
  etag += '"';
  http_response r;
  r.headers.emplace_back("ETag", etag);
  r.headers.emplace_back("Cache-Control", "no-cache");
  if (const std::string* seen = request.header("if-none-match"); seen && *seen == etag) {
    r.status = 304;
    r.content_type = file.content_type;
    return r;
  }
  r.content_type = file.content_type;
  r.body = std::string(file.content);
  return r;
}

}  // namespace portfwd
