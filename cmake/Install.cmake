# cmake --install: pellrec on the PATH, the module with its resources where pellrec and hosts
# find it, the host headers, a pkg-config file, a CMake package and the man page. Everything
# finds everything else by relative paths, so the tree works from any prefix it is put in.
include(CMakePackageConfigHelpers)

set(PELL_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/pell-recording)
set(PELL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/PellRecording)

# Components: Runtime (pellrec, the libraries, the module and the backend plug-ins, the man page),
# Development (headers, pkg-config, CMake package) and Node (the JavaScript package's tree).
get_property(PELL_BACKEND_PLUGINS GLOBAL PROPERTY AVAUDIO_BACKEND_PLUGINS)

# The linked libraries carry their ABI in their SONAME; before 1.0 every minor version may
# change it, as the CMake package's version file says. The module and the backend plug-ins are
# opened by file name, never linked: their SONAME is that name.
set(PELL_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
set_target_properties(kest avaudio pellhost PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PELL_SOVERSION})
foreach(plugin IN LISTS PELL_BACKEND_PLUGINS)
  target_link_options(${plugin} PRIVATE -Wl,-soname,lib${plugin}.so)
endforeach()

set_target_properties(kest avaudio pellhost zelmodulePellRecording ${PELL_BACKEND_PLUGINS} PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(pellrec PROPERTIES INSTALL_RPATH "$ORIGIN/${PELL_LIBDIR_FROM_BINDIR}")

install(TARGETS pellrec RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
install(TARGETS kest avaudio pellhost LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development)
install(TARGETS zelmodulePellRecording ${PELL_BACKEND_PLUGINS} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime)
# The voice stage, which pellrec links, with the plug-in it opens on use beside it, and its header
# for hosts.
if(TARGET pellvoice)
  set_target_properties(pellvoice PROPERTIES INSTALL_RPATH "$ORIGIN" VERSION ${PROJECT_VERSION} SOVERSION ${PELL_SOVERSION})
  install(TARGETS pellvoice LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development)
  get_property(PELL_VOICE_PLUGINS GLOBAL PROPERTY PELL_VOICE_PLUGINS)
  foreach(plugin IN LISTS PELL_VOICE_PLUGINS)
    target_link_options(${plugin} PRIVATE -Wl,-soname,lib${plugin}.so)
  endforeach()
  set_target_properties(${PELL_VOICE_PLUGINS} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${PELL_VOICE_PLUGINS} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/hostlib/voice/include/pell DESTINATION ${PELL_INSTALL_INCLUDEDIR} COMPONENT Development)
endif()
# The module reads its config.json from the directory of this name beside its library.
install(FILES ${PROJECT_SOURCE_DIR}/zelmodulePellRecording/resources/config.json
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/zelmodulePellRecording.resources COMPONENT Runtime)

# What a host includes: the host framework's and the audio platform's public headers (the
# module's API in av/, the platform's configuration in av/config/), the backend interface for a
# host that installs its own capture device (av/backend/), and the contract annotations they use.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/support/include/pell ${PROJECT_SOURCE_DIR}/platform/host/include/kest
        DESTINATION ${PELL_INSTALL_INCLUDEDIR} COMPONENT Development)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/audio/include/av ${PROJECT_SOURCE_DIR}/platform/audio/backends/include/av
        DESTINATION ${PELL_INSTALL_INCLUDEDIR} COMPONENT Development)
# The module's error codes, for hosts that name them (header-only).
install(FILES ${PROJECT_SOURCE_DIR}/zelmodulePellRecording/errors/include/pell/ModuleErrorCodes.h
        DESTINATION ${PELL_INSTALL_INCLUDEDIR}/pell COMPONENT Development)
# The host library's headers, pell/host/, beside the contract annotations in pell/.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/hostlib/include/pell DESTINATION ${PELL_INSTALL_INCLUDEDIR} COMPONENT Development)

configure_file(${PROJECT_SOURCE_DIR}/docs/pellrec.1 ${PROJECT_BINARY_DIR}/pellrec.1 @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/pellrec.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Runtime)

# pkg-config: paths from the file's own place, so a tree moved or installed with --prefix holds.
file(RELATIVE_PATH PELL_PREFIX_FROM_PCDIR ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" PELL_PREFIX_FROM_PCDIR "${PELL_PREFIX_FROM_PCDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/pell-recording.pc.in ${PROJECT_BINARY_DIR}/pell-recording.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/pell-recording.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/PellRecordingConfig.cmake.in
  ${PROJECT_BINARY_DIR}/PellRecordingConfig.cmake
  INSTALL_DESTINATION ${PELL_INSTALL_CMAKEDIR}
  PATH_VARS PELL_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/PellRecordingConfigVersion.cmake COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/PellRecordingConfig.cmake ${PROJECT_BINARY_DIR}/PellRecordingConfigVersion.cmake
        DESTINATION ${PELL_INSTALL_CMAKEDIR} COMPONENT Development)

# The JavaScript package, laid out as npm lays out a global package, so that `npm install
# PREFIX/lib/node_modules/pell-recording` (or NODE_PATH=PREFIX/lib/node_modules) reaches it. The
# package looks for its addon in its own build/ directory, and the addon loads the module from
# its own directory: a link there points at the installed module.
if(TARGET pell_recording_node)
  set(PELL_NODE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/node_modules/pell-recording)
  install(FILES ${PROJECT_SOURCE_DIR}/bindings/node/package.json ${PROJECT_SOURCE_DIR}/bindings/node/README.md
                ${PROJECT_SOURCE_DIR}/bindings/node/index.js ${PROJECT_SOURCE_DIR}/bindings/node/index.d.ts
          DESTINATION ${PELL_NODE_PACKAGE_DIR} COMPONENT Node)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/bindings/node/lib DESTINATION ${PELL_NODE_PACKAGE_DIR} COMPONENT Node)
  file(RELATIVE_PATH PELL_LIBDIR_FROM_ADDON ${CMAKE_INSTALL_FULL_LIBDIR}/node_modules/pell-recording/build ${CMAKE_INSTALL_FULL_LIBDIR})
  string(REGEX REPLACE "/$" "" PELL_LIBDIR_FROM_ADDON "${PELL_LIBDIR_FROM_ADDON}")
  set_target_properties(pell_recording_node PROPERTIES INSTALL_RPATH "$ORIGIN/${PELL_LIBDIR_FROM_ADDON}")
  install(TARGETS pell_recording_node LIBRARY DESTINATION ${PELL_NODE_PACKAGE_DIR}/build COMPONENT Node)
  install(CODE "file(CREATE_LINK ${PELL_LIBDIR_FROM_ADDON}/libzelmodulePellRecording.so
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${PELL_NODE_PACKAGE_DIR}/build/libzelmodulePellRecording.so\" SYMBOLIC)" COMPONENT Node)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/DebianPackage.cmake)
