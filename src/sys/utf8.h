// UTF-8 text as it arrives from outside (form fields, files): whether it is
// valid, how many characters it holds, and cutting it without splitting a
// character.  Pure functions; no lock, no I/O.
//
// Valid means well-formed UTF-8 as RFC 3629 has it: shortest forms only, no
// surrogates (U+D800 to U+DFFF), nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace portfwd {

bool is_valid_utf8(std::string_view text);

// The code points of valid text.
size_t utf8_characters(std::string_view text);

// At most `max_bytes` of valid text, cut at a character boundary, with "…"
// in place of what was cut (the result then still fits).
std::string cut_utf8(std::string_view text, size_t max_bytes);

// The text with every ill-formed sequence replaced by U+FFFD.
std::string repair_utf8(std::string_view text);

}  // namespace portfwd
