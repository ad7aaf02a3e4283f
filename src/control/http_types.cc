/*
 * Looks up a request's stored headers and builds the server's fixed HTML pages for error statuses.
 */
#include "control/http_types.h"

namespace portfwd {

// The name must already be lower case, as the keys are stored; the pointer refers into headers and
// stays valid while the request does.
const std::string* http_request::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? nullptr : &it->second;
}

// Known statuses get a title and a sentence; any other keeps "Error" and an empty paragraph. For
// 404 the page title reads "404 Not Found". All texts are fixed literals, so nothing needs
// escaping.
http_response plain_status_response(int status) {
  const char* title = "Error";
  const char* text = "";
  switch (status) {
    case 400:
      title = "Bad Request";
      text = "The request could not be understood.";
      break;
    case 403:
      title = "Forbidden";
      text = "Cross-origin requests are refused.";
      break;
    case 404:
      title = "Not Found";
      text = "The requested URL was not found on the server.";
      break;
    case 405:
      title = "Method Not Allowed";
      text = "The method is not allowed for the requested URL.";
      break;
    case 413:
      title = "Payload Too Large";
      text = "The request body is too large.";
      break;
    case 500:
      title = "Internal Server Error";
      text = "The server could not complete the request.";
      break;
  }
  http_response r;
  r.status = status;
  r.content_type = "text/html; charset=utf-8";
  r.body = std::string("<!doctype html>\n<title>") + std::to_string(status) + " " + title +
           "</title>\n<h1>" + title + "</h1>\n<p>" + text + "</p>\n";
  return r;
}

}  // namespace portfwd
