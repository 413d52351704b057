# The Windows build (cross-built with cmake/mingw-w64-x86_64.cmake): the libraries from
# scripts/windows-deps.sh and Debian's mingw zlib, all linked statically, and the Windows
# libraries they call. Included by the top-level CMakeLists.txt before its find_package calls.

set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS TRUE)
if(FANFETCH_WINDOWS_DEPS)
  set(OPENSSL_ROOT_DIR ${FANFETCH_WINDOWS_DEPS})
endif()

# Standalone Asio is header-only and lives in /usr/include, which must not be searched by the
# cross compiler (Linux headers would stand in for mingw's). A folder that holds only Asio
# takes its place.
set(FANFETCH_ASIO_INCLUDE ${CMAKE_BINARY_DIR}/asio-include)
file(MAKE_DIRECTORY ${FANFETCH_ASIO_INCLUDE})
file(CREATE_LINK /usr/include/asio.hpp ${FANFETCH_ASIO_INCLUDE}/asio.hpp SYMBOLIC)
file(CREATE_LINK /usr/include/asio ${FANFETCH_ASIO_INCLUDE}/asio SYMBOLIC)

# What every Windows target of ours needs beyond the libraries found the usual way; given to
# the interface target that every layer links.
function(fanfetch_windows_target target)
  target_include_directories(${target} SYSTEM INTERFACE ${FANFETCH_ASIO_INCLUDE})
  # Windows 10 and later; the Windows headers without their min/max macros.
  target_compile_definitions(${target} INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX
                                                 NGHTTP2_STATICLIB)
  target_link_libraries(${target} INTERFACE ws2_32 mswsock crypt32 bcrypt advapi32 user32)
endfunction()

# GoogleTest has no mingw package: it is built from the sources that libgtest-dev installs.
macro(fanfetch_windows_gtest)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # GoogleTest 1.12 and later name their targets so themselves.
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
endmacro()
