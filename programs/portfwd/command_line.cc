#include "command_line.h"

#include <arpa/inet.h>

#include "control/routes.h"

namespace portfwd {
namespace {

bool parse_listen(const std::string& value, options& o) {
  size_t colon = value.rfind(':');
  if (colon == std::string::npos) return false;
  std::string address = value.substr(0, colon), port = value.substr(colon + 1);
  in_addr a;
  if (::inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
  if (port.empty() || port.size() > 5 || port.front() == '0') return false;
  unsigned n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n == 0 || n > 65535) return false;
  o.listen_address = address;
  o.listen_port = static_cast<std::uint16_t>(n);
  return true;
}

options usage_error(std::string text) {
  options o;
  o.what = options::action::usage_error;
  o.error = std::move(text);
  return o;
}

}  // namespace

std::string usage_text() {
  return std::string(
             "用法: portfwd [选项]\n"
             "在本机管理 TCP/UDP 端口转发，控制页面默认在 http://0.0.0.0:1193/。\n"
             "config.json 位于当前工作目录。\n"
             "\n"
             "  --listen ADDR:PORT     控制页面的监听地址 (默认 0.0.0.0:1193)\n"
             "  --allow-host NAME      Host 头还可使用的名字 (可重复，用于反向代理)\n"
             "  --password-file PATH   需要登录；PATH 中是 --hash-password 生成的哈希\n"
             "  --trusted-proxy ADDR   反向代理的地址 (可重复)；来自它的连接以\n"
             "                         X-Forwarded-For 的最后一项为客户端地址\n"
             "  --hash-password        从标准输入读取密码，输出其 Argon2id 哈希\n"
             "  --help                 显示本帮助\n"
             "  --version              显示版本\n") +
         "portfwd " + kProgramVersion + "\n";
}

options parse_command_line(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_value = false;
    size_t eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    auto take_value = [&]() -> bool {
      if (has_value) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      o.what = options::action::help;
    } else if (arg == "--version") {
      o.what = options::action::version;
    } else if (arg == "--hash-password") {
      o.what = options::action::hash_password;
    } else if (arg == "--listen") {
      if (!take_value() || !parse_listen(value, o))
        return usage_error("--listen 需要 IPv4地址:端口，例如 127.0.0.1:1193");
    } else if (arg == "--allow-host") {
      if (!take_value() || value.empty()) return usage_error("--allow-host 需要一个主机名");
      o.allowed_hosts.push_back(value);
    } else if (arg == "--trusted-proxy") {
      in6_addr a6;
      in_addr a4;
      if (!take_value() || (::inet_pton(AF_INET, value.c_str(), &a4) != 1 &&
                            ::inet_pton(AF_INET6, value.c_str(), &a6) != 1))
        return usage_error("--trusted-proxy 需要代理的 IP 地址，例如 127.0.0.1");
      o.trusted_proxies.push_back(value);
    } else if (arg == "--password-file") {
      if (!take_value() || value.empty()) return usage_error("--password-file 需要一个文件路径");
      o.password_file = value;
    } else {
      return usage_error("未知的选项: " + arg);
    }
  }
  return o;
}

}  // namespace portfwd
