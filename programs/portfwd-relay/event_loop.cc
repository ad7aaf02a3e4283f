/*
 * Implements the helpers in event_loop.h. A watch token is packed into epoll's 64-bit data and
 * unpacked from it, set_interest keeps the kernel registration in step with the caller's record,
 * buffer_pool recycles fixed-size buffers, and the rest reads limits and timeouts.
 */
#include "event_loop.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "sys/net_text.h"

namespace portfwd::relay_program {

std::uint64_t pack_token(watch_token token) {
  // The kind shifts to bit 60, and the index is cut to 28 bits before it is placed; the generation
  // fills the low 32 bits unchanged.
  return (static_cast<std::uint64_t>(token.kind) << 60) |
         (static_cast<std::uint64_t>(token.handle.index & 0x0FFFFFFFu) << 32) |
         token.handle.generation;
}

watch_token unpack_token(std::uint64_t packed) {
  watch_token t;
  t.kind = static_cast<watch_kind>(packed >> 60);
  std::uint32_t index = static_cast<std::uint32_t>(packed >> 32) & 0x0FFFFFFFu;
  // An all-ones 28-bit field is the one value read back as slot_handle::kNone instead of a slot
  // number.
  t.handle.index = index == 0x0FFFFFFFu ? slot_handle::kNone : index;
  t.handle.generation = static_cast<std::uint32_t>(packed);
  return t;
}

void set_interest(int epoll_fd, int fd, watch_token token, std::uint32_t events,
                  std::uint32_t& registered) {
  // `registered` must mirror the kernel exactly. A token change with the same events is not
  // written, because of this early return.
  if (events == registered) return;
  if (events == 0) {
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  } else {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = pack_token(token);
    ::epoll_ctl(epoll_fd, registered == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
  }
  registered = events;
}

buffer_pool::~buffer_pool() {
  for (char* b : free_) std::free(b);
}

char* buffer_pool::acquire() {
  if (!free_.empty()) {
    char* b = free_.back();
    free_.pop_back();
    return b;
  }
  char* b = static_cast<char*>(std::malloc(size_));
  // Aborts on allocation failure, so acquire never returns null.
  if (b == nullptr) std::abort();
  return b;
}

void buffer_pool::release(char* buffer) {
  if (buffer == nullptr) return;
  if (free_.size() < keep_)
    free_.push_back(buffer);
  else
    std::free(buffer);
}

std::size_t raise_descriptor_limit() {
  rlimit limit{};
  // When the limit cannot be read, 1024 is reported.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  // An unlimited limit is reported as 1048576.
  return limit.rlim_cur == RLIM_INFINITY ? (1u << 20) : static_cast<std::size_t>(limit.rlim_cur);
}

int sooner_timeout(int current, std::chrono::steady_clock::time_point due) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                  due - std::chrono::steady_clock::now())
                  .count();
  // The +1 rounds the truncated count up: 2.4 ms left truncates to 2 and waits 3. A due time
  // already past gives 0, and the cap keeps the value within int.
  int ms = left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 1 << 30));
  return current < 0 || ms < current ? ms : current;
}

std::chrono::milliseconds backend_connect_timeout() {
  // Read once, on the first call. The 9-digit cap keeps atol from overflowing, and 0 falls back to
  // 30 s.
  static const std::chrono::milliseconds timeout = [] {
    const char* text = std::getenv("PORTFWD_RELAY_CONNECT_TIMEOUT_MS");
    if (text && is_digit_text(text) && std::string_view(text).size() <= 9)
      if (long ms = std::atol(text); ms > 0) return std::chrono::milliseconds(ms);
    return std::chrono::milliseconds(30000);
  }();
  return timeout;
}

}  // namespace portfwd::relay_program
