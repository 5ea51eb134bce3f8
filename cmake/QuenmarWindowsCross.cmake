# The mingw-w64 cross build (cmake/toolchain-mingw64.cmake) against the static libraries that
# tools/windows-deps.sh builds from Debian's sources. Included once the libraries were found,
# before the folders that use them.
if(NOT (WIN32 AND CMAKE_CROSSCOMPILING))
  return()
endif()

# nlohmann-json is one header, but the host's package config would put the host's whole
# /usr/include before the cross compiler's own headers: its folder alone is copied, and every
# find_package(nlohmann_json) later finds this target already there.
if(NOT TARGET nlohmann_json::nlohmann_json)
  find_path(QUENMAR_NLOHMANN_HOST_DIR nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH
    REQUIRED)
  file(COPY ${QUENMAR_NLOHMANN_HOST_DIR}/nlohmann DESTINATION ${CMAKE_BINARY_DIR}/third_party/include)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${CMAKE_BINARY_DIR}/third_party/include)
endif()

# Static libcurl and libsodium: their headers would declare DLL imports without these
# definitions, and libcurl's Windows TLS (schannel) and sockets need the system's libraries.
if(TARGET CURL::libcurl AND CURL_LIBRARY_RELEASE MATCHES "\\.a$"
   AND NOT CURL_LIBRARY_RELEASE MATCHES "\\.dll\\.a$")
  set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
  set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_LINK_LIBRARIES
    bcrypt advapi32 crypt32 ws2_32)
endif()
if(TARGET quenmar::sodium AND QUENMAR_SODIUM_LIBRARY MATCHES "\\.a$"
   AND NOT QUENMAR_SODIUM_LIBRARY MATCHES "\\.dll\\.a$")
  set_property(TARGET quenmar::sodium APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)
endif()
