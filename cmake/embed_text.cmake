# Build-time embedding of a small text file as a C array: cmake -DINPUT=<file> -DOUTPUT=<cpp>
# -DSYMBOL=<name> [-DSTRIP_NEWLINE=ON] -P embed_text.cmake. Defines `<name>` (the bytes,
# NUL-terminated) and `<name>_size` (without the NUL). With STRIP_NEWLINE, one trailing newline
# of the file is not part of the text.
file(READ ${INPUT} hex HEX)
if(STRIP_NEWLINE)
  string(REGEX REPLACE "0a$" "" hex "${hex}")
endif()
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE ${OUTPUT}.tmp "// Generated from ${INPUT}; do not edit.\n#include <cstddef>\n"
  "extern \"C\" const char ${SYMBOL}[] = {\n  ${bytes}'\\0'};\n"
  "extern \"C\" const std::size_t ${SYMBOL}_size = ${size};\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
