#include "control/page.h"

#include <kainjow/mustache.hpp>
#include <stdexcept>

#include "control/auth.h"
#include "monitor/traffic.h"
#include "service/queries.h"
#include "service/restore.h"
#include "state/config_file.h"
#include "state/forwarding_fields.h"

namespace portfwd {

// Sets one value of a row.  Kept out of line (and out of constant
// propagation) so the names stay plain strings in the program rather than
// being built from immediates.
#if defined(__clang__)
#define PORTFWD_OUT_OF_LINE __attribute__((noinline))
#else
#define PORTFWD_OUT_OF_LINE __attribute__((noipa))
#endif
PORTFWD_OUT_OF_LINE static void set_value(kainjow::mustache::data& row, const char* name,
                                          const std::string& value) {
  row.set(name, value);
}

namespace {

// JSON for a <script type="application/json"> block: ASCII only, and no
// '<', '>' or '&' left raw (they occur only inside strings, as \u escapes
// there), so no value can close the block or open markup.
std::string script_safe_json(const nlohmann::ordered_json& value) {
  std::string text = value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else
      out += c;
  }
  return out;
}

}  // namespace

std::string page_data(const forwarding_table& table) {
  nlohmann::ordered_json data;
  data["fields"] = forwarding_fields_for_page();
  data["running_socats"] = table_to_json(table);
  // Ports are keys that look like numbers, which a script's objects would
  // reorder: the table order rides beside them.
  data["order"] = table.keys();
  return script_safe_json(data);
}

std::string render_page(std::string_view template_text, const forwarding_table& table,
                        const page_inputs& extra) {
  namespace mus = kainjow::mustache;
  mus::mustache view{std::string(template_text)};
  if (!view.is_valid()) throw std::runtime_error("页面模板无效: " + view.error_message());
  mus::data rows{mus::data::type::list};
  size_t running = 0;
  for (const auto& [port, info] : table) {
    mus::data row;
    set_value(row, "local_port", port);
    set_value(row, "protocol", info.protocol);
    set_value(row, "remote_host", info.remote_host);
    set_value(row, "remote_port", info.remote_port);
    set_value(row, "status", info.status);
    set_value(row, "status_text",
              info.status == "running"   ? "运行中"
              : info.status == "stopped" ? "已停止"
                                         : info.status);
    set_value(row, "latency", info.latency);
    set_value(row, "traffic_in_total", std::to_string(info.traffic_in_total));
    set_value(row, "traffic_out_total", std::to_string(info.traffic_out_total));
    set_value(row, "traffic_in_text", format_bytes(info.traffic_in_total));
    set_value(row, "traffic_out_text", format_bytes(info.traffic_out_total));
    for (const auto& [member, value] : optional_members(info)) set_value(row, member, *value);
    bool is_running = info.status == "running";
    if (is_running) ++running;
    row.set("is_running", is_running ? mus::data::type::bool_true : mus::data::type::bool_false);
    set_value(row, "status_class",
              is_running                 ? "running"
              : info.status == "stopped" ? "stopped"
                                         : "other");
    rows.push_back(row);
  }
  mus::data context;
  context.set("running_socats", rows);
  context.set("has_forwardings",
              table.empty() ? mus::data::type::bool_false : mus::data::type::bool_true);
  context.set("forwarding_count", std::to_string(table.size()));
  context.set("running_count", std::to_string(running));
  mus::data problems{mus::data::type::list};
  for (const std::string& p : extra.startup_problems) problems.push_back(mus::data(p));
  context.set("startup_problems", problems);
  // A section over a string renders even for "": no text is false.
  auto text_or_false = [](const std::string& text) {
    return text.empty() ? mus::data(mus::data::type::bool_false) : mus::data(text);
  };
  context.set("load_failure", text_or_false(extra.load_failure));
  context.set("reload_skipped", text_or_false(extra.reload_skipped));
  context.set("login_enabled",
              login_enabled() ? mus::data::type::bool_true : mus::data::type::bool_false);
  context.set("page_data", page_data(table));
  std::string html = view.render(context);
  if (!view.is_valid()) throw std::runtime_error("页面模板无效: " + view.error_message());
  return html;
}

http_response index(const http_request& request) {
  // HEAD (a health check, say) gets the headers of the page as it stands,
  // without the reload that would restart every relay; so does a navigation
  // from another site (a link on someone else's page), which must not be
  // able to restart every relay whenever it is followed.
  const std::string* site = request.header("sec-fetch-site");
  bool from_another_site = site && (*site == "cross-site" || *site == "same-site");
  page_inputs extra;
  // So does a read-only token: reading must not restart anything.
  if (request.method != "HEAD" && !from_another_site && !request.read_only)
    if (std::optional<std::string> kept = reload_config_for_page())
      extra.reload_skipped = "没有重新加载 config.json: " + *kept +
                             "。表中有还没写进文件的修改，重新加载会丢掉它们；能写入后再刷新本页。";
  service::page_state state = service::page_snapshot();
  extra.startup_problems = std::move(state.startup_problems);
  if (state.load_failure) {
    extra.load_failure = state.load_failure->failure;
    if (!state.load_failure->kept_as.empty())
      extra.load_failure += "。原文件已保留为 " + state.load_failure->kept_as;
  }
  http_response r;
  r.body = render_page(page_template, state.table, extra);
  r.content_type = "text/html; charset=utf-8";
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("Content-Security-Policy",
                         "default-src 'self'; script-src 'self'; style-src 'self'; "
                         "img-src 'self' data:; connect-src 'self'; base-uri 'none'; "
                         "form-action 'self'; frame-ancestors 'none'");
  return r;
}

}  // namespace portfwd
