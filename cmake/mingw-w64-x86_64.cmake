# Cross-building for 64-bit Windows with Debian's MinGW-w64 (posix threads:
# std::thread and std::mutex go through winpthreads).
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#     -DMINGW_EXTRA_ROOTS="<prefix of scripts/windows-deps.sh>"
# MINGW_EXTRA_ROOTS: further prefixes holding Windows libraries (wxMSW,
# GoogleTest, libpng, ...); they become find roots so that FindwxWidgets and
# FindGTest see them, and the host's Linux libraries are never picked up.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER   ${MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-posix)
set(CMAKE_ASM_COMPILER ${MINGW_TRIPLE}-gcc-posix)
set(CMAKE_RC_COMPILER  ${MINGW_TRIPLE}-windres)

# Try-compiles see the same extra roots.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MINGW_EXTRA_ROOTS)
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE} ${MINGW_EXTRA_ROOTS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The host's pkg-config would find the Linux libusb and GIO.
set(PKG_CONFIG_EXECUTABLE ${MINGW_TRIPLE}-pkg-config CACHE FILEPATH "")
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# GCC 12 with MinGW's libstdc++ reports overlaps that cannot happen in
# std::string concatenations at -O2 (-Wrestrict, GCC bug 105329), which
# -Werror would turn into errors.
set(CMAKE_CXX_FLAGS_INIT "-Wno-restrict")

# Every program links the C and C++ runtimes and winpthreads statically: an
# .exe needs no DLL beyond Windows' own.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
