#include "service/cleanup.h"

#include <exception>

#include "relay/terminate.h"
#include "sys/console.h"

namespace portfwd {

void cleanup_all_socats() {
  std::exception_ptr first_failure;
  for (const std::string& key : running_socats.keys()) {
    try {
      terminate_socat_process(key);
    } catch (...) {
      if (!first_failure) first_failure = std::current_exception();
    }
  }
  if (first_failure) std::rethrow_exception(first_failure);
  print_line("已清理所有 socat 进程");
}

}  // namespace portfwd
