# What `cmake --install` puts where, and the packages CPack makes of it: a Debian package for
# Linux i386 and a ZIP for Windows i686. Included last by the root CMakeLists.txt, when every
# target exists.
#
# The lists below name what either target may have; a target that a build does not make is left
# out.

if(NOT WIN32 AND CMAKE_LIBRARY_ARCHITECTURE)
  # Debian's multiarch directory for the i386 libraries, as i386 packages install them.
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH "Object code libraries")
endif()
include(GNUInstallDirs)

# The programs, and the libraries: the client library on both targets, the node runtime's
# QVXCALLS.dll and QVXCOLIB.dll beside qvxhlm01.exe and qvxnode.exe on Windows.
foreach(target qvxhlm01 qvxnode qvx_node QVXCALLS QVXCOLIB)
  if(TARGET ${target})
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
                              LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
                              ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
endforeach()

# Headers under include/qvx/, as the sources name them: #include <qvx/node/client.h>.
install(FILES ${PROJECT_SOURCE_DIR}/middleware/qvx.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qvx/middleware)
if(TARGET qvx_node)
  install(FILES ${PROJECT_SOURCE_DIR}/node/client.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qvx/node)
endif()
# The README: beside the programs in the ZIP, where Debian keeps documentation in the package.
if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
else()
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# qvxnode's man page (tools/CMakeLists.txt makes it when help2man is there) and its bash
# completion, in the directory where bash-completion loads it on first use (Linux).
if(TARGET qvxnode AND NOT WIN32)
  if(QVXNODE_MAN_PAGE)
    install(FILES ${QVXNODE_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/qvxnode.bash-completion
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME qvxnode)
endif()
# The systemd template unit qvxnode@.service (Linux).
if(TARGET qvxnode AND NOT WIN32)
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/qvxnode@.service"
          DESTINATION lib/systemd/system)
endif()

set(CPACK_PACKAGE_NAME qvxhlm01)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "exit-cleanup monitor of a node, with the node runtime and the operator tool qvxnode")
set(CPACK_PACKAGE_CONTACT "qvxhlm01 developers <root@localhost>")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-i686)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  # The programs are i386 ones: on an amd64 machine the package needs the i386 architecture
  # (dpkg --add-architecture i386), and its dependencies are i386 libraries.
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
  set(CPACK_DEBIAN_PACKAGE_SECTION admin)
  # dpkg-shlibdeps reads the programs' 32-bit ELF: with the package's architecture, the
  # dependencies are the i386 libc6, libgcc-s1 and libstdc++6.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bash-completion)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "qvxhlm01 watches the client processes of a node and, when one ends, cleans up\n"
      "after it. This package holds the monitor qvxhlm01, its Linux node runtime as the\n"
      "client library libqvx_node with its header, the middleware header, and the operator\n"
      "tool qvxnode with its man page and bash completion.")
  string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
endif()
include(CPack)
