# What both mingw-w64 toolchain files share; each sets CMAKE_SYSTEM_PROCESSOR
# and MORVELT_MINGW_TARGET, then includes this.
set(CMAKE_SYSTEM_NAME Windows)

# The posix thread model: our VISA library uses std::thread and std::mutex,
# which the win32 model of this compiler version does not provide.
set(CMAKE_C_COMPILER ${MORVELT_MINGW_TARGET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MORVELT_MINGW_TARGET}-g++-posix)
set(CMAKE_RC_COMPILER ${MORVELT_MINGW_TARGET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MORVELT_MINGW_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libstdc++, libgcc and winpthread go inside every executable and DLL, so
# that nothing but the system's own DLLs is needed beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
