# cmake -DROOT=<folder> -DOUT=<file.cpp> -DFILES=<a;b;...> -P embed_assets.cmake
# Writes a C++ source with the bytes of each file under ROOT (paths relative
# to it), for ui::Assets(). Rewritten only when its text changes, so an
# unchanged console does not recompile.
set(body "// Generated from src/ui/assets; do not edit.\n#include \"ui/assets.hpp\"\n\nnamespace dorvane::ui {\n\nnamespace {\n")
set(table "")
set(index 0)
foreach(path IN LISTS FILES)
    file(READ ${ROOT}/${path} hex HEX)
    string(LENGTH "${hex}" hexLength)
    math(EXPR size "${hexLength} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(APPEND body "constexpr unsigned char kAsset${index}[] = {${bytes}0x00};\n")
    string(APPEND table "    {\"${path}\", {reinterpret_cast<const char*>(kAsset${index}), ${size}}},\n")
    math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "
// NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast)
const EmbeddedFile kFiles[] = {
${table}};
// NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
} // namespace

std::span<const EmbeddedFile> Assets() {
    return kFiles;
}

} // namespace dorvane::ui
")
if(EXISTS ${OUT})
    file(READ ${OUT} old)
endif()
if(NOT old STREQUAL body)
    file(WRITE ${OUT} "${body}")
endif()
