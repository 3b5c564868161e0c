# The release package, made by cpack (ZIP) from the shipped files in dist/:
# InsurLauncher-<version>-win32.zip with the programs and the README,
# InsurLauncher-<version>-win32-debug.zip with each executable as linked (for addr2line and
# report-triage --debug on a report's addresses), and SHA256SUMS of both, in build/windows/release/. The version is read
# when cpack runs (release_version.cmake) and names the packages only: the executables carry
# no version information.
set(insur_release_programs InsurLauncher.exe tracecap.exe pe-checksum.exe report-triage.exe)
list(TRANSFORM insur_release_programs PREPEND ${INSUR_DIST_DIR}/ OUTPUT_VARIABLE insur_shipped)
list(TRANSFORM insur_release_programs PREPEND ${INSUR_DIST_DIR}/debug/ OUTPUT_VARIABLE insur_debug)
install(PROGRAMS ${insur_shipped} DESTINATION . COMPONENT release)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION . COMPONENT release)
install(PROGRAMS ${insur_debug} DESTINATION . COMPONENT debug)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME InsurLauncher)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL release debug)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/release)
set(CPACK_INSUR_SOURCE_DIR ${CMAKE_SOURCE_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/release_version.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/release_checksums.cmake)
set(CPACK_VERBATIM_VARIABLES ON)
include(CPack)
