// portfwd-relay: portfwd's own relay, started in socat's place under socat's
// name and with socat's two argument vectors (relay_arguments.h), so that
// portfwd finds, counts and ends it exactly as it does socat.
#include <string>
#include <string_view>
#include <vector>

#include "relay_arguments.h"
#include "relay_log.h"
#include "resolver.h"
#include "sys/listen_exit.h"
#include "tcp_relay.h"
#include "udp_relay.h"

int main(int argc, char** argv) {
  using namespace portfwd::relay_program;
  // The relay's own name-lookup helper (resolver.h).
  if (argc == 2 && std::string_view(argv[0]) == kResolverHelperName)
    return run_resolver_helper(argv[1]);
  std::vector<std::string> args(argv + 1, argv + argc);
  parsed_arguments parsed = parse_relay_arguments(args);
  if (!parsed.arguments) {
    log_now(parsed.error);
    return portfwd::exit_refused_arguments;
  }
  const relay_arguments& a = *parsed.arguments;
  set_log_prefix("portfwd-relay " + std::to_string(a.listen_port) + ": ");
  return a.protocol == transport::tcp ? run_tcp_relay(a) : run_udp_relay(a);
}
