# SPDX-License-Identifier: MIT
# Cross build for 64-bit Windows with mingw-w64 (Debian: g++-mingw-w64-x86-64-posix).
#
# The posix thread model is required: with the win32 model GCC's libstdc++ has no
# std::mutex, std::thread or std::condition_variable. The run time is linked statically
# so the programs run without mingw's DLLs beside them (also under wine).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUENMAR_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUENMAR_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUENMAR_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${QUENMAR_MINGW_PREFIX}-windres)

# The mingw system root, and the folders given as CMAKE_PREFIX_PATH (the libraries
# tools/windows-deps.sh builds, GoogleTest, Qt): libraries and headers are taken from these
# alone, never from the host's /usr.
set(CMAKE_FIND_ROOT_PATH /usr/${QUENMAR_MINGW_PREFIX} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# The window links Qt's DLLs, which use mingw's DLLs: its build passes an empty
# CMAKE_EXE_LINKER_FLAGS and ships those beside it instead, so there is one C++ run time.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests and other built programs run under wine when it is there.
find_program(QUENMAR_WINE NAMES wine wine64)
if(QUENMAR_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUENMAR_WINE})
endif()
