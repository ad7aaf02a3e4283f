// A name server that answers late, for the relay's tests: preloaded
// (LD_PRELOAD), it makes getaddrinfo of "{ms}.slow.test" wait that many
// milliseconds (at most 20 s) and then answer 127.0.0.1; every other name
// goes to the C library.
#include <dlfcn.h>
#include <netdb.h>
#include <time.h>

#include <cstdlib>
#include <cstring>

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** res) {
  using real_t = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static real_t real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "getaddrinfo"));
  static const char kSuffix[] = ".slow.test";
  size_t n = node ? std::strlen(node) : 0;
  if (n > sizeof kSuffix - 1 && std::strcmp(node + n - (sizeof kSuffix - 1), kSuffix) == 0) {
    long ms = std::atol(node);
    if (ms > 20000) ms = 20000;
    timespec wait{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&wait, &wait) != 0) {
    }
    return real("127.0.0.1", service, hints, res);
  }
  return real(node, service, hints, res);
}
