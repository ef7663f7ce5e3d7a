# quelm_library(<target> EXPORT <name>)
# Makes a library target part of the installed package: an alias
# quelm::<name>, the exported name <name>, its public headers (see
# quelm_public_headers) installed under include/quelm/..., and C++20 passed
# on to whoever links it.
function(quelm_library target)
  cmake_parse_arguments(ARG "" "EXPORT" "" ${ARGN})
  add_library(quelm::${ARG_EXPORT} ALIAS ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${ARG_EXPORT})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_compile_features(${target} INTERFACE cxx_std_20)
  else()
    target_compile_features(${target} PUBLIC cxx_std_20)
  endif()
  set_property(GLOBAL APPEND PROPERTY QUELM_INSTALLED_TARGETS ${target})
endfunction()

# Called once, after every layer was added: the install rules for every
# target made with quelm_library, the package configuration, its version file
# and the pkg-config file.
function(quelm_install_package)
  get_property(targets GLOBAL PROPERTY QUELM_INSTALLED_TARGETS)
  install(TARGETS ${targets} EXPORT QuelmIWSecurityTargets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  foreach(t IN LISTS targets)
    get_target_property(headers ${t} QUELM_PUBLIC_HEADERS)
    if(headers)
      foreach(entry IN LISTS headers)
        string(REPLACE "|" ";" parts "${entry}")
        list(GET parts 0 file)
        list(GET parts 1 dir)
        install(FILES ${file} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${dir})
      endforeach()
    endif()
  endforeach()
  install(FILES ${PROJECT_BINARY_DIR}/include/quelm/Version.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quelm)

  set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/QuelmIWSecurity)
  install(EXPORT QuelmIWSecurityTargets NAMESPACE quelm:: DESTINATION ${cmake_dir})
  include(CMakePackageConfigHelpers)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuelmIWSecurityConfig.cmake.in
                                ${PROJECT_BINARY_DIR}/QuelmIWSecurityConfig.cmake
                                INSTALL_DESTINATION ${cmake_dir})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuelmIWSecurityConfigVersion.cmake
                                   COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/QuelmIWSecurityConfig.cmake
                ${PROJECT_BINARY_DIR}/QuelmIWSecurityConfigVersion.cmake
                ${PROJECT_SOURCE_DIR}/cmake/Resources.cmake
                ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
          DESTINATION ${cmake_dir})

  # pkg-config: the libraries in link order, top layer first.
  set(libs "")
  set(order ${targets})
  list(REVERSE order)
  foreach(t IN LISTS order)
    get_target_property(type ${t} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      string(APPEND libs " -l${t}")
    endif()
    get_target_property(opts ${t} INTERFACE_LINK_OPTIONS)
    foreach(o IN LISTS opts)
      if(o MATCHES "^LINKER:(.*)")
        string(APPEND libs " -Wl,${CMAKE_MATCH_1}")
      endif()
    endforeach()
  endforeach()
  # Relocatable: the prefix is found from where pkg-config found the file,
  # so an install with any --prefix (or a copied tree) needs no rewriting.
  # Only an absolute library or include folder is written as it is.
  file(RELATIVE_PATH pc_up "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  string(REGEX REPLACE "/$" "" pc_up "${pc_up}")
  foreach(kind LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
      set(pc_${kind} "${CMAKE_INSTALL_${kind}}")
    else()
      set(pc_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
    endif()
  endforeach()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/quelm.pc.in ${PROJECT_BINARY_DIR}/quelm.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/quelm.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

# quelm_keep_initializer(<target> <symbol>)
# A static library's registration code runs only if the linker keeps its
# object file; naming the file's anchor symbol as undefined for everyone who
# links the target keeps it, without any code having to call it.
function(quelm_keep_initializer target symbol)
  target_link_options(${target} INTERFACE "LINKER:--undefined=${symbol}")
endfunction()
