// libFuzzer target: raw request bytes through the HTTP server and its form
// decoding.
#include "fuzz/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  portfwd::fuzz::check_request_bytes(data, size);
  return 0;
}
