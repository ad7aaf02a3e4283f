#include "service/queries.h"

#include "monitor/traffic.h"
#include "sys/never_destroyed.h"

namespace portfwd {
namespace service {
namespace {

// The last list view and the table version it shows.
struct list_cache {
  std::shared_ptr<const std::string> text;
  std::uint64_t version = ~0ULL;
};
list_cache& cached_list GUARDED_BY(table_lock) = never_destroyed<list_cache>();

}  // namespace

std::shared_ptr<const std::string> list_forwardings() {
  mutex_lock lock(table_lock);
  const forwarding_table& table = running_socats;
  if (!cached_list.text || table.version() != cached_list.version) {
    cached_list.text = std::make_shared<const std::string>(table_to_json(table).dump(
        -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    cached_list.version = table.version();
  }
  return cached_list.text;
}

nlohmann::ordered_json forwarding_traffic() {
  mutex_lock lock(table_lock);
  return get_forwarding_traffic();
}

std::vector<std::pair<std::string, forwarding_info>> traffic_snapshot() {
  mutex_lock lock(table_lock);
  get_forwarding_traffic();
  const forwarding_table& table = running_socats;
  return {table.begin(), table.end()};
}

forwarding_table table_snapshot() {
  mutex_lock lock(table_lock);
  const forwarding_table& table = running_socats;
  return table;
}

}  // namespace service
}  // namespace portfwd
