// Reply envelope: the JSON replies of the operations, always HTTP 200, with
// status "success" or "error", a message, and the table where one belongs.
//
// run_operation is the handlers' one catch-all: any exception escaping an
// operation's body becomes an error reply made of the handler's failure prefix
// and the exception's text.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "control/http_types.h"
#include "service/operations.h"

namespace portfwd {

http_response json_response(const nlohmann::ordered_json& body);

// {"status": "error", "message": message}, and "reason" and "reason_code"
// beside it when they are known (the code is what clients decide by).
// Every JSON reply carries Cache-Control: no-store.
http_response error_reply(const std::string& message, const std::string& reason = {},
                          const std::string& reason_code = {});
// {"status": "success", "message": message, "running_socats": view}; the
// message is left out when empty.
http_response success_reply(const std::string& message, const nlohmann::ordered_json& view);

// The reply for an operation's outcome: success_reply or error_reply.  A
// change whose save failed is still a success (the change is in effect) and
// carries one more member, "warning": "保存配置失败: {failure}".
http_response outcome_reply(const operation_outcome& outcome);

http_response run_operation(const std::string& failure_prefix,
                            const std::function<http_response()>& body);

// A form field the request must carry; throws naming the field when missing.
const std::string& required_field(const http_request& request, const char* name);

}  // namespace portfwd
