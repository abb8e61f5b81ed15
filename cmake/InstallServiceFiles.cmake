# Run by `cmake --install` and by cpack: installs the systemd unit and the
# settings file, whose paths depend on the install prefix given then, and the
# compressed Debian changelog and manual page.
# Set before: TAVRIN_PACKAGING_DIR (packaging/ of the source tree), the
# folders TAVRIN_BINDIR, TAVRIN_SYSCONFDIR, TAVRIN_DOCDIR, TAVRIN_MANDIR and
# TAVRIN_SYSTEMD_UNIT_DIR (relative to the prefix, or absolute), and
# TAVRIN_WORK_DIR (a folder of the build tree where the files written here
# are kept until installed).

function(tavrin_full_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  elseif(CMAKE_INSTALL_PREFIX MATCHES "^/(usr/?)?$" AND dir STREQUAL "etc")
    # The system's own prefix keeps its settings in /etc, as GNUInstallDirs does.
    set(${out} "/etc" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

tavrin_full_path(bindir "${TAVRIN_BINDIR}")
tavrin_full_path(sysconfdir "${TAVRIN_SYSCONFDIR}")
tavrin_full_path(docdir "${TAVRIN_DOCDIR}")
tavrin_full_path(mandir "${TAVRIN_MANDIR}")
tavrin_full_path(unitdir "${TAVRIN_SYSTEMD_UNIT_DIR}")
foreach(path bindir sysconfdir docdir mandir unitdir)
  string(REGEX REPLACE "//+" "/" ${path} "${${path}}")
endforeach()

set(TAVRIN_BINARY "${bindir}/tavrin-exporter")
set(TAVRIN_SETTINGS_FILE "${sysconfdir}/default/tavrin-exporter")
set(TAVRIN_README "${docdir}/README.md")
# A folder of this run's own: an install by root (sudo cmake --install) leaves
# nothing that a later cpack by its user could not overwrite.
string(RANDOM LENGTH 10 run)
set(work "${TAVRIN_WORK_DIR}/install-${run}")
file(MAKE_DIRECTORY "${work}")
file(READ "${TAVRIN_PACKAGING_DIR}/tavrin-exporter.service.in" unit)
file(CONFIGURE OUTPUT "${work}/tavrin-exporter.service" CONTENT "${unit}" @ONLY)
# gzip -9n, as Debian's tools compress a changelog and a manual page: no
# name, no time stamp.
execute_process(COMMAND gzip -9n -c "${TAVRIN_PACKAGING_DIR}/debian/changelog"
                OUTPUT_FILE "${work}/changelog.gz" COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND gzip -9n -c "${TAVRIN_PACKAGING_DIR}/tavrin-exporter.1"
                OUTPUT_FILE "${work}/tavrin-exporter.1.gz" COMMAND_ERROR_IS_FATAL ANY)

file(INSTALL DESTINATION "${unitdir}" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${work}/tavrin-exporter.service")
file(INSTALL DESTINATION "${docdir}" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${work}/changelog.gz")
file(INSTALL DESTINATION "${mandir}/man1" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${work}/tavrin-exporter.1.gz")
# The settings file may hold the broker password: root only. One already
# there holds the administrator's settings and stays as it is (the package
# always starts from an empty folder; dpkg looks after it as a conffile).
if(EXISTS "$ENV{DESTDIR}${sysconfdir}/default/tavrin-exporter")
  message(STATUS "Keeping: $ENV{DESTDIR}${sysconfdir}/default/tavrin-exporter")
else()
  file(INSTALL DESTINATION "${sysconfdir}/default" TYPE FILE RENAME tavrin-exporter
       PERMISSIONS OWNER_READ OWNER_WRITE
       FILES "${TAVRIN_PACKAGING_DIR}/tavrin-exporter.default")
endif()
file(REMOVE_RECURSE "${work}")
