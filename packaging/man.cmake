# Writes qvxnode's man page with help2man: the overview from `qvxnode --help`, a COMMANDS
# section from each command's `qvxnode help COMMAND`, and the sections of qvxnode.h2m.
# cmake -DQVXNODE=... -DHELP2MAN=... -DSECTIONS=qvxnode.h2m -DOUT=qvxnode.1 -P man.cmake
# The page is kept in the sources (packaging/qvxnode.1), so that an install needs no help2man:
# the target qvxnode_man_page writes it there again, and the test qvxnode_man_page_is_current
# fails when the help texts changed and it was not.

function(run_qvxnode out)
  execute_process(COMMAND ${QVXNODE} ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "qvxnode ${ARGN} exited with ${rc}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Text as roff: backslashes and minus signs escaped, no line starting a request.
function(to_roff out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

run_qvxnode(overview --help)
string(REGEX MATCH "\nCommands:\n[^\n]*(\n  [^\n]*)*" listing "${overview}")
string(REGEX MATCHALL "\n  [a-z]+" names "${listing}")

set(commands "[COMMANDS]\n")
foreach(name IN LISTS names)
  string(STRIP "${name}" name)
  run_qvxnode(help help ${name})
  # The usage lines as they are, then the paragraphs filled.
  string(FIND "${help}" "\n\n" split)
  string(SUBSTRING "${help}" 0 ${split} usage)
  math(EXPR rest_at "${split} + 2")
  string(SUBSTRING "${help}" ${rest_at} -1 rest)
  string(STRIP "${rest}" rest)
  to_roff(usage "${usage}")
  to_roff(rest "${rest}")
  string(REPLACE "\n\n" "\n.PP\n" rest "${rest}")
  string(APPEND commands ".SS ${name}\n.nf\n${usage}\n.fi\n.PP\n${rest}\n")
endforeach()

get_filename_component(dir "${OUT}" DIRECTORY)
set(work "${CMAKE_CURRENT_BINARY_DIR}/qvxnode-man")
file(MAKE_DIRECTORY "${work}")
file(READ "${SECTIONS}" sections)
file(WRITE "${work}/qvxnode.h2m" "${commands}\n${sections}")
execute_process(
  COMMAND ${HELP2MAN} --no-info --no-discard-stderr --section=1
          "--name=the operator tool of a qvxhlm01 node" "--include=${work}/qvxnode.h2m"
          "--output=${OUT}" ${QVXNODE}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed (${rc})")
endif()
