# SPDX-License-Identifier: MIT
# quenmar_find_network([REQUIRED]): finds libcurl (CURL::libcurl) and libsodium
# (quenmar::sodium) and sets QUENMAR_WITH_NETWORK when both are there. Without REQUIRED a missing
# one only leaves QUENMAR_WITH_NETWORK off.
#
# libsodium: vcpkg's CMake package on Windows builds that have one; pkg-config on a native build;
# in a cross build its header and library under the find root or CMAKE_PREFIX_PATH (the host's
# pkg-config would give the host's library).
function(quenmar_find_network)
  cmake_parse_arguments(N "REQUIRED" "" "" ${ARGN})
  set(required)
  set(quiet QUIET)
  if(N_REQUIRED)
    set(required REQUIRED)
    set(quiet)
  endif()

  find_package(CURL ${quiet} ${required})

  if(NOT TARGET quenmar::sodium)
    find_package(unofficial-sodium CONFIG QUIET)
    if(TARGET unofficial-sodium::sodium)
      add_library(quenmar::sodium INTERFACE IMPORTED GLOBAL)
      target_link_libraries(quenmar::sodium INTERFACE unofficial-sodium::sodium)
    elseif(NOT CMAKE_CROSSCOMPILING AND PKG_CONFIG_FOUND)
      pkg_check_modules(SODIUM ${quiet} ${required} IMPORTED_TARGET GLOBAL libsodium)
      if(TARGET PkgConfig::SODIUM)
        add_library(quenmar::sodium ALIAS PkgConfig::SODIUM)
      endif()
    else()
      find_path(QUENMAR_SODIUM_INCLUDE_DIR sodium.h ${required})
      find_library(QUENMAR_SODIUM_LIBRARY NAMES sodium libsodium ${required})
      if(QUENMAR_SODIUM_INCLUDE_DIR AND QUENMAR_SODIUM_LIBRARY)
        add_library(quenmar::sodium UNKNOWN IMPORTED GLOBAL)
        set_target_properties(quenmar::sodium PROPERTIES
          IMPORTED_LOCATION ${QUENMAR_SODIUM_LIBRARY}
          INTERFACE_INCLUDE_DIRECTORIES ${QUENMAR_SODIUM_INCLUDE_DIR})
      endif()
    endif()
  endif()

  if(TARGET CURL::libcurl AND TARGET quenmar::sodium)
    set(QUENMAR_WITH_NETWORK ON PARENT_SCOPE)
  else()
    set(QUENMAR_WITH_NETWORK OFF PARENT_SCOPE)
  endif()
endfunction()
