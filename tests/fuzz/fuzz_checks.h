// The properties the fuzz targets check, shared with the regression test that
// replays their corpus in the ordinary build.
#pragma once

#include <cstddef>
#include <cstdint>

namespace portfwd::fuzz {

// config.json text: reading never crashes, and a table that saves reads back
// to the same records.  Aborts when a property fails.
void check_config_text(const std::uint8_t* data, size_t size);

// Raw bytes sent as one HTTP request to an in-process server whose routes
// echo the decoded form: the server answers or closes, keeps no state, and
// answers the next request.  Aborts when a property fails.
void check_request_bytes(const std::uint8_t* data, size_t size);

}  // namespace portfwd::fuzz
