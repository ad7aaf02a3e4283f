/*
 * Builds the operations' JSON replies. json_response serializes a document and marks it no-store;
 * error_reply and success_reply fill the status envelope, and outcome_reply chooses between them
 * for an operation_outcome. run_operation wraps a handler body so that any exception becomes an
 * error reply. required_field is the throwing form lookup those bodies use, so its exception ends
 * up in that error reply.
 */
#include "control/reply.h"

#include "relay/launch_reason.h"

namespace portfwd {

http_response json_response(const nlohmann::ordered_json& body) {
  http_response r;
  r.content_type = "application/json";
  // An indent of -1 gives compact output, and the replace handler substitutes invalid UTF-8 in
  // strings instead of throwing, so a malformed text cannot make the dump fail.
  r.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // The table's state, never to be shown again from a cache (after a
  // logout, say).
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

http_response error_reply(const std::string& message, const std::string& reason,
                          const std::string& reason_code) {
  nlohmann::ordered_json j;
  j["status"] = "error";
  j["message"] = message;
  if (!reason.empty()) j["reason"] = reason;
  if (!reason_code.empty()) j["reason_code"] = reason_code;
  return json_response(j);
}

http_response success_reply(const std::string& message, const nlohmann::ordered_json& view) {
  nlohmann::ordered_json j;
  j["status"] = "success";
  if (!message.empty()) j["message"] = message;
  j["running_socats"] = view;
  return json_response(j);
}

http_response outcome_reply(const operation_outcome& outcome) {
  if (!outcome.success) return error_reply(outcome.message, outcome.reason, outcome.reason_code);
  if (outcome.save_failure.empty()) return success_reply(outcome.message, outcome.table);
  // Built by hand for the extra "warning" member; unlike success_reply, this path keeps "message"
  // even when it is empty.
  nlohmann::ordered_json j;
  j["status"] = "success";
  j["message"] = outcome.message;
  j["running_socats"] = outcome.table;
  j["warning"] = "保存配置失败: " + outcome.save_failure;
  return json_response(j);
}

http_response run_operation(const std::string& failure_prefix,
                            const std::function<http_response()>& body) {
  try {
    return body();
  } catch (const relay_start_error& e) {
    return error_reply(failure_prefix + e.what(), e.reason.text, e.reason.code);
  } catch (const std::exception& e) {
    return error_reply(failure_prefix + e.what());
  } catch (...) {
    return error_reply(failure_prefix + "未知错误");
  }
}

const std::string& required_field(const http_request& request, const char* name) {
  auto it = request.form.find(name);
  if (it == request.form.end())
    throw std::runtime_error(std::string("缺少表单字段 '") + name + "'");
  return it->second;
}

}  // namespace portfwd
