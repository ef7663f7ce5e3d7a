# Embeds files into a target as a table of name -> bytes, registered with the
# run-time library's resource registry before main runs.
#   quelm_embed_resources(<target> [LIBRARY] FILES <file>...)
# A relative path is taken from the calling CMakeLists.txt's folder, as
# add_executable takes its sources. A resource's name is its file name
# without the extension; lookups ignore
# case and search the tables of applications (the default) before those
# marked LIBRARY, so an application's own TIWEditUserForm.layout replaces the
# library's. Each file becomes its own generated translation unit, so changing
# one image recompiles one small file.
# An application's table in a static library is kept by the linker through
# an undefined-symbol reference that travels with the target, so no code has
# to name it. A LIBRARY table is kept only where the library's code names its
# anchor, quelm_resource_table_<target> (see KeepResourceTable in
# platform/rtl/Resources.h): a program carries a library's layouts and images
# when it links the forms that use them, and not when it links the library
# for something else.
function(quelm_embed_resources target)
  cmake_parse_arguments(ARG "LIBRARY" "" "FILES" ${ARGN})
  set(gen_dir ${CMAKE_CURRENT_BINARY_DIR}/embedded_${target})
  file(MAKE_DIRECTORY ${gen_dir})
  string(MAKE_C_IDENTIFIER "${target}" id)
  set(sources "")
  set(entries "")
  set(decls "")
  set(i 0)
  set(files "")
  foreach(f IN LISTS ARG_FILES)
    # Inside a function this is still the caller's folder.
    cmake_path(ABSOLUTE_PATH f BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE)
    list(APPEND files "${f}")
  endforeach()
  list(SORT files)
  foreach(f IN LISTS files)
    get_filename_component(name ${f} NAME_WE)
    get_filename_component(ext ${f} EXT)
    string(SUBSTRING "${ext}" 1 -1 ext)
    set(out ${gen_dir}/res_${i}.cpp)
    set(sym quelm_res_${id}_${i})
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DIN=${f} -DOUT=${out} -DSYM=${sym} -P ${QUELM_EMBED_SCRIPT}
      DEPENDS ${f} ${QUELM_EMBED_SCRIPT}
      COMMENT "Embedding ${name}.${ext}"
      VERBATIM)
    list(APPEND sources ${out})
    string(APPEND decls "extern const unsigned char ${sym}[]; extern const std::size_t ${sym}_size;\n")
    string(APPEND entries "  {\"${name}\", \"${ext}\", ${sym}, ${sym}_size},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  if(ARG_LIBRARY)
    set(layer Library)
  else()
    set(layer Application)
  endif()
  set(anchor quelm_resource_table_${id})
  set(table ${gen_dir}/resource_table.cpp)
  file(CONFIGURE OUTPUT ${table} CONTENT
"// Generated: the embedded resources of ${target}.
#include <cstddef>
#include <quelm/platform/rtl/Resources.h>
${decls}
namespace {
const quelm::TResourceData kTable[] = {
${entries}  {\"\", \"\", nullptr, 0}
};
const bool kRegistered = (quelm::RegisterResourceTable(\"${target}\", {kTable, ${i}}, quelm::TResourceLayer::${layer}), true);
}  // namespace
// The anchor that keeps this table in a program (see the comment of
// quelm_embed_resources in cmake/Resources.cmake).
extern \"C\" const bool ${anchor} = kRegistered;
")
  target_sources(${target} PRIVATE ${sources} ${table})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "STATIC_LIBRARY" AND NOT ARG_LIBRARY)
    target_link_options(${target} INTERFACE "LINKER:--undefined=${anchor}")
  endif()
endfunction()

set(QUELM_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/EmbedFile.cmake CACHE INTERNAL "")
