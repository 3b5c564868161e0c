# Read by cpack before it packages: names the packages after `git describe --tags --always` of
# the source tree (the latest tag, or the commit; a leading "v" dropped), and dates the files
# in them SOURCE_DATE_EPOCH when set, else the commit's time, so that one commit gives the same
# ZIP bytes.
function(insur_release_git output)
    execute_process(COMMAND git -c safe.directory=* -C ${CPACK_INSUR_SOURCE_DIR} ${ARGN}
                    RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_VARIABLE errors
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT status EQUAL 0 OR text STREQUAL "")
        message(FATAL_ERROR "release: git ${ARGN} failed in ${CPACK_INSUR_SOURCE_DIR}: ${errors}")
    endif()
    set(${output} "${text}" PARENT_SCOPE)
endfunction()

insur_release_git(insur_version describe --tags --always)
string(REGEX REPLACE "^v([0-9])" "\\1" insur_version "${insur_version}")
set(CPACK_PACKAGE_VERSION "${insur_version}")
set(CPACK_ARCHIVE_RELEASE_FILE_NAME "InsurLauncher-${insur_version}-win32")
set(CPACK_ARCHIVE_DEBUG_FILE_NAME "InsurLauncher-${insur_version}-win32-debug")

if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    insur_release_git(insur_commit_time log -1 --format=%ct HEAD)
    set(ENV{SOURCE_DATE_EPOCH} "${insur_commit_time}")
endif()
