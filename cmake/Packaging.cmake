# Install rules and the Debian package (cmake --build build --target package).
set(CMAKE_INSTALL_DOCDIR share/doc/tavrin-exporter CACHE PATH "Documentation folder")
include(GNUInstallDirs)

# Where systemd looks for the units of packages; Debian 12's lintian takes
# /lib/systemd/system and /usr/lib/systemd/system alike, and /usr/lib is the
# one Debian moves to.
set(TAVRIN_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
    "Folder of the systemd unit, relative to the install prefix")

# Only the exporter's own files, as one component: the install rules of any
# other project built inside this tree (a test framework) stay out of the
# package.
install(TARGETS tavrin-exporter RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT exporter)
# A stripped install (the package's, or --strip) also drops the compilers'
# version notes, as Debian's own packages do.
if(CMAKE_OBJCOPY)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tavrin-exporter\"
                      COMMAND_ERROR_IS_FATAL ANY)
    endif()
  " COMPONENT exporter)
endif()
install(FILES README.md packaging/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT exporter)
# The Prometheus side: a scrape job and alerting rules to start from.
install(FILES packaging/prometheus/prometheus.yml packaging/prometheus/tavrin-exporter.rules.yml
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT exporter)
# lintian's notes on what the package does on purpose (the 0600 settings).
install(FILES packaging/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME tavrin-exporter PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT exporter)
# The unit and the settings file name full paths, which follow the prefix
# given at install time (/usr for the package: the settings file then goes
# to /etc/default): they are installed by a script, with the changelog and
# the manual page that it compresses.
install(CODE "
  set(TAVRIN_PACKAGING_DIR \"${PROJECT_SOURCE_DIR}/packaging\")
  set(TAVRIN_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(TAVRIN_SYSCONFDIR \"${CMAKE_INSTALL_SYSCONFDIR}\")
  set(TAVRIN_DOCDIR \"${CMAKE_INSTALL_DOCDIR}\")
  set(TAVRIN_MANDIR \"${CMAKE_INSTALL_MANDIR}\")
  set(TAVRIN_SYSTEMD_UNIT_DIR \"${TAVRIN_SYSTEMD_UNIT_DIR}\")
  set(TAVRIN_WORK_DIR \"${PROJECT_BINARY_DIR}/packaging\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/InstallServiceFiles.cmake\")
" COMPONENT exporter)

set(CPACK_GENERATOR DEB)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};tavrin-exporter;exporter;/")
set(CPACK_PACKAGE_NAME tavrin-exporter)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "tavrin dev <dev@tavrin.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "consumer counts of RabbitMQ queues as Prometheus metrics")
set(CPACK_PACKAGE_DESCRIPTION
    "On every HTTP scrape of /metrics, tavrin-exporter asks a RabbitMQ broker's
management HTTP API for the queues matching a configured name and answers
one metric line per queue with its consumer count. The package runs it as a
systemd service, configured in /etc/default/tavrin-exporter.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends: dpkg-shlibdeps's, with libcurl's floor raised from the 7.74 of the
# symbols linked to 7.87: the transfer options the client sets need it
# (CMakeLists.txt; CURLOPT_QUICK_EXIT, which keeps a name server that does not
# answer from holding a scrape past its limits), and an older library would
# refuse them at every scrape.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/packaging/binary-file.txt CONTENT "$<TARGET_FILE:tavrin-exporter>")
set(CPACK_TAVRIN_BINARY_FILE ${PROJECT_BINARY_DIR}/packaging/binary-file.txt)
set(CPACK_TAVRIN_WORK_DIR ${PROJECT_BINARY_DIR}/packaging)
set(CPACK_TAVRIN_LIBCURL_FLOOR 7.87.0)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/PackageDepends.cmake)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
