# cmake -P: copies binaries and every library they run on into one directory, each finding the
# others there through a run path of $ORIGIN, for a package that must run without an install
# (the JavaScript package's prebuilds; a Python wheel alike).
#
# Lists are separated by ";" or "|".
#   -DBUNDLE_DIR=DIR          the directory to fill (emptied first)
#   -DBUNDLE_BINARIES=A;B     what is loaded at once: copied, with every library they need
#   -DBUNDLE_PLUGINS=C;D      what is opened only on use: copied, with only the libraries they need
#                             from SEARCH_DIRS; the system libraries they open stay the system's
#   -DBUNDLE_SEARCH_DIRS=...  where this build's own libraries are
#   -DBUNDLE_RESOURCES=R      directories copied beside the binaries, as they are
#
# A library of the base system (the C and C++ runtimes every Node or Python already loads) is
# never copied. Debug information is stripped from the copies.
cmake_minimum_required(VERSION 3.21)

set(base_system_libraries
  "^ld-linux" "^libc\\.so" "^libm\\.so" "^libdl\\.so" "^libpthread\\.so" "^librt\\.so" "^libstdc\\+\\+\\.so" "^libgcc_s\\.so")

foreach(var BUNDLE_DIR BUNDLE_BINARIES BUNDLE_SEARCH_DIRS)
  if(NOT ${var})
    message(FATAL_ERROR "BundleRuntime.cmake: ${var} is not set")
  endif()
endforeach()
foreach(var BUNDLE_BINARIES BUNDLE_PLUGINS BUNDLE_SEARCH_DIRS BUNDLE_RESOURCES)
  string(REPLACE "|" ";" ${var} "${${var}}")
endforeach()
find_program(PATCHELF patchelf REQUIRED)
find_program(STRIP strip REQUIRED)

function(resolve out)
  cmake_parse_arguments(arg "ONLY_SEARCH_DIRS" "" "FILES" ${ARGN})
  set(excluded ${base_system_libraries})
  file(GET_RUNTIME_DEPENDENCIES
    LIBRARIES ${arg_FILES}
    DIRECTORIES ${BUNDLE_SEARCH_DIRS}
    RESOLVED_DEPENDENCIES_VAR resolved
    UNRESOLVED_DEPENDENCIES_VAR unresolved)
  if(unresolved)
    message(FATAL_ERROR "BundleRuntime.cmake: cannot find ${unresolved}")
  endif()
  set(kept)
  foreach(library IN LISTS resolved)
    get_filename_component(name ${library} NAME)
    set(skip FALSE)
    foreach(regex IN LISTS excluded)
      if(name MATCHES "${regex}")
        set(skip TRUE)
      endif()
    endforeach()
    # For a plug-in, only what this build made: the system library it opens stays the system's.
    if(arg_ONLY_SEARCH_DIRS)
      set(inside FALSE)
      foreach(dir IN LISTS BUNDLE_SEARCH_DIRS)
        file(REAL_PATH ${dir} real_dir)
        file(REAL_PATH ${library} real_library)
        string(FIND "${real_library}" "${real_dir}/" at)
        if(at EQUAL 0)
          set(inside TRUE)
        endif()
      endforeach()
      if(NOT inside)
        set(skip TRUE)
      endif()
    endif()
    if(NOT skip)
      list(APPEND kept ${library})
    endif()
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

resolve(eager FILES ${BUNDLE_BINARIES})
set(lazy)
if(BUNDLE_PLUGINS)
  resolve(lazy FILES ${BUNDLE_PLUGINS} ONLY_SEARCH_DIRS)
endif()
set(everything ${BUNDLE_BINARIES} ${BUNDLE_PLUGINS} ${eager} ${lazy})
list(REMOVE_DUPLICATES everything)

file(REMOVE_RECURSE ${BUNDLE_DIR})
file(MAKE_DIRECTORY ${BUNDLE_DIR})
foreach(file IN LISTS everything)
  # A library is copied under the name its users ask for (its SONAME, the name they were resolved
  # by), as a plain file, not the build's chain of links.
  get_filename_component(name ${file} NAME)
  file(REAL_PATH ${file} real)
  set(copy ${BUNDLE_DIR}/${name})
  file(COPY_FILE ${real} ${copy})
  execute_process(COMMAND ${STRIP} --strip-debug ${copy} COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${PATCHELF} --set-rpath "$ORIGIN" ${copy} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
foreach(dir IN LISTS BUNDLE_RESOURCES)
  file(COPY ${dir} DESTINATION ${BUNDLE_DIR})
endforeach()
list(LENGTH everything count)
message(STATUS "Bundled ${count} binaries and libraries into ${BUNDLE_DIR}")
