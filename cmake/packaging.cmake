# What `cmake --install` puts where, and the packages CPack makes of it: for Linux i386 two
# Debian packages, qvxhlm01 (the programs: component "programs") and qvxhlm01-dev (the client
# library and its headers: component "dev"); for Windows i686 one ZIP of both. Included last by
# the root CMakeLists.txt, when every target exists.
#
# The lists below name what either target may have; a target that a build does not make is left
# out. An install() without a COMPONENT goes to the programs' package.

if(NOT WIN32 AND CMAKE_LIBRARY_ARCHITECTURE)
  # Debian's multiarch directory for the i386 libraries, as i386 packages install them.
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH "Object code libraries")
endif()
include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME programs)
set(QVX_PACKAGE_MAINTAINER "qvxhlm01 maintainers <qvxhlm01@example.org>"
    CACHE STRING "The Maintainer of the Debian packages: NAME <ADDRESS>")

# The programs; on Windows the node runtime's QVXCALLS.dll and QVXCOLIB.dll beside qvxhlm01.exe
# and qvxnode.exe.
foreach(target qvxhlm01 qvxnode QVXCALLS QVXCOLIB)
  if(TARGET ${target})
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
                              LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
endforeach()

# The static libraries that a target stands on, itself first, through its link libraries.
function(qvx_static_closure target out)
  set(found ${${out}})
  if(NOT TARGET ${target} OR target IN_LIST found)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL STATIC_LIBRARY)
    list(APPEND found ${target})
  endif()
  set(links)
  foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(more ${target} ${property})
    if(more)
      list(APPEND links ${more})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
  foreach(link IN LISTS links)
    if(TARGET ${link})
      get_target_property(imported ${link} IMPORTED)
      if(NOT imported)
        qvx_static_closure(${link} found)
        set(${out} ${found} PARENT_SCOPE)
      endif()
    endif()
  endforeach()
endfunction()

# The client library and its headers under include/qvx/, as the sources name them (a client
# compiles with -I.../include/qvx, which pkg-config's qvx-node gives: #include <node/client.h>).
# The library installed is one archive of qvx_node and every static library it stands on
# (on Linux our kernel-call layer, whose handles are the monitor's process handles), so that a
# client links it alone.
if(TARGET qvx_node)
  set(parts)
  qvx_static_closure(qvx_node parts)
  set(script "CREATE ${CMAKE_BINARY_DIR}/packaging/libqvx_node.a\n")
  foreach(part IN LISTS parts)
    string(APPEND script "ADDLIB $<TARGET_FILE:${part}>\n")
  endforeach()
  string(APPEND script "SAVE\nEND\n")
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/packaging/libqvx_node.mri CONTENT "${script}")
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/libqvx_node.a
    COMMAND ${CMAKE_COMMAND} -E rm -f ${CMAKE_BINARY_DIR}/packaging/libqvx_node.a
    COMMAND ${CMAKE_AR} -M < ${CMAKE_BINARY_DIR}/packaging/libqvx_node.mri
    DEPENDS ${parts} ${CMAKE_BINARY_DIR}/packaging/libqvx_node.mri
    COMMENT "libqvx_node.a with what it stands on: ${parts}")
  add_custom_target(qvx_node_archive ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/libqvx_node.a)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/libqvx_node.a
          DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  install(FILES ${PROJECT_SOURCE_DIR}/node/client.h ${PROJECT_SOURCE_DIR}/node/layout.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qvx/node COMPONENT dev)
  # node/layout.h includes the middleware's records and the monitor's interface.
  install(FILES ${PROJECT_SOURCE_DIR}/middleware/qvx.h ${PROJECT_SOURCE_DIR}/middleware/qvxhlm01.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qvx/middleware COMPONENT dev)
  if(NOT WIN32)
    # Its prefix found from where it lies, so that it holds no path of the install.
    file(RELATIVE_PATH QVX_PC_PREFIX "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
    string(REGEX REPLACE "/$" "" QVX_PC_PREFIX "${QVX_PC_PREFIX}")
    configure_file(${PROJECT_SOURCE_DIR}/packaging/qvx-node.pc.in
                   ${CMAKE_BINARY_DIR}/packaging/qvx-node.pc @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/packaging/qvx-node.pc
            DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
  endif()
endif()

if(WIN32)
  # The README beside the programs in the ZIP.
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
else()
  # Each package's documentation as Debian keeps it: the copyright file, the changelog
  # compressed (gzip -9n, which leaves no time in it), and in the programs' the README.
  find_program(GZIP gzip REQUIRED)
  set(made ${CMAKE_BINARY_DIR}/packaging)
  set(compressed)
  foreach(source changelog qvxnode.1 qvxhlm01.8)
    add_custom_command(OUTPUT ${made}/${source}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${made}
      COMMAND ${GZIP} -9nc ${PROJECT_SOURCE_DIR}/packaging/${source} > ${made}/${source}.gz
      DEPENDS ${PROJECT_SOURCE_DIR}/packaging/${source}
      COMMENT "packaging/${source}.gz")
    list(APPEND compressed ${made}/${source}.gz)
  endforeach()
  add_custom_target(packaging_files ALL DEPENDS ${compressed})
  foreach(component programs dev)
    set(package qvxhlm01)
    if(component STREQUAL dev)
      set(package qvxhlm01-dev)
    endif()
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${made}/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  endforeach()
  install(FILES ${PROJECT_SOURCE_DIR}/README.md
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/qvxhlm01)

  # The man pages, kept in the sources (tools/CMakeLists.txt remakes qvxnode's with help2man):
  # an install needs no help2man.
  install(FILES ${made}/qvxnode.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${made}/qvxhlm01.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
  # qvxnode's bash completion, where bash-completion loads it on first use.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/qvxnode.bash-completion
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME qvxnode)

  # systemd's units of the programs' package go here, each an install(FILES ...
  # DESTINATION lib/systemd/system) of its own, in the programs' component.
endif()
# The systemd template unit qvxnode@.service (Linux).
if(TARGET qvxnode AND NOT WIN32)
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/qvxnode@.service"
          DESTINATION lib/systemd/system)
endif()

# For a fleet's Prometheus: the alert rules, and the timer that keeps a node's metrics file
# current for node_exporter's textfile collector (in systemd's directory of packaged units).
if(TARGET qvxnode AND NOT WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/prometheus/qvxnode-alerts.yml
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/qvxhlm01/prometheus)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/qvxnode-metrics@.service
                ${PROJECT_SOURCE_DIR}/packaging/systemd/qvxnode-metrics@.timer
          DESTINATION lib/systemd/system)
endif()

set(CPACK_PACKAGE_NAME qvxhlm01)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${QVX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-i686)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "exit-cleanup monitor of a node and its operator tool")
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL programs dev)
  # Each package's Description: its first line is the synopsis, the rest the long description.
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QVX_PACKAGE_MAINTAINER}")
  # The programs are i386 ones: on an amd64 machine the packages need the i386 architecture
  # (dpkg --add-architecture i386), and their dependencies are i386 libraries.
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

  set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME qvxhlm01)
  set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION admin)
  # dpkg-shlibdeps reads the programs' 32-bit ELF: with the package's architecture, the
  # dependencies are the i386 libc6, libgcc-s1 and libstdc++6.
  set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PROGRAMS_PACKAGE_RECOMMENDS bash-completion)
  set(CPACK_COMPONENT_PROGRAMS_DESCRIPTION
      "exit-cleanup monitor of a node and its operator tool\n"
      "qvxhlm01 watches the client processes of a node and, when one ends, cleans\n"
      "up after it: it deletes the process's SDL entries and runs the middleware's\n"
      "cleanup under its pid. This package holds the monitor qvxhlm01 and the\n"
      "operator tool qvxnode, which creates a node of the embedded runtime, starts\n"
      "and stops the monitor, runs client processes and shows what the node knows,\n"
      "with its man pages and bash completion.")

  set(CPACK_DEBIAN_DEV_PACKAGE_NAME qvxhlm01-dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "qvxhlm01 (= ${PROJECT_VERSION})")
  set(CPACK_COMPONENT_DEV_DESCRIPTION
      "client library of a qvxhlm01 node\n"
      "The static library libqvx_node and its headers: with them a program joins\n"
      "a node of the embedded runtime and registers with its monitor qvxhlm01\n"
      "(client_attach, client_detach). pkg-config's qvx-node gives the flags.")
  foreach(var CPACK_COMPONENT_PROGRAMS_DESCRIPTION CPACK_COMPONENT_DEV_DESCRIPTION)
    string(REPLACE ";" "" ${var} "${${var}}")
  endforeach()
endif()
include(CPack)
