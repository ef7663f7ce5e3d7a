# quelm_public_headers(<target> <header>...)
# Publishes headers of the calling folder under the one include root, reached
# as <quelm/PATH> with PATH the header's path from the source root:
#   platform/rtl/Classes.h  ->  #include <quelm/platform/rtl/Classes.h>
# In the build tree each header is linked into ${PROJECT_BINARY_DIR}/include,
# so only the listed headers are reachable that way; the install copies the
# same set. Headers left unlisted are internal: the library's own sources reach
# them with quotes from the source root ("core/internal/CoreInternal.h").
function(quelm_public_headers target)
  set(root ${PROJECT_BINARY_DIR}/include)
  file(RELATIVE_PATH rel_dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(h IN LISTS ARGN)
    set(src ${CMAKE_CURRENT_SOURCE_DIR}/${h})
    if(NOT EXISTS ${src})
      message(FATAL_ERROR "quelm_public_headers(${target}): no header ${src}")
    endif()
    get_filename_component(sub ${h} DIRECTORY)
    set(dst_dir ${root}/quelm/${rel_dir})
    if(sub)
      set(dst_dir ${dst_dir}/${sub})
    endif()
    file(MAKE_DIRECTORY ${dst_dir})
    get_filename_component(name ${h} NAME)
    file(CREATE_LINK ${src} ${dst_dir}/${name} SYMBOLIC)
    file(RELATIVE_PATH inst_dir ${root} ${dst_dir})
    set_property(TARGET ${target} APPEND PROPERTY QUELM_PUBLIC_HEADERS "${src}|${inst_dir}")
  endforeach()
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${root}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endfunction()
