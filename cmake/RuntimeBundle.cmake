# pell_add_runtime_bundle(NAME DESTINATION DIR BINARIES targets... [PLUGINS targets...]
#                         [RESOURCES dirs...])
# A target NAME that fills DIR with the binaries of the given targets and every library they run
# on, found there through $ORIGIN (BundleRuntime.cmake says what is copied). For packages that
# carry their own native libraries: the JavaScript package's prebuilds, a Python wheel.
set(PELL_BUNDLE_RUNTIME_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/BundleRuntime.cmake)

function(pell_add_runtime_bundle name)
  cmake_parse_arguments(arg "" "DESTINATION" "BINARIES;PLUGINS;RESOURCES" ${ARGN})
  set(binaries)
  foreach(target IN LISTS arg_BINARIES)
    list(APPEND binaries $<TARGET_FILE:${target}>)
  endforeach()
  set(plugins)
  foreach(target IN LISTS arg_PLUGINS)
    list(APPEND plugins $<TARGET_FILE:${target}>)
  endforeach()
  # Lists travel to the script joined by "|": a ";" would split the command's arguments.
  list(JOIN binaries "|" binaries)
  list(JOIN plugins "|" plugins)
  list(JOIN arg_RESOURCES "|" resources)
  add_custom_target(${name}
    COMMAND ${CMAKE_COMMAND} "-DBUNDLE_DIR=${arg_DESTINATION}" "-DBUNDLE_BINARIES=${binaries}" "-DBUNDLE_PLUGINS=${plugins}"
            "-DBUNDLE_SEARCH_DIRS=${CMAKE_LIBRARY_OUTPUT_DIRECTORY}" "-DBUNDLE_RESOURCES=${resources}"
            -P ${PELL_BUNDLE_RUNTIME_SCRIPT}
    DEPENDS ${arg_BINARIES} ${arg_PLUGINS} ${PELL_BUNDLE_RUNTIME_SCRIPT}
    VERBATIM)
endfunction()
