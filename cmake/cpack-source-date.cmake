# Read by cpack before it makes a package (CPACK_PROJECT_CONFIG_FILE, cmake/packaging.cmake).
# cpack stamps the .deb's ar members, its control tarball's gzip header and every tar entry
# with SOURCE_DATE_EPOCH when that is set, and with the time of packaging otherwise: two
# builds of one commit would then differ by those stamps alone. So, unless the caller set it,
# it is the time of the commit that the source tree has checked out, which gives the same
# bytes whatever the build's path or hour (scripts/package-test.sh checks it). A tree that is
# no git checkout of its own (an unpacked source archive) keeps cpack's default: the caller
# sets SOURCE_DATE_EPOCH there, e.g. to the date of packaging/changelog's latest entry.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git rev-parse --show-toplevel
                  WORKING_DIRECTORY "${CPACK_FANFETCH_SOURCE_DIR}"
                  OUTPUT_VARIABLE fanfetch_top OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE fanfetch_git ERROR_QUIET)
  # git looks upwards: a tree unpacked inside some other repository is not that commit.
  if(fanfetch_git EQUAL 0)
    file(REAL_PATH "${fanfetch_top}" fanfetch_top)
    file(REAL_PATH "${CPACK_FANFETCH_SOURCE_DIR}" fanfetch_source)
  endif()
  if(fanfetch_git EQUAL 0 AND fanfetch_top STREQUAL fanfetch_source)
    execute_process(COMMAND git log -1 --format=%ct
                    WORKING_DIRECTORY "${CPACK_FANFETCH_SOURCE_DIR}"
                    OUTPUT_VARIABLE fanfetch_commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE fanfetch_git ERROR_QUIET)
    if(fanfetch_git EQUAL 0 AND fanfetch_commit_time MATCHES "^[0-9]+$")
      set(ENV{SOURCE_DATE_EPOCH} "${fanfetch_commit_time}")
    endif()
  endif()
endif()
