/*
 * Turns a relay that failed to come up into a failure_reason: a code clients decide by and text
 * for the operator. Argument checks need no system calls. For a relay that started and vanished,
 * explain_failed_start first trusts an exit status that names the cause, then binds the port
 * itself once, then resolves a non-numeric remote host under a deadline. If none of these finds a
 * cause, the reason is relay_ended with empty text. Nothing here keeps state between calls.
 */
#include "relay/launch_reason.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "sys/listen_exit.h"
#include "sys/name_lookup.h"
#include "sys/net_text.h"
#include "sys/port_holder.h"

namespace portfwd {
namespace {

// Upper bound on the remote-host lookup, so explaining a failure waits at most 1.5 seconds for
// name resolution.
constexpr auto kLookupLimit = std::chrono::milliseconds(1500);

std::string permission_text(std::string_view port) {
  return "没有权限监听端口 " + std::string(port) +
         ": 1024 以下的端口需要以 root 运行，或有 CAP_NET_BIND_SERVICE 权限";
}

// Any protocol other than "udp" is looked up as TCP, the same split the bind probe uses. With no
// pid found, the text blames another local program or another user's process.
std::string in_use_text(std::string_view protocol, std::uint16_t port) {
  port_holder holder =
      find_port_holder(protocol == "udp" ? socket_protocol::udp : socket_protocol::tcp, port);
  std::string text = "端口 " + std::to_string(port) + " 已被占用";
  if (holder.pid)
    text += ": " + (holder.program.empty() ? std::string("进程") : holder.program) + " (PID " +
            std::to_string(holder.pid) + ") 在监听它";
  else
    text += " (被本机的其他程序或其他用户的进程)";
  return text;
}

// Binds the port once, as the relay would have, to learn why it could not;
// 0 when it can be taken now.
int try_to_take(std::string_view protocol, std::uint16_t port) {
  bool udp = protocol == "udp";
  // Binds the IPv4 wildcard address, as the relay's TCP4/UDP4 listen does. A failing socket()
  // returns its errno, which callers only compare with EADDRINUSE, EACCES and EPERM.
  int fd = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int one = 1;
  // TCP skips the wait of closed connections (as the relay does); UDP must
  // not share a port with anyone.
  if (!udp) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // errno is captured before close(), which could otherwise overwrite it.
  int err = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

}  // namespace

failure_reason explain_refused_arguments(std::string_view local_port,
                                         std::string_view remote_host,
                                         std::string_view remote_port) {
  // The order decides which problem is reported when several hold: local port, then remote port,
  // then host. Echoed text is cut to 40 characters.
  if (!is_valid_port_text(local_port))
    return {"bad_port",
            "本地端口须为 1-65535 的十进制数: " + std::string(local_port.substr(0, 40))};
  if (!is_valid_port_text(remote_port))
    return {"bad_port",
            "远程端口须为 1-65535 的十进制数: " + std::string(remote_port.substr(0, 40))};
  if (!is_valid_host_text(remote_host))
    return {"bad_host",
            "远程主机只能含字母、数字、点、连字符和下划线，最多 253 个字符，且不以连字符开头"};
  return {};
}

failure_reason explain_failed_start(std::string_view protocol, std::string_view local_port,
                                    std::string_view remote_host, std::optional<int> exit_status) {
  // Fallback when nothing explains the failure: relay_ended with empty text.
  failure_reason unknown{"relay_ended", ""};
  std::optional<std::uint16_t> port = parse_port_text(local_port);
  // A local port that does not parse leaves nothing to probe, so the reason stays relay_ended.
  if (!port) return unknown;
  // An optional compares equal to an int only when it holds that value, so an unknown or absent
  // status falls through to the bind probe.
  if (exit_status == exit_address_in_use) return {"port_in_use", in_use_text(protocol, *port)};
  if (exit_status == exit_permission_denied) return {"permission", permission_text(local_port)};
  if (exit_status == exit_address_unavailable)
    return {"address_unavailable", "本机没有要监听的这个地址"};
  // Reached when the status named no cause. If the port has been freed since, err is 0 and only
  // the host check can still explain the failure.
  int err = try_to_take(protocol, *port);
  if (err == EADDRINUSE) return {"port_in_use", in_use_text(protocol, *port)};
  if (err == EACCES || err == EPERM) return {"permission", permission_text(local_port)};
  // A numeric IPv4 target needs no lookup; only a name is resolved.
  if (!parse_ipv4_text(remote_host)) {
    lookup_result found = finish_lookup(*start_lookup(std::string(remote_host)),
                                        std::chrono::steady_clock::now() + kLookupLimit);
    if (!found.address)
      return {"unresolvable_host", "远程主机 " + std::string(remote_host) + " " + found.error};
  }
  return unknown;
}

failure_reason explain_foreign_holder(std::string_view local_port, const std::string& directory) {
  return {"other_instance", "端口 " + std::string(local_port) + " 由另一个 portfwd 实例 (" +
                                directory + ") 的转发占用"};
}

// ENOENT means the program was not found and EACCES that it could not be executed. Any other error
// keeps the code relay_missing with empty text.
failure_reason explain_start_failure(const std::system_error& cause) {
  if (cause.code().value() == ENOENT)
    return {"relay_missing",
            "在搜索路径中找不到 socat: 请安装 socat，或把 portfwd-relay 所在的目录放到 PATH 最前面"};
  if (cause.code().value() == EACCES) return {"relay_not_executable", "socat 不可执行 (权限不足)"};
  return {"relay_missing", ""};
}

}  // namespace portfwd
