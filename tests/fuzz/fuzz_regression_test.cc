// Replays the fuzz corpus (seeds and every case a fuzzer found) through the
// fuzz targets' checks in the ordinary build.
#include <gtest/gtest.h>

#include <filesystem>

#include "fuzz/fuzz_checks.h"
#include "support/test_support.h"

namespace portfwd {
namespace {

std::vector<std::filesystem::path> corpus(const char* name) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(std::string(PORTFWD_SOURCE_DIR) +
                                                           "/tests/fuzz/corpus/" + name))
    files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

void replay(const char* name, void (*check)(const std::uint8_t*, size_t)) {
  auto files = corpus(name);
  EXPECT_FALSE(files.empty());
  for (const auto& f : files) {
    std::string bytes = support::read_file(f.string());
    SCOPED_TRACE(f.filename().string());
    check(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
}

TEST(fuzz_corpus, config_cases) { replay("config", fuzz::check_config_text); }

TEST(fuzz_corpus, request_cases) { replay("request", fuzz::check_request_bytes); }

}  // namespace
}  // namespace portfwd
