# Writes a C++ header that holds files as byte arrays (run with cmake -P at build time).
#   -DOUTPUT=<header> -DNAMESPACE=<c++ namespace> -DFILES=<file|file...>
# Each file becomes `inline constexpr std::string_view <name>`, its name made from the file name
# ("bridge.js" gives bridge_js).
string(REPLACE "|" ";" FILES "${FILES}")
set(text "// Generated from the files named below; edit those instead.\n#pragma once\n\n")
string(APPEND text "#include <string_view>\n\nnamespace ${NAMESPACE} {\n")
foreach(file IN LISTS FILES)
    get_filename_component(name ${file} NAME)
    string(MAKE_C_IDENTIFIER ${name} id)
    file(READ ${file} hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR size "${hex_length} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    string(APPEND text "\n// ${name}\ninline constexpr char ${id}_bytes[] = {${bytes}'\\0'};\n")
    string(APPEND text "inline constexpr std::string_view ${id}{${id}_bytes, ${size}};\n")
endforeach()
string(APPEND text "\n}  // namespace ${NAMESPACE}\n")
file(WRITE ${OUTPUT}.tmp "${text}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
