# Installing and packaging, the way each platform's users expect:
#   Linux:   cmake --install puts five files under the prefix: bin/fanfetch (stripped only
#            with --strip), share/man/man1/fanfetch.1.gz, share/doc/fanfetch/copyright and
#            changelog.Debian.gz, and share/lintian/overrides/fanfetch; cpack makes a .deb of
#            them. `cmake --workflow --preset release` builds it from a Release build (the
#            release preset: hardened, no debug information, stripped).
#   Windows: fanfetch.exe with the licence texts of everything linked into it (OpenSSL,
#            nghttp2, libidn2, libunistring, zlib, Asio, the mingw-w64 and GCC runtimes, the
#            GPL-3 they build on) and fanfetch's own notice in licenses/; cpack makes a .zip.
# The version is project()'s; the Debian revision, the release date and the maintainer are
# those of packaging/changelog's latest entry, which must be for that version.
include(GNUInstallDirs)

# Folders that install and cpack make are 0755 whatever the umask of the one who builds.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(fanfetch_changelog ${CMAKE_SOURCE_DIR}/packaging/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${fanfetch_changelog})
file(STRINGS ${fanfetch_changelog} fanfetch_entry REGEX "^fanfetch \\(" LIMIT_COUNT 1)
if(NOT fanfetch_entry MATCHES "^fanfetch \\(([0-9.]+)-([0-9A-Za-z.+~]+)\\) ")
  message(FATAL_ERROR "packaging/changelog: no entry 'fanfetch (VERSION-REVISION) ...' at the top")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/changelog's latest entry is for ${CMAKE_MATCH_1} but project() "
                      "says ${PROJECT_VERSION}: add an entry for ${PROJECT_VERSION} at its top")
endif()
set(FANFETCH_DEBIAN_REVISION ${CMAKE_MATCH_2})
file(STRINGS ${fanfetch_changelog} fanfetch_trailer REGEX "^ -- " LIMIT_COUNT 1)
if(NOT fanfetch_trailer MATCHES "^ -- (.+ <[^>]+>)  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ")
  message(FATAL_ERROR "packaging/changelog: the latest entry's ' -- NAME <MAIL>  DATE' line is malformed")
endif()
set(FANFETCH_MAINTAINER ${CMAKE_MATCH_1})
set(fanfetch_day ${CMAKE_MATCH_2})
set(fanfetch_month_name ${CMAKE_MATCH_3})
set(fanfetch_year ${CMAKE_MATCH_4})
set(fanfetch_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND fanfetch_months ${fanfetch_month_name} fanfetch_month)
if(fanfetch_month LESS 0)
  message(FATAL_ERROR "packaging/changelog: no month '${fanfetch_month_name}' in the latest entry's date")
endif()
math(EXPR fanfetch_month "${fanfetch_month} + 1")
foreach(part fanfetch_month fanfetch_day)  # two digits each: "8" or "08" gives "08"
  string(LENGTH "${${part}}" fanfetch_digits)
  if(fanfetch_digits EQUAL 1)
    string(PREPEND ${part} 0)
  endif()
endforeach()
# The man page's date: the day of the release, as packaging/changelog gives it.
set(FANFETCH_RELEASE_DATE ${fanfetch_year}-${fanfetch_month}-${fanfetch_day})

if(WIN32)
  install(TARGETS fanfetch RUNTIME DESTINATION .)
  if(FANFETCH_WINDOWS_DEPS)
    # OpenSSL, nghttp2, libidn2, libunistring and zlib, as scripts/windows-deps.sh collects them.
    install(DIRECTORY ${FANFETCH_WINDOWS_DEPS}/licenses/ DESTINATION licenses)
  endif()
  # What else the static program holds: Asio (compiled in from libasio-dev's headers), the
  # mingw-w64 C runtime and winpthreads, and GCC's libstdc++ and libgcc (under the GCC Runtime
  # Library Exception). Their Debian packages' notices; install fails if one is missing.
  install(FILES /usr/share/doc/libasio-dev/copyright DESTINATION licenses
          RENAME asio-copyright.txt)
  install(FILES /usr/share/doc/mingw-w64-x86-64-dev/copyright DESTINATION licenses
          RENAME mingw-w64-runtime-copyright.txt)
  install(FILES /usr/share/doc/gcc-mingw-w64-base/copyright DESTINATION licenses
          RENAME gcc-runtime-copyright.txt)
  # The GPL version 3, which the LGPL version 3 (libidn2, libunistring) and GCC's exception
  # add to; Debian's base-files has its text.
  install(FILES /usr/share/common-licenses/GPL-3 DESTINATION licenses RENAME GPL-3.txt)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/windows-notice.txt DESTINATION licenses
          RENAME fanfetch.txt)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  # The man page with its version and date filled in, compressed as Debian's policy asks
  # (-n: no name or time stamp in the header, so the same page gives the same bytes).
  set(fanfetch_doc ${CMAKE_BINARY_DIR}/doc)
  configure_file(${CMAKE_SOURCE_DIR}/docs/fanfetch.1 ${fanfetch_doc}/fanfetch.1 @ONLY)
  add_custom_command(
    OUTPUT ${fanfetch_doc}/fanfetch.1.gz
    COMMAND gzip -9nc ${fanfetch_doc}/fanfetch.1 > ${fanfetch_doc}/fanfetch.1.gz
    DEPENDS ${fanfetch_doc}/fanfetch.1)
  add_custom_command(
    OUTPUT ${fanfetch_doc}/changelog.Debian.gz
    COMMAND gzip -9nc ${fanfetch_changelog} > ${fanfetch_doc}/changelog.Debian.gz
    DEPENDS ${fanfetch_changelog})
  add_custom_target(fanfetch_doc ALL
                    DEPENDS ${fanfetch_doc}/fanfetch.1.gz ${fanfetch_doc}/changelog.Debian.gz)

  install(TARGETS fanfetch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${fanfetch_doc}/fanfetch.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${fanfetch_doc}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # The lintian tags this package overrides, each with its reason (docs/packaging.md).
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME fanfetch)
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # fanfetch_VERSION-REVISION_ARCH.deb
  set(CPACK_DEBIAN_PACKAGE_RELEASE ${FANFETCH_DEBIAN_REVISION})
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # the library packages fanfetch links against
  set(CPACK_DEBIAN_PACKAGE_SECTION web)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${FANFETCH_MAINTAINER})
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
  set(CPACK_PACKAGE_DESCRIPTION
      "fanfetch takes URLs as its arguments, fetches them all at once with HTTP GET\n"
      "and prints, as each one finishes, the seconds it took, the size of its body\n"
      "and the URL, or the exact error that stopped it, and then the total elapsed\n"
      "time. It speaks HTTP/1.1 and HTTP/2 over TLS 1.2 and 1.3 (certificates always\n"
      "verified), decodes gzip bodies, follows redirects and takes HTTP, HTTPS and\n"
      "SOCKS5 proxies from the environment.")
  string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
endif()

set(CPACK_PACKAGE_NAME fanfetch)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
set(CPACK_PACKAGE_CONTACT ${FANFETCH_MAINTAINER})
# A package holds the program without its symbol table and debug information.
set(CPACK_STRIP_FILES ON)
# The time stamps inside a package: the commit's time unless SOURCE_DATE_EPOCH is set, so that
# one commit always gives the same bytes.
set(CPACK_FANFETCH_SOURCE_DIR ${CMAKE_SOURCE_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/cpack-source-date.cmake)
include(CPack)
