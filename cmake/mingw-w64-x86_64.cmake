# Cross-building fanfetch.exe on Debian: 64-bit Windows with mingw-w64's GCC in its posix
# threads flavour (std::thread and std::mutex, which Asio and our resolver pool use).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(FANFETCH_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${FANFETCH_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${FANFETCH_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${FANFETCH_MINGW_HOST}-windres)
set(CMAKE_AR ${FANFETCH_MINGW_HOST}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${FANFETCH_MINGW_HOST}-gcc-ranlib-posix CACHE FILEPATH "")

# Only the cross sysroot and the libraries built for Windows (FANFETCH_WINDOWS_DEPS, from
# scripts/windows-deps.sh) are searched for headers and libraries; programs come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${FANFETCH_MINGW_HOST} ${FANFETCH_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES FANFETCH_WINDOWS_DEPS)

# pkg-config looks at the Windows libraries only.
set(ENV{PKG_CONFIG_LIBDIR} "${FANFETCH_WINDOWS_DEPS}/lib/pkgconfig:/usr/${FANFETCH_MINGW_HOST}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# One program that needs no DLL beyond Windows' own: the C and C++ runtimes and winpthreads
# are linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests run the programs under wine.
find_program(FANFETCH_WINE wine)
if(FANFETCH_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${FANFETCH_WINE})
endif()
