# Writes OUTPUT, a C++ source holding the files of BASE_DIR listed in FILES (paths
# relative to BASE_DIR, "|"-separated) as byte arrays, with lookup by path.
# Run as: cmake -DOUTPUT=... -DBASE_DIR=... -DFILES=... -DNAMESPACE=... -P embed_files.cmake
string(REPLACE "|" ";" FILES "${FILES}")
set(body "")
set(table "")
set(index 0)
foreach(relative IN LISTS FILES)
  file(READ "${BASE_DIR}/${relative}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  # Long lines are fine for the compiler; break them now and then for editors.
  string(REGEX REPLACE "((('\\\\x[0-9a-f][0-9a-f]',){32}))" "\\1\n" bytes "${bytes}")
  get_filename_component(extension "${relative}" LAST_EXT)
  string(TOLOWER "${extension}" extension)
  set(type "application/octet-stream")
  if(extension STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(extension STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(extension STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(extension STREQUAL ".json")
    set(type "application/json")
  elseif(extension STREQUAL ".png")
    set(type "image/png")
  elseif(extension STREQUAL ".svg")
    set(type "image/svg+xml")
  elseif(extension STREQUAL ".md")
    set(type "text/markdown; charset=utf-8")
  endif()
  string(APPEND body "alignas(16) const char kFile${index}[] = {${bytes}'\\0'};\n")
  string(APPEND table "    {\"${relative}\", \"${type}\", std::string_view(kFile${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE "${OUTPUT}.tmp" "// Generated from ${BASE_DIR} at build time; do not edit.
#include <span>

#include \"assets/embedded.h\"

namespace ${NAMESPACE} {
namespace {
${body}
const assets::File kFiles[] = {
${table}    {\"\", \"\", std::string_view()},
};
}  // namespace

const assets::File* find(std::string_view path) {
  for (const auto& file : std::span(kFiles, ${index})) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

}  // namespace ${NAMESPACE}
")
# Only a changed file touches the target, so unchanged assets rebuild nothing.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
