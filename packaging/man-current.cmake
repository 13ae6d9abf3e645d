# Fails when the man page kept in the sources is not the one that the help texts make now: the
# pages are compared without their .TH line, which carries the date.
# cmake -DQVXNODE=... -DHELP2MAN=... -DSECTIONS=qvxnode.h2m -DKEPT=qvxnode.1 -DOUT=made.1
#       -P man-current.cmake
execute_process(COMMAND ${CMAKE_COMMAND} -DQVXNODE=${QVXNODE} -DHELP2MAN=${HELP2MAN}
                        -DSECTIONS=${SECTIONS} -DOUT=${OUT} -P ${CMAKE_CURRENT_LIST_DIR}/man.cmake
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the man page could not be made")
endif()
foreach(page KEPT OUT)
  file(READ "${${page}}" text)
  string(REGEX REPLACE "\n\\.TH [^\n]*" "" text "${text}")
  set(${page}_text "${text}")
endforeach()
if(NOT KEPT_text STREQUAL OUT_text)
  message(FATAL_ERROR "${KEPT} is not what the help texts make now: run "
                      "cmake --build --preset linux-i386 --target qvxnode_man_page")
endif()
