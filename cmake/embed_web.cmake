# Turns the page's files into one C++ source: web/index.html as the page
# template, every other file as a static file served under /static/.
# Usage: cmake -DWEB_DIR=... -DFILES="index.html;page.css;js/main.mjs" -DOUTPUT=... -P embed_web.cmake
set(out "// Generated from ${WEB_DIR}; do not edit.\n#include \"control/static_files.h\"\n\nnamespace portfwd {\nnamespace {\n")
set(table "")
set(n 0)
foreach(name ${FILES})
  file(READ "${WEB_DIR}/${name}" content HEX)
  string(LENGTH "${content}" hex_length)
  math(EXPR byte_count "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
  string(APPEND out "// ${name}\nconst unsigned char file_${n}[] = {\n    ${bytes}0};\n")
  if(name STREQUAL "index.html")
    set(page "std::string_view(reinterpret_cast<const char*>(file_${n}), ${byte_count})")
  else()
    if(name MATCHES "\\.css$")
      set(type "text/css; charset=utf-8")
    elseif(name MATCHES "\\.m?js$")
      set(type "text/javascript; charset=utf-8")
    else()
      set(type "application/octet-stream")
    endif()
    string(APPEND table "    {\"/static/${name}\", \"${type}\", std::string_view(reinterpret_cast<const char*>(file_${n}), ${byte_count})},\n")
  endif()
  math(EXPR n "${n} + 1")
endforeach()
string(APPEND out "}  // namespace\n\nextern const std::string_view page_template = ${page};\n\n"
       "const std::vector<static_file>& embedded_static_files() {\n"
       "  static const std::vector<static_file>* files = new std::vector<static_file>{\n${table}  };\n"
       "  return *files;\n}\n\n}  // namespace portfwd\n")
file(WRITE "${OUTPUT}.tmp" "${out}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
