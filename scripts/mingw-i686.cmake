# Cross-compiles for 32-bit Windows with Debian's mingw-w64:
#   cmake -S . -B build/win32 -DCMAKE_TOOLCHAIN_FILE=scripts/mingw-i686.cmake
set(CMAKE_SYSTEM_PROCESSOR x86)
set(MORVELT_MINGW_TARGET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
