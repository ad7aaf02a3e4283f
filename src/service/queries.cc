#include "service/queries.h"

#include "monitor/traffic.h"

namespace portfwd {
namespace service {
std::shared_ptr<const std::string> list_forwardings() {
  table_view view = published_table_view();
  if (view.text && view.version == current_table_version()) return view.text;
  table_guard lock;
  publish_table_view();
  return published_table_view().text;
}

nlohmann::ordered_json forwarding_traffic() {
  table_guard lock;
  return get_forwarding_traffic();
}

forwarding_table table_snapshot() {
  table_guard lock;
  const forwarding_table& table = running_socats;
  return table;
}

}  // namespace service
}  // namespace portfwd
