# Cross build for 64-bit Windows with Debian's mingw-w64 (POSIX threads),
# linked statically, the libraries from scripts/windows-deps:
#
#   cmake -S . -B build/windows -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DQV_WINDOWS_DEPS="$(scripts/windows-deps)"
#
# Tests run under Wine (CMAKE_CROSSCOMPILING_EMULATOR); see scripts/test-windows.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QV_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QV_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QV_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${QV_MINGW_HOST}-windres)

# The toolchain file is read again for every check CMake compiles; the
# prefix travels with it.
if(NOT QV_WINDOWS_DEPS AND DEFINED ENV{QV_WINDOWS_DEPS})
  set(QV_WINDOWS_DEPS $ENV{QV_WINDOWS_DEPS})
endif()
set(QV_WINDOWS_DEPS "${QV_WINDOWS_DEPS}" CACHE PATH "Prefix of scripts/windows-deps")
set(ENV{QV_WINDOWS_DEPS} "${QV_WINDOWS_DEPS}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QV_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${QV_MINGW_HOST} ${QV_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config of the prefix alone, with the static libraries' own needs.
set(PKG_CONFIG_EXECUTABLE ${QV_WINDOWS_DEPS}/bin/pkg-config CACHE FILEPATH "")
set(OPENSSL_ROOT_DIR ${QV_WINDOWS_DEPS})
set(OPENSSL_USE_STATIC_LIBS TRUE)

# No runtime DLLs to look for beside the programs (libstdc++, winpthread).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(QV_WINE NAMES wine wine64)
if(QV_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QV_WINE})
endif()
