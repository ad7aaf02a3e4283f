#include "event_loop.h"

#include <sys/resource.h>

#include <cstdlib>

namespace portfwd::relay_program {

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

void set_interest(int epoll_fd, int fd, watch* w, std::uint32_t events, std::uint32_t& registered) {
  if (events == registered) return;
  if (events == 0) {
    ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  } else {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = w;
    ::epoll_ctl(epoll_fd, registered == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
  }
  registered = events;
}

std::size_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur == RLIM_INFINITY ? (1u << 20) : static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace portfwd::relay_program
