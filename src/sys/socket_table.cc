/*
 * Parses the kernel's IPv4 TCP and UDP socket tables into entries and lists the socket inodes
 * behind a process's descriptors, both read under the process table's root. Each table line is
 * walked field by field with a moving pointer; lines that do not parse are dropped, not reported.
 */
#include "sys/socket_table.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "sys/process_table.h"

namespace portfwd {
namespace {

bool hex_field(const char*& p, const char* end, std::uint64_t& value) {
  while (p < end && *p == ' ') ++p;
  // from_chars skips no blanks itself, hence the loop above; an empty field makes it fail.
  auto [next, ec] = std::from_chars(p, end, value, 16);
  if (ec != std::errc()) return false;
  p = next;
  return true;
}

bool dec_field(const char*& p, const char* end, std::uint64_t& value) {
  while (p < end && *p == ' ') ++p;
  auto [next, ec] = std::from_chars(p, end, value, 10);
  if (ec != std::errc()) return false;
  p = next;
  return true;
}

void skip_field(const char*& p, const char* end) {
  while (p < end && *p == ' ') ++p;
  while (p < end && *p != ' ') ++p;
}

// "0100007F:1F90": the address as the kernel stores it (network order read
// as a little-endian word on x86, i.e. the raw 32 bits) and the port.
bool address_field(const char*& p, const char* end, std::uint32_t& address, std::uint16_t& port) {
  std::uint64_t a = 0, b = 0;
  if (!hex_field(p, end, a) || p >= end || *p != ':') return false;
  ++p;
  if (!hex_field(p, end, b)) return false;
  address = ntohl(static_cast<std::uint32_t>(a));
  port = static_cast<std::uint16_t>(b);
  return true;
}

}  // namespace

std::vector<socket_entry> read_socket_table(socket_protocol protocol) {
  std::vector<socket_entry> entries;
  std::string text;
  if (!read_text_file(proc_root() + (protocol == socket_protocol::tcp ? "/net/tcp" : "/net/udp"),
                      text))
    return entries;
  // The first line is the column heading; line_start then always sits on the newline before the
  // next line to parse, and the loop stops when nothing follows it.
  size_t line_start = text.find('\n');  // past the heading
  while (line_start != std::string::npos && line_start + 1 < text.size()) {
    size_t line_end = text.find('\n', line_start + 1);
    if (line_end == std::string::npos) line_end = text.size();
    const char* p = text.data() + line_start + 1;
    const char* end = text.data() + line_end;
    line_start = line_end;
    // "sl: local rem st tx:rx tr:when retrnsmt uid timeout inode ..."
    skip_field(p, end);
    socket_entry e;
    std::uint64_t state = 0, uid = 0, inode = 0;
    // A line whose addresses or state cannot be read is skipped, as are lines lacking the uid or
    // inode below.
    if (!address_field(p, end, e.local_address, e.local_port) ||
        !address_field(p, end, e.remote_address, e.remote_port) || !hex_field(p, end, state))
      continue;
    skip_field(p, end);  // tx_queue:rx_queue
    skip_field(p, end);  // tr:tm->when
    skip_field(p, end);  // retrnsmt
    if (!dec_field(p, end, uid)) continue;
    skip_field(p, end);  // timeout
    if (!dec_field(p, end, inode)) continue;
    e.state = static_cast<int>(state);
    e.uid = static_cast<uid_t>(uid);
    e.inode = inode;
    entries.push_back(e);
  }
  return entries;
}

std::vector<std::uint64_t> socket_inodes_of(pid_t pid) {
  std::vector<std::uint64_t> inodes;
  std::string dir = proc_root() + "/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return inodes;
  char target[64];
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string link = dir + "/" + e->d_name;
    // readlink writes no terminating NUL, so one byte is kept free for it; a link such as
    // "socket:[12345]" fits well within the buffer.
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    static constexpr char kPrefix[] = "socket:[";
    if (std::strncmp(target, kPrefix, sizeof kPrefix - 1) != 0) continue;
    // strtoull stops at the closing ']', giving 12345 for that example.
    inodes.push_back(std::strtoull(target + sizeof kPrefix - 1, nullptr, 10));
  }
  ::closedir(d);
  return inodes;
}

std::string ipv4_text(std::uint32_t address) {
  in_addr a{};
  // Reverses the host-order conversion, since inet_ntop reads s_addr in network order.
  a.s_addr = htonl(address);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

}  // namespace portfwd
