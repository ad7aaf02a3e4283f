# Turns a file into a C++ source that defines it as a string.
# Usage: cmake -DINPUT=... -DOUTPUT=... -DSYMBOL=... -P embed_file.cmake
file(READ "${INPUT}" content HEX)
string(LENGTH "${content}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; do not edit.\n"
"#include <string_view>\n"
"namespace portfwd {\n"
"namespace {\n"
"const unsigned char data[] = {\n    ${bytes}0};\n"
"}  // namespace\n"
"extern const std::string_view ${SYMBOL}(reinterpret_cast<const char*>(data), ${byte_count});\n"
"}  // namespace portfwd\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
