# Installing and packaging, the way each platform's users expect:
#   Linux:   cmake --install puts bin/fanfetch and share/man/man1/fanfetch.1 under the prefix;
#            cpack makes a .deb.
#   Windows: fanfetch.exe with the licence texts of the libraries linked into it (OpenSSL,
#            nghttp2, libidn2, libunistring, zlib) in licenses/; cpack makes a .zip.
include(GNUInstallDirs)

if(WIN32)
  install(TARGETS fanfetch RUNTIME DESTINATION .)
  if(FANFETCH_WINDOWS_DEPS)
    install(DIRECTORY ${FANFETCH_WINDOWS_DEPS}/licenses/ DESTINATION licenses)
  endif()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  install(TARGETS fanfetch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/docs/fanfetch.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # the library packages fanfetch links against
  set(CPACK_DEBIAN_PACKAGE_SECTION web)
  set(CPACK_PACKAGE_CONTACT "fanfetch developers")
endif()

set(CPACK_PACKAGE_NAME fanfetch)
set(CPACK_PACKAGE_VERSION 0.1.0)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Fetches many URLs at once and reports the time and size of each")
include(CPack)
