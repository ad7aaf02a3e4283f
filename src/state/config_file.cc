#include "state/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "state/console.h"

namespace portfwd {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The last document written and the identity of the file it went to, so a
// save of the same document over an untouched file can be skipped.  Guarded
// by table_lock like every write of the file.
struct last_write {
  std::string document;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  timespec modified{};
};
last_write last_written;

bool file_unchanged_since_last_write(const std::string& document) {
  if (last_written.size < 0 || document != last_written.document) return false;
  struct stat st;
  if (::stat(CONFIG_FILE, &st) != 0) return false;
  // A directory that has become unwritable gets the real attempt, and so its
  // failure line.
  if (::access(".", W_OK) != 0) return false;
  return st.st_dev == last_written.device && st.st_ino == last_written.inode &&
         st.st_size == last_written.size && st.st_mtim.tv_sec == last_written.modified.tv_sec &&
         st.st_mtim.tv_nsec == last_written.modified.tv_nsec;
}

std::string failure_text(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes the document through a temporary file.  Returns the failure text,
// empty on success.
std::string replace_file_atomically(const std::string& document) {
  static std::atomic<unsigned> counter{0};
  std::string temp = std::string(".") + CONFIG_FILE + "." + std::to_string(::getpid()) + "." +
                     std::to_string(counter++) + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return failure_text(CONFIG_FILE, errno);
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return failure_text(CONFIG_FILE, err);
  };
  if (!write_all(fd, document)) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return failure_text(CONFIG_FILE, err);
  }
  if (::rename(temp.c_str(), CONFIG_FILE) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return failure_text(CONFIG_FILE, err);
  }
  int dir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  last_written.document = document;
  last_written.device = st.st_dev;
  last_written.inode = st.st_ino;
  last_written.size = st.st_size;
  last_written.modified = st.st_mtim;
  return {};
}

std::string member_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::uint64_t member_count(const nlohmann::json& value, const char* name) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  if (value.is_number_float() && value.get<double>() >= 0 && value.get<double>() < 1.8e19)
    return static_cast<std::uint64_t>(value.get<double>());
  throw std::runtime_error(std::string("'") + name + "' 不是非负整数: " + member_text(value));
}

}  // namespace

long long convert_port_text(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  size_t pos = begin;
  bool negative = false;
  if (pos < end && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  if (pos == end) throw port_conversion_error("端口不是十进制整数: '" + text + "'");
  long long value = 0;
  for (; pos < end; ++pos) {
    char c = text[pos];
    if (c < '0' || c > '9' || value > (9223372036854775807LL - (c - '0')) / 10)
      throw port_conversion_error("端口不是十进制整数: '" + text + "'");
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

std::string render_config_document(const forwarding_table& table) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& [key, info] : table) {
    nlohmann::ordered_json item;
    item["protocol"] = info.protocol;
    item["local_port"] = convert_port_text(key);
    item["remote_host"] = info.remote_host;
    item["remote_port"] = convert_port_text(info.remote_port);
    item["status"] = info.status;
    item["latency"] = info.latency;
    item["traffic_in_total"] = info.traffic_in_total;
    item["traffic_out_total"] = info.traffic_out_total;
    list.push_back(std::move(item));
  }
  nlohmann::ordered_json doc;
  doc["forwardings"] = std::move(list);
  return doc.dump(4, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

void save_config_to_json() {
  std::string document = render_config_document(running_socats);
  if (file_unchanged_since_last_write(document)) return;
  std::string failure = replace_file_atomically(document);
  if (!failure.empty()) print_line("保存配置失败: " + failure);
}

forwarding_info read_forwarding_element(const nlohmann::json& element, std::string& key) {
  if (!element.is_object())
    throw std::runtime_error("forwardings 的元素不是对象: " + member_text(element));
  auto required = [&](const char* name) -> const nlohmann::json& {
    auto it = element.find(name);
    if (it == element.end()) throw std::runtime_error(std::string("缺少字段 '") + name + "'");
    return *it;
  };
  key = member_text(required("local_port"));
  forwarding_info info;
  info.protocol = member_text(required("protocol"));
  info.remote_host = member_text(required("remote_host"));
  info.remote_port = member_text(required("remote_port"));
  info.status = member_text(required("status"));
  auto latency = element.find("latency");
  info.latency = latency == element.end() ? "N/A" : member_text(*latency);
  auto in = element.find("traffic_in_total");
  if (in != element.end()) info.traffic_in_total = member_count(*in, "traffic_in_total");
  auto out = element.find("traffic_out_total");
  if (out != element.end()) info.traffic_out_total = member_count(*out, "traffic_out_total");
  return info;
}

}  // namespace portfwd
