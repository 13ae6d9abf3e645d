# Links the monitor's layer libraries as cmake/layers orders them: each library of a level links
# (PUBLIC) the libraries of the level right below it. Called once every folder has added its
# targets.
function(qvx_link_layers)
  file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/layers chain REGEX "^layers:")
  string(REGEX REPLACE "^layers:[ \t]*" "" chain "${chain}")
  string(REPLACE ">" ";" levels "${chain}")
  set(upper "")
  foreach(level IN LISTS levels)
    string(STRIP "${level}" level)
    separate_arguments(level UNIX_COMMAND "${level}")
    foreach(library IN LISTS upper)
      target_link_libraries(${library} PUBLIC ${level})
    endforeach()
    set(upper ${level})
  endforeach()
endfunction()
