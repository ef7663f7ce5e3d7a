# Embeds files into a static library as a name -> bytes table.
#   quelm_embed_resources(<target> FILES <file>...)
# A resource's name is its file name without the extension; the lookup of
# names ignores case. Each file becomes its own generated translation unit, so
# changing one image recompiles one small file.
function(quelm_embed_resources target)
  cmake_parse_arguments(ARG "" "" "FILES" ${ARGN})
  set(gen_dir ${CMAKE_CURRENT_BINARY_DIR}/embedded)
  file(MAKE_DIRECTORY ${gen_dir})
  set(sources "")
  set(entries "")
  set(decls "")
  set(i 0)
  list(SORT ARG_FILES)
  foreach(f IN LISTS ARG_FILES)
    get_filename_component(name ${f} NAME_WE)
    get_filename_component(ext ${f} EXT)
    string(SUBSTRING "${ext}" 1 -1 ext)
    set(out ${gen_dir}/res_${i}.cpp)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DIN=${f} -DOUT=${out} -DSYM=quelm_res_${i} -P ${QUELM_EMBED_SCRIPT}
      DEPENDS ${f} ${QUELM_EMBED_SCRIPT}
      COMMENT "Embedding ${name}.${ext}"
      VERBATIM)
    list(APPEND sources ${out})
    string(APPEND decls "extern const unsigned char quelm_res_${i}[]; extern const std::size_t quelm_res_${i}_size;\n")
    string(APPEND entries "  {\"${name}\", \"${ext}\", quelm_res_${i}, quelm_res_${i}_size},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  set(table ${gen_dir}/resource_table.cpp)
  file(CONFIGURE OUTPUT ${table} CONTENT
"// Generated: the table of embedded resources.
#include <cstddef>
#include <quelm/resources/Resources.h>
${decls}
namespace quelm::detail {
extern const TResourceData kResourceTable[] = {
${entries}  {\"\", \"\", nullptr, 0}
};
extern const std::size_t kResourceCount = ${i};
}  // namespace quelm::detail
")
  target_sources(${target} PRIVATE ${sources} ${table})
endfunction()

set(QUELM_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/EmbedFile.cmake CACHE INTERNAL "")
