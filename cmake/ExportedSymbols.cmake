# pell_export_only(TARGET LIST_FILE): the shared library TARGET exports only what LIST_FILE names,
# through a linker version script made from it. tests/install/abi_tests.py reads the same lists
# (their index is the global property PELL_EXPORT_LISTS) and checks each installed library's
# dynamic symbols against its list.
#
# One name a line ("#" starts a comment):
#   ns::Name      a class or a function, with its members, overloads, template instances and
#                 its class's type information, virtual table and thunks
#   ns::*         everything in a namespace
#   C name        a C symbol, exactly
function(pell_export_only target list_file)
  # An edited list makes the build configure again, which writes the script again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
  file(STRINGS ${list_file} lines)
  set(patterns)
  set(c_symbols)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      continue()
    endif()
    if(line MATCHES "^C (.+)$")
      list(APPEND c_symbols "${CMAKE_MATCH_1}")
      continue()
    endif()
    # The linker's unquoted patterns take neither spaces nor parentheses: "?" stands for the
    # space of "typeinfo for", and "Name[!a-zA-Z0-9_]*" for Name's members, overloads and
    # instances but not a longer name that starts with it (the test checks the exact forms).
    if(line MATCHES "::\\*$")
      set(forms "${line}")
    else()
      set(forms "${line}" "${line}[!a-zA-Z0-9_]*")
    endif()
    foreach(form IN LISTS forms)
      foreach(prefix IN ITEMS "" "typeinfo?for?" "typeinfo?name?for?" "vtable?for?" "VTT?for?" "guard?variable?for?"
                              "non-virtual?thunk?to?" "virtual?thunk?to?")
        list(APPEND patterns "${prefix}${form}")
      endforeach()
    endforeach()
  endforeach()
  set(global)
  foreach(symbol IN LISTS c_symbols)
    string(APPEND global "    ${symbol};\n")
  endforeach()
  if(patterns)
    string(APPEND global "    extern \"C++\" {\n")
    foreach(pattern IN LISTS patterns)
      string(APPEND global "      ${pattern};\n")
    endforeach()
    string(APPEND global "    };\n")
  endif()
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  file(CONFIGURE OUTPUT ${script} CONTENT "{\n  global:\n${global}  local: *;\n};\n" @ONLY)
  target_link_options(${target} PRIVATE -Wl,--version-script=${script})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script} ${list_file})
  set_property(GLOBAL APPEND PROPERTY PELL_EXPORT_LISTS "$<TARGET_FILE_NAME:${target}>=${list_file}")
endfunction()

# pell_add_internals_twin(TARGET): TARGET_internals, a shared library of the same objects that
# exports all of them, for the unit tests and benchmarks that reach behind the API. It links
# what TARGET links, each library's own twin where it has one, so a test process holds one copy
# of each layer. No product may link it (checked at the root), and it is never installed. Call
# it once TARGET has all its sources and links.
function(pell_add_internals_twin target)
  set(twin ${target}_internals)
  add_library(${twin} SHARED $<TARGET_OBJECTS:${target}>)
  foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(links ${target} ${property})
    set(${property})
    foreach(library IN LISTS links)
      if(TARGET ${library}_internals)
        set(library ${library}_internals)
      endif()
      list(APPEND ${property} ${library})
    endforeach()
  endforeach()
  target_link_libraries(${twin} PUBLIC ${INTERFACE_LINK_LIBRARIES} PRIVATE ${LINK_LIBRARIES})
  get_target_property(includes ${target} INTERFACE_INCLUDE_DIRECTORIES)
  if(includes)
    target_include_directories(${twin} PUBLIC ${includes})
  endif()
  add_dependencies(${twin} ${target})
endfunction()
