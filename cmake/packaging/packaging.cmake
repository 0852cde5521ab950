# packaging.cmake - what `cmake --install` puts where, and the Debian package
# that CPack builds from it (scripts/package.sh). The host, the module, the DNS
# library and the platform libraries live together in /usr/lib/tolvane, where
# they find each other through RPATH $ORIGIN and "exe:"; /usr/bin/tolvane and
# the sendmail and mailq names are links to the host there (the host behaves as
# sendmail or mailq when started under those names). The maintainer scripts
# beside this file ask the debconf questions (templates, config), make the user
# tolvane, its settings in /etc/tolvane and its base directory /var/lib/tolvane.
include(GNUInstallDirs)
set(_pkg ${CMAKE_SOURCE_DIR}/cmake/packaging)

# lib/tolvane, not the multiarch lib/<triplet>: these files are private to the host
set(TOLVANE_LIBDIR lib/tolvane)

install(TARGETS tolvane tolvanee te_addr baselib pxui tcpip
  RUNTIME DESTINATION ${TOLVANE_LIBDIR}
  LIBRARY DESTINATION ${TOLVANE_LIBDIR})

# tv_install_link(LINK TARGET) - a relative symbolic link in the installed tree
function(tv_install_link link target)
  get_filename_component(dir ${link} DIRECTORY)
  install(CODE "
    set(_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dir}\")
    file(MAKE_DIRECTORY \"\${_dir}\")
    file(CREATE_LINK \"${target}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${link}\" SYMBOLIC)")
endfunction()
tv_install_link(${CMAKE_INSTALL_BINDIR}/tolvane ../${TOLVANE_LIBDIR}/tolvane)
tv_install_link(${TOLVANE_LIBDIR}/sendmail tolvane)
tv_install_link(${TOLVANE_LIBDIR}/mailq tolvane)
tv_install_link(${TOLVANE_LIBDIR}/newaliases tolvane)

install(FILES ${_pkg}/tolvane.service DESTINATION lib/systemd/system)
# the access list, empty, as a conffile; TOLVANE.INI holds the debconf answers
# and is made by postinst (ucf), so it is no file of the package
install(FILES ${_pkg}/TOLVANEE.ACL DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/tolvane)
install(FILES ${_pkg}/tolvane.logrotate DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d
  RENAME tolvane)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# what Debian asks of every package's documentation: the copyright and, for a
# native package, changelog.gz (compressed without a name or time, so the same
# tree gives the same bytes)
install(FILES ${_pkg}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
configure_file(${_pkg}/changelog.in ${CMAKE_BINARY_DIR}/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/changelog.gz
  COMMAND gzip -9n -c ${CMAKE_BINARY_DIR}/changelog > ${CMAKE_BINARY_DIR}/changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/changelog VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tolvane maintainers <maintainers@tolvane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "mail delivery system with an end-to-end SMTP client")
set(CPACK_PACKAGE_DESCRIPTION "Tolvane keeps a durable queue of outgoing mail and delivers it\n\
with its SMTP delivery module: mail exchangers looked up in DNS, opportunistic\n\
or required STARTTLS per site, retries with back-off and non-delivery reports.\n\
It runs as a systemd service under its own user, takes mail through sendmail\n\
and its command line, and has a web console.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/bin)
# passwd: useradd; util-linux: setpriv --clear-groups (2.33); debconf: the
# questions; ucf: TOLVANE.INI (--state-dir; 3.0043 is what the package test ran)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "passwd (>= 1:4.5), util-linux (>= 2.33), debconf (>= 0.5) | debconf-2.0, ucf (>= 3.0043)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "logrotate")
# one mail transport agent per machine, as every other one declares it
set(CPACK_DEBIAN_PACKAGE_PROVIDES "mail-transport-agent")
set(CPACK_DEBIAN_PACKAGE_CONFLICTS "mail-transport-agent")
set(CPACK_DEBIAN_PACKAGE_REPLACES "mail-transport-agent")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${_pkg}/config ${_pkg}/templates ${_pkg}/postinst ${_pkg}/prerm ${_pkg}/postrm
  ${_pkg}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
