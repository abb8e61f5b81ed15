# Read by cpack before it builds the Debian package (CPACK_PROJECT_CONFIG_FILE):
# the package's Depends are those dpkg-shlibdeps finds for the exporter as
# built, with libcurl4's floor raised to the version whose transfer options
# the client sets (CMakeLists.txt asks for 7.87, for CURLOPT_QUICK_EXIT:
# without it a name server that does not answer holds a scrape past its
# deadline and connect limit). dpkg-shlibdeps derives a lower one from the
# symbols linked; CPack's own shlibdeps would leave both entries side by
# side.
# Set by CMakeLists.txt: CPACK_TAVRIN_BINARY_FILE (a file naming the built
# exporter), CPACK_TAVRIN_WORK_DIR, CPACK_TAVRIN_LIBCURL_FLOOR.

if(CPACK_GENERATOR STREQUAL "DEB")
  file(READ "${CPACK_TAVRIN_BINARY_FILE}" binary)
  set(dir "${CPACK_TAVRIN_WORK_DIR}/shlibdeps")
  file(REMOVE_RECURSE "${dir}")
  # dpkg-shlibdeps wants a source package's control file, even an empty one.
  file(WRITE "${dir}/debian/control" "")
  execute_process(COMMAND dpkg-shlibdeps -O "-e${binary}" WORKING_DIRECTORY "${dir}"
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  file(REMOVE_RECURSE "${dir}")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-shlibdeps failed on ${binary}:\n${err}")
  endif()
  if(NOT out MATCHES "(^|\n)shlibs:Depends=([^\n]*)")
    message(FATAL_ERROR "dpkg-shlibdeps named no dependency of ${binary}:\n${out}${err}")
  endif()
  set(depends "${CMAKE_MATCH_2}")
  if(depends MATCHES "(^|, )libcurl4 \\(>= ([^)]*)\\)")
    set(found "${CMAKE_MATCH_2}")
    execute_process(COMMAND dpkg --compare-versions "${found}" lt "${CPACK_TAVRIN_LIBCURL_FLOOR}"
                    RESULT_VARIABLE older)
    if(older EQUAL 0)
      string(REPLACE "libcurl4 (>= ${found})" "libcurl4 (>= ${CPACK_TAVRIN_LIBCURL_FLOOR})" depends
                     "${depends}")
    endif()
  endif()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${depends}")
  message(STATUS "Depends: ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
endif()
