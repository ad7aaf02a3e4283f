/*
 * Turns each forwarding route into a call on the service layer and wraps the result as a reply.
 * Most handlers run inside run_operation with their own message prefix, read fields with
 * required_field, and pass the client address and actor as the change's origin. list, export and
 * changes answer directly, while apply and import_preview build their JSON here.
 */
#include "control/forwarding_handlers.h"

#include <algorithm>
#include <stdexcept>

#include "control/forwarding_form.h"
#include "control/reply.h"
#include "service/operations.h"
#include "service/queries.h"
#include "service/transfer.h"
#include "sys/net_text.h"

namespace portfwd {
namespace {

change_origin origin_of(const http_request& request) {
  return {request.client_address, request.actor};
}

}  // namespace

http_response list_forwardings(const http_request&) {
  service::list_answer answer = service::list_forwardings();
  http_response r;
  r.content_type = "application/json";
  // The table text is spliced in as ready JSON rather than parsed again. The reserve covers it
  // plus the envelope's fixed text, about 39 characters.
  r.body.reserve(answer.table->size() + 40);
  r.body = "{\"status\":\"success\",\"running_socats\":";
  r.body += *answer.table;
  // Until a load reads config.json whole, the page shows why the last one
  // did not, and where the unread file was kept.
  if (const std::optional<load_failure_note>& failure = answer.load_failure) {
    nlohmann::ordered_json note;
    note["message"] = failure->failure;
    // An empty kept_as is sent as null, so the page can tell "no copy kept" from a path.
    note["kept_as"] = failure->kept_as.empty() ? nlohmann::ordered_json(nullptr)
                                               : nlohmann::ordered_json(failure->kept_as);
    r.body += ",\"load_failure\":";
    // With the replace handler, invalid UTF-8 in the failure text is substituted instead of
    // throwing, so an odd message cannot break the list reply.
    r.body += note.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  if (answer.reloading) r.body += ",\"reloading\":true";
  r.body += '}';
  return r;
}

http_response create_forwarding(const http_request& request) {
  return run_operation("创建转发失败: ", [&] {
    forwarding_spec spec = read_forwarding_form(request);
    return outcome_reply(service::create_forwarding(spec, origin_of(request)));
  });
}

http_response update_forwarding(const http_request& request) {
  return run_operation("更新转发失败: ", [&] {
    const std::string& original = required_field(request, "local_port_original");
    forwarding_spec spec = read_forwarding_form(request);
    return outcome_reply(service::update_forwarding(original, spec, origin_of(request)));
  });
}

http_response stop_forwarding(const http_request& request) {
  return run_operation("停止转发失败: ", [&] {
    return outcome_reply(
        service::stop_forwarding(required_field(request, "local_port"), origin_of(request)));
  });
}

http_response resume_forwarding(const http_request& request) {
  return run_operation("恢复转发失败: ", [&] {
    return outcome_reply(
        service::resume_forwarding(required_field(request, "local_port"), origin_of(request)));
  });
}

http_response delete_forwarding(const http_request& request) {
  return run_operation("删除转发失败: ", [&] {
    return outcome_reply(
        service::delete_forwarding(required_field(request, "local_port"), origin_of(request)));
  });
}

http_response annotate_forwarding(const http_request& request) {
  return run_operation("修改名称和备注失败: ", [&] {
    const std::string& local_port = required_field(request, "local_port");
    // An absent field gives nullopt, which differs from a field sent empty, so the service can
    // tell "leave as is" from "clear".
    auto optional = [&](const char* name) -> std::optional<std::string> {
      auto it = request.form.find(name);
      if (it == request.form.end()) return std::nullopt;
      return it->second;
    };
    return outcome_reply(service::annotate_forwarding(local_port, optional("name"),
                                                      optional("note"), origin_of(request)));
  });
}

http_response export_forwardings(const http_request&) {
  http_response r;
  r.content_type = "application/json";
  r.body = service::export_document();
  r.headers.emplace_back("Content-Disposition",
                         "attachment; filename=\"portfwd-forwardings.json\"");
  // export sets its own Cache-Control, which add_security_headers then leaves alone.
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

http_response apply(const http_request& request) {
  return run_operation("应用失败: ", [&] {
    // A missing or empty flag takes its default. Only 0, false, 1 and true are accepted; anything
    // else throws, and run_operation turns that into an error reply with the 应用失败 prefix.
    auto flag = [&](const char* name, bool otherwise) {
      auto it = request.form.find(name);
      if (it == request.form.end() || it->second.empty()) return otherwise;
      if (it->second == "0" || it->second == "false") return false;
      if (it->second == "1" || it->second == "true") return true;
      throw std::runtime_error(std::string("字段 '") + name + "' 须为 0 或 1");
    };
    service::apply_request asked;
    asked.document = required_field(request, "document");
    // dry_run defaults to true, so a request that omits it only plans and changes nothing.
    asked.dry_run = flag("dry_run", true);
    asked.prune = flag("prune", false);
    service::apply_answer answer = service::apply_document(asked, origin_of(request));
    if (!answer.readable) return error_reply("应用失败: " + answer.failure);
    nlohmann::ordered_json j;
    j["status"] = "success";
    j["dry_run"] = asked.dry_run;
    size_t changing = 0;
    // Rows whose action is not "same" are counted: a plan of three rows, one of them same, gives
    // "计划: 2 项修改".
    for (const auto& row : answer.plan) changing += row["action"] != "same";
    j["message"] = asked.dry_run ? "计划: " + std::to_string(changing) + " 项修改"
                                 : "应用完成";
    j["plan"] = std::move(answer.plan);
    if (!asked.dry_run) {
      size_t applied = 0, failed = 0;
      for (const auto& o : answer.outcomes) {
        // Each outcome counts at most once. It is failed when its status is not success; otherwise
        // it is applied unless its action was same. Outcomes success/changed, success/same and
        // error give applied 1 and failed 1.
        if (o["status"] != "success") ++failed;
        else if (o["action"] != "same") ++applied;
      }
      // This replaces the plan message set above once the plan has been carried out.
      j["message"] = "应用完成: " + std::to_string(applied) + " 项已修改，" + std::to_string(failed) +
                     " 项失败";
      j["applied"] = applied;
      j["failed"] = failed;
      j["outcomes"] = std::move(answer.outcomes);
      j["running_socats"] = std::move(answer.table);
    }
    return json_response(j);
  });
}

http_response import_preview(const http_request& request) {
  return run_operation("导入失败: ", [&] {
    service::import_preview preview = service::preview_import(required_field(request, "document"));
    if (!preview.readable) return error_reply("导入失败: " + preview.failure);
    nlohmann::ordered_json j;
    j["status"] = "success";
    j["items"] = std::move(preview.items);
    return json_response(j);
  });
}

http_response changes(const http_request& request) {
  size_t count = kChangesShown;
  auto asked = request.query.find("count");
  // At most four digits are parsed, so stoul cannot overflow. 0 is raised to 1, 5000 is lowered to
  // 1000, and an absent or non-digit count keeps 50.
  if (asked != request.query.end() && is_digit_text(asked->second) && asked->second.size() <= 4)
    count = std::clamp<size_t>(std::stoul(asked->second), 1, kChangesAtMost);
  nlohmann::ordered_json j;
  j["status"] = "success";
  j["changes"] = service::recent_changes(count);
  return json_response(j);
}

http_response check_status(const http_request& request) {
  return run_operation("状态检查失败: ", [&] {
    return outcome_reply(
        service::check_status(required_field(request, "local_port"), origin_of(request)));
  });
}

}  // namespace portfwd
