# Install layout and the Debian package of the three programs.
#
#   cmake --install build --prefix /usr/local     programs, man pages, docs, sample board
#   (cd build && cpack)                           velto_<version>_<arch>.deb (version: project() in CMakeLists.txt)
#
# The programs and man pages are installed by the top-level CMakeLists.txt;
# this adds the sysop's documents and the sample board beside them.

install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md ${CMAKE_CURRENT_SOURCE_DIR}/docs/file-formats.md
        DESTINATION share/doc/velto)
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/examples/board)
  install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/examples/board DESTINATION share/doc/velto/examples)
endif()
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/examples/binkd)
  install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/examples/binkd DESTINATION share/doc/velto/examples
          USE_SOURCE_PERMISSIONS)
endif()

# Build first (cmake --build), then install or package: packaging does not
# rebuild the whole tree (tests and benchmarks included) on its own.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "velto")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Velto")
set(CPACK_PACKAGE_CONTACT "Velto developers <velto@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "FidoNet-technology mail processor for a bulletin board")
set(CPACK_PACKAGE_DESCRIPTION
    "VeltoOut packs a board's new local messages into one packet for the hub;
VeltoIn files the hub's packets into the board's message base, dropping
duplicates by MSGID and handing netmail for other systems to the mailer;
GAZER prints packet headers.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libarchive13")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "binkd")
# Only what install() puts in place: no test or benchmark programs.
set(CPACK_STRIP_FILES ON)

include(CPack)
