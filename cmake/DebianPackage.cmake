# cpack (in the build tree) makes pell-recording_VERSION_ARCH.deb: the Runtime and Development
# components under /usr in one package. Its Depends are what dpkg-shlibdeps finds the binaries
# need; the backend plug-ins bring libpulse0 and libportaudio2 in with them.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pell-recording)
set(CPACK_PACKAGE_VENDOR "pell-recording")
set(CPACK_PACKAGE_CONTACT "pell-recording maintainers <pell-recording@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Microphone capture: the pellrec recorder, the zelmodulePellRecording module and its host libraries")
set(CPACK_PACKAGE_DESCRIPTION "pellrec records 16 kHz 16-bit mono audio from a PulseAudio or PipeWire server, a capture device, a sound file or a generated tone. The package also carries the recording module, the host framework and audio platform libraries it runs on, their headers, a pkg-config file and a CMake package.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Runtime Development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
# The package carries no debug information, as Debian's own binary packages.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Where dpkg-shlibdeps finds the package's own libraries while it reads its binaries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
include(CPack)
