#include "service/queries.h"

#include "monitor/traffic.h"

namespace portfwd {
namespace service {
list_answer list_forwardings() {
  list_answer answer;
  answer.load_failure = last_load_failure();
  table_view view = published_table_view();
  if (view.text && view.version == current_table_version()) {
    answer.table = view.text;
    return answer;
  }
  table_guard lock;
  publish_table_view();
  answer.table = published_table_view().text;
  return answer;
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
