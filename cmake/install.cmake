# Installing lorvane (cmake --install) and packaging it for Debian (cpack).
#
#   bin/lorvane
#   share/man/man1/lorvane.1.gz                  naming this prefix's examples (plain without gzip)
#   share/doc/lorvane/README.md
#   share/doc/lorvane/docs/*.md                  the guide's pages the README points to
#   share/doc/lorvane/changelog.gz
#   share/doc/lorvane/examples/node/DOOR.SYS     the sample node
#   share/doc/lorvane/copyright                  from LICENSE, in Debian's copyright format
#   share/lintian/overrides/lorvane              the static link is meant (a static build)

include(GNUInstallDirs)

install(TARGETS lorvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# A static door carries its C library in the package (docs/performance.md,
# "How the door is linked"): a C library fix reaches it with the next build
# of the package, not with libc6's update. lintian takes a static PIE, which
# has no loader and needs no library, for a shared library that names none it
# needs; a plain static link (where no static PIE links) it names for what it is.
if(LORVANE_LINKED_STATIC AND LORVANE_STATIC_PIE_LINKS)
  set(LORVANE_LINTIAN_OVERRIDES ${CMAKE_CURRENT_BINARY_DIR}/lintian-overrides)
  file(WRITE ${LORVANE_LINTIAN_OVERRIDES}
      "# The door is one static PIE, linked so for its start-up, memory and CPU per caller.\n"
      "lorvane: shared-library-lacks-prerequisites [usr/bin/lorvane]\n")
elseif(LORVANE_LINKED_STATIC)
  set(LORVANE_LINTIAN_OVERRIDES ${CMAKE_CURRENT_BINARY_DIR}/lintian-overrides)
  file(WRITE ${LORVANE_LINTIAN_OVERRIDES}
      "# The door is one static program, linked so for its start-up, memory and CPU per caller.\n"
      "lorvane: statically-linked-binary [usr/bin/lorvane]\n")
endif()
if(LORVANE_LINKED_STATIC)
  install(FILES ${LORVANE_LINTIAN_OVERRIDES} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
          RENAME lorvane)
endif()

# Manual pages and the changelog are installed compressed, as man-db and
# Debian expect. gzip -n leaves the name and time out of the header, so the
# bytes depend on the source alone. Without gzip they are installed as they are.
find_program(LORVANE_GZIP gzip)
set(LORVANE_COMPRESSED)
# Sets ${out_var} to the file to install for `source`: its .gz built here, or
# `source` itself when there is no gzip.
function(lorvane_compressed source out_var)
  if(NOT LORVANE_GZIP)
    set(${out_var} ${source} PARENT_SCOPE)
    return()
  endif()
  get_filename_component(name ${source} NAME)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/compressed)
  add_custom_command(
    OUTPUT ${dir}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${dir}/${name}
    COMMAND ${LORVANE_GZIP} -9nf ${dir}/${name}
    DEPENDS ${source}
    VERBATIM)
  set(${out_var} ${dir}/${name}.gz PARENT_SCOPE)
  set(LORVANE_COMPRESSED ${LORVANE_COMPRESSED} ${dir}/${name}.gz PARENT_SCOPE)
endfunction()

lorvane_compressed(${CMAKE_CURRENT_SOURCE_DIR}/docs/changelog LORVANE_CHANGELOG)
if(LORVANE_COMPRESSED)
  add_custom_target(lorvane_compressed_docs ALL DEPENDS ${LORVANE_COMPRESSED})
endif()
# The manual page names the sample node's directory for the prefix of the
# install, so it is written and compressed at install time.
install(CODE "
  set(lorvane_man_source \"${CMAKE_CURRENT_SOURCE_DIR}/docs/lorvane.1\")
  set(lorvane_mandir \"${CMAKE_INSTALL_MANDIR}\")
  set(lorvane_docdir \"${CMAKE_INSTALL_DOCDIR}\")
  set(lorvane_gzip \"${LORVANE_GZIP}\")
  include(\"${CMAKE_CURRENT_SOURCE_DIR}/cmake/install_manual.cmake\")")

install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs FILES_MATCHING PATTERN "*.md")
install(FILES ${LORVANE_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES examples/node/DOOR.SYS DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/node)
# The copyright file in Debian's machine-readable form, the licence text
# taken from LICENSE (from "Permission" on, each line indented, blank lines
# as " ."), so that the package and the tree can never disagree.
set(LORVANE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
if(EXISTS ${LORVANE_LICENSE})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${LORVANE_LICENSE})
  file(READ ${LORVANE_LICENSE} license_text)
  string(FIND "${license_text}" "Permission" license_start)
  string(SUBSTRING "${license_text}" ${license_start} -1 license_text)
  string(STRIP "${license_text}" license_text)
  string(REPLACE "\n\n" "\n.\n" license_text "${license_text}")
  string(REPLACE "\n" "\n " license_body " ${license_text}")
  set(LORVANE_COPYRIGHT ${CMAKE_CURRENT_BINARY_DIR}/copyright)
  file(WRITE ${LORVANE_COPYRIGHT}
      "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
      "Upstream-Name: lorvane\n"
      "\n"
      "Files: *\n"
      "Copyright: 2026 the lorvane developers\n"
      "License: Expat\n"
      "${license_body}\n")
  install(FILES ${LORVANE_COPYRIGHT} DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# The Debian package: cd build && cpack -G DEB
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lorvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "lorvane developers")
set(CPACK_PACKAGE_CONTACT "lorvane developers <maintainers@users.noreply.c-seed-296f187d.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "bulletin-board door for choosing colour or mono display")
# One paragraph, lines of at most 80 columns as Debian's tools show them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
    "lorvane is a door that a bulletin-board system runs for a connected"
    "caller. It reads the node's DOOR.SYS drop file, shows the caller a"
    "Choose Display Mode menu on a serial line or on standard input and"
    "output, and records the choice of colour graphics or mono text in lines"
    "20 and 39 of the drop file, keeping every other line byte for byte. The"
    "drop file is replaced atomically and the node is freed when the caller"
    "hangs up. The exit status is 0 at every end of the door; a --drop-file"
    "without a path stops it with status 2 before it runs, and a board's"
    "SIGTERM leaves it killed by that signal once the line is put back.")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Dependencies come from dpkg-shlibdeps (package dpkg-dev), not by hand.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
