# Cross-build for 64-bit Windows with Debian's MinGW-w64 (the posix thread
# model, whose C++ library has std::thread and std::mutex), as
# scripts/windows.sh uses it:
#
#   cmake -S . -B build/win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#
# The libraries the programs link (SQLite, pugixml, libsodium, RE2, and
# GoogleTest for the tests) come from the prefix that scripts/windows.sh
# cross-builds from Debian's sources: build/win-deps/prefix of the source
# tree, or the folder named by VEK_WIN_DEPS in the environment. Programs are
# linked statically, so that a bare Windows (or Wine) runs them with nothing
# beside them, and run through Wine where the build or the tests run them.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VEK_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VEK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VEK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VEK_MINGW_TRIPLE}-windres)

if(DEFINED ENV{VEK_WIN_DEPS} AND NOT "$ENV{VEK_WIN_DEPS}" STREQUAL "")
  set(VEK_WIN_DEPS "$ENV{VEK_WIN_DEPS}")
else()
  get_filename_component(VEK_WIN_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build/win-deps/prefix" ABSOLUTE)
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${VEK_MINGW_TRIPLE} ${VEK_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives only: a DLL of MinGW's runtime beside each program would
# have to be shipped and found.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# pkg-config must read the cross-built libraries' files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${VEK_WIN_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# The build runs its own tools (altio_names) and ctest runs the tests
# through Wine. WINEPREFIX and WINEDEBUG come from the environment.
find_program(VEK_WINE NAMES wine wine64)
if(VEK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VEK_WINE})
endif()
