# cmake -DIN=<file> -DOUT=<cpp> -DSYM=<symbol> -P EmbedFile.cmake
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" len)
math(EXPR size "${len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT} "// Generated from ${IN}\n#include <cstddef>\nextern const unsigned char ${SYM}[] = {\n${bytes}0x00};\nextern const std::size_t ${SYM}_size = ${size};\n")
