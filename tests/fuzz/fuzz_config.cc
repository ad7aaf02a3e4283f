// libFuzzer target: the reading (and saving back) of config.json.
#include "fuzz/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  portfwd::fuzz::check_config_text(data, size);
  return 0;
}
