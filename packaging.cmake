# Install layout and the Debian package.
#
#   cmake --install build --prefix /usr/local     programs, man pages, the manual, examples
#   (cd build && cpack)                           velto_<version>_<arch>.deb (version: project() in CMakeLists.txt)
#
# `cmake --install` writes only under its prefix; the package adds the
# system's files beside that (component "system": /etc/velto, logrotate, the
# systemd units), which a build from source finds among the examples.

set(VELTO_DOC share/doc/velto)
set(VELTO_GEN ${PROJECT_BINARY_DIR}/packaging)

# Man pages and the changelog go in gzipped, as Debian wants them; -n keeps
# the bytes the same from build to build.
file(GLOB _man CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.1 ${PROJECT_SOURCE_DIR}/docs/*.8)
set(_gz)
foreach(page ${_man} ${PROJECT_SOURCE_DIR}/packaging/changelog)
  get_filename_component(name ${page} NAME)
  if(name STREQUAL "changelog")
    set(out ${VELTO_GEN}/changelog.gz)
  else()
    set(out ${VELTO_GEN}/man/${name}.gz)
  endif()
  add_custom_command(OUTPUT ${out}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${VELTO_GEN}/man
                     COMMAND sh -c "gzip -9nc '${page}' > '${out}'"
                     DEPENDS ${page} VERBATIM)
  list(APPEND _gz ${out})
endforeach()
add_custom_target(velto_docs ALL DEPENDS ${_gz})
list(FILTER _gz INCLUDE REGEX "/man/")
set(_gz8 ${_gz})
list(FILTER _gz EXCLUDE REGEX "\\.8\\.gz$")
list(FILTER _gz8 INCLUDE REGEX "\\.8\\.gz$")
install(FILES ${_gz} DESTINATION share/man/man1)
install(FILES ${_gz8} DESTINATION share/man/man8)

# The sysop's manual is the installed README; HACKING and the repository's
# README are for developers and stay out.
install(FILES ${PROJECT_SOURCE_DIR}/docs/manual.md DESTINATION ${VELTO_DOC} RENAME README.md)
install(FILES ${PROJECT_SOURCE_DIR}/docs/file-formats.md ${PROJECT_SOURCE_DIR}/packaging/copyright
        DESTINATION ${VELTO_DOC})
# A native package's changelog: changelog.gz (Debian's name for it).
install(FILES ${VELTO_GEN}/changelog.gz DESTINATION ${VELTO_DOC})
# Modes spelled out: a checkout's follow its umask.
set(_dir_mode DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
              WORLD_READ WORLD_EXECUTE)
set(_file_mode FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/board DESTINATION ${VELTO_DOC}/examples ${_dir_mode} ${_file_mode})
# mail-round.sh is installed as the program velto-mail-round (tools/).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/binkd DESTINATION ${VELTO_DOC}/examples ${_dir_mode} ${_file_mode}
        PATTERN mail-round.sh EXCLUDE
        PATTERN *.sh PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                                 WORLD_EXECUTE)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/mail-round.conf ${PROJECT_SOURCE_DIR}/packaging/velto.logrotate
              ${PROJECT_SOURCE_DIR}/packaging/velto.cron ${PROJECT_SOURCE_DIR}/packaging/velto-mail-round.service
              ${PROJECT_SOURCE_DIR}/packaging/velto-mail-round.timer
              ${PROJECT_SOURCE_DIR}/packaging/velto-nntpd.service ${PROJECT_SOURCE_DIR}/packaging/velto-nntpd.socket
              ${PROJECT_SOURCE_DIR}/packaging/velto-nntpd@.service
        DESTINATION ${VELTO_DOC}/examples/system)

# The package's system files.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/mail-round.conf DESTINATION /etc/velto
        COMPONENT system EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/velto.logrotate DESTINATION /etc/logrotate.d RENAME velto
        COMPONENT system EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/velto-mail-round.service
              ${PROJECT_SOURCE_DIR}/packaging/velto-mail-round.timer
              ${PROJECT_SOURCE_DIR}/packaging/velto-nntpd.service ${PROJECT_SOURCE_DIR}/packaging/velto-nntpd.socket
              ${PROJECT_SOURCE_DIR}/packaging/velto-nntpd@.service
        DESTINATION /lib/systemd/system COMPONENT system EXCLUDE_FROM_ALL)

# Build first (cmake --build), then install or package: packaging does not
# rebuild the whole tree (tests and benchmarks included) on its own.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR "DEB")
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};Velto;ALL;/;${PROJECT_BINARY_DIR};Velto;system;/")
set(CPACK_PACKAGE_NAME "velto")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Velto")
set(CPACK_PACKAGE_CONTACT "Velto maintainers <maintainers@users.noreply.c-seed-eabf4a48.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "FidoNet-technology mail processor for a bulletin board")
# Debian's description; CPack indents it and marks the empty line.
set(CPACK_PACKAGE_DESCRIPTION
    "Velto moves a bulletin board's echomail and netmail between its message
base and the FidoNet packets that binkd exchanges with the board's hub.

VeltoIn files the hub's packets into the message base, dropping duplicates
by MSGID and handing netmail for other systems to the mailer. VeltoOut packs
the board's new local messages into one packet for the hub. VeltoLink does
the mailer's part beside binkd: it unpacks received bundles, hands packets
and stored netmail to binkd's outbound and makes new boards.
velto-mail-round runs one whole mail round, from cron, a systemd timer or
binkd. GAZER prints packet headers. velto-dump shows the board's files and
reads its areas and the sysop's netmail. velto-nntpd serves the message base
to newsreaders, so that the sysop reads and answers echomail and netmail.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# Depends with versions, from the libraries the programs link (dpkg-shlibdeps,
# in dpkg-dev).
find_program(VELTO_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VELTO_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  message(STATUS "dpkg-shlibdeps not found: the package's Depends carry no versions (install dpkg-dev)")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, libarchive13, libcrypt1")
endif()
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "binkd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Only what install() puts in place: no test or benchmark programs.
set(CPACK_STRIP_FILES ON)

include(CPack)
