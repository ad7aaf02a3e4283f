/*
 * Walks text one sequence at a time with a single validator that gives each well-formed sequence's
 * byte length, or 0 at a bad byte. Validation stops at the first 0; counting and cutting step over
 * a bad byte as a one-byte unit; repair puts one replacement sequence in place of each bad byte
 * and copies good sequences as they are.
 */
#include "sys/utf8.h"

namespace portfwd {
namespace {

// The length of the well-formed sequence starting at text[i], or 0.
size_t sequence_length(std::string_view text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(i);
  size_t left = text.size() - i;
  auto continuation = [&](size_t k) { return k < text.size() && (byte(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && continuation(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !continuation(i + 1) || !continuation(i + 2)) return 0;
    unsigned char d = byte(i + 1);
    if (c == 0xE0 && d < 0xA0) return 0;  // overlong
    if (c == 0xED && d > 0x9F) return 0;  // a surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) return 0;
    unsigned char d = byte(i + 1);
    if (c == 0xF0 && d < 0x90) return 0;  // overlong
    if (c == 0xF4 && d > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  // Left here: continuation bytes used as leads, the overlong leads 0xC0 and 0xC1, and 0xF5 to
  // 0xFF.
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

size_t utf8_characters(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size();) {
    size_t n = sequence_length(text, i);
    // A bad byte counts as one character, so ill-formed text still gets a finite count.
    i += n ? n : 1;
    ++count;
  }
  return count;
}

std::string cut_utf8(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  static constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
  // Example: max_bytes 5 leaves room 2 for whole sequences before the 3-byte ellipsis; with
  // max_bytes below 3 the room is 0, no ellipsis fits and the result is empty.
  size_t room = max_bytes >= kEllipsis.size() ? max_bytes - kEllipsis.size() : 0;
  size_t end = 0;
  for (size_t i = 0; i < text.size();) {
    size_t n = sequence_length(text, i);
    if (n == 0) n = 1;
    // A bad byte is taken as one byte, so the cut never splits a well-formed sequence.
    if (i + n > room) break;
    i += n;
    end = i;
  }
  std::string out(text.substr(0, end));
  if (max_bytes >= kEllipsis.size()) out += kEllipsis;
  return out;
}

std::string repair_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t n = sequence_length(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace portfwd
