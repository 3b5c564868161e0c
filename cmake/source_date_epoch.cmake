# The time stamp of a build: SOURCE_DATE_EPOCH when it is set, else the time of the commit that
# the source tree has checked out (0 outside a git checkout). Sets INSUR_SOURCE_DATE_EPOCH and
# writes it to INSUR_SOURCE_DATE_EPOCH_FILE, which changes only with the value, so that the
# programs that carry it relink exactly when it changes. A new commit re-runs the configuration.

find_package(Git QUIET)

function(insur_git output)
    # The tree may belong to another user (a checkout shared with a container); reading the
    # commit is safe whoever owns it.
    execute_process(COMMAND ${GIT_EXECUTABLE} -c safe.directory=* -C ${CMAKE_SOURCE_DIR} ${ARGN}
                    RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT status EQUAL 0)
        set(text "")
    endif()
    set(${output} "${text}" PARENT_SCOPE)
endfunction()

function(insur_source_date_epoch)
    set(commit_time "")
    if(GIT_FOUND)
        insur_git(commit_time log -1 --format=%ct HEAD)
        # The files that move when HEAD does: HEAD itself, its log, the branch it names and the
        # packed refs (a branch that lives only there has no file of its own).
        insur_git(head_ref rev-parse --symbolic-full-name HEAD)
        set(ref_files HEAD logs/HEAD packed-refs)
        if(head_ref MATCHES "^refs/")
            list(APPEND ref_files ${head_ref})
        endif()
        foreach(ref IN LISTS ref_files)
            insur_git(ref_path rev-parse --path-format=absolute --git-path ${ref})
            if(ref_path AND EXISTS "${ref_path}")
                set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ref_path}")
            endif()
        endforeach()
    endif()

    if(DEFINED ENV{SOURCE_DATE_EPOCH})
        set(INSUR_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
    elseif(commit_time MATCHES "^[0-9]+$")
        set(INSUR_SOURCE_DATE_EPOCH "${commit_time}")
    else()
        message(STATUS "No git commit found: the programs carry the time stamp 0")
        set(INSUR_SOURCE_DATE_EPOCH 0)
    endif()
    if(NOT INSUR_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
        message(FATAL_ERROR "SOURCE_DATE_EPOCH must be a number of seconds, not '${INSUR_SOURCE_DATE_EPOCH}'")
    endif()

    set(INSUR_SOURCE_DATE_EPOCH ${INSUR_SOURCE_DATE_EPOCH} PARENT_SCOPE)
    set(INSUR_SOURCE_DATE_EPOCH_FILE ${CMAKE_BINARY_DIR}/source_date_epoch.txt PARENT_SCOPE)
    file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/source_date_epoch.txt
         CONTENT "${INSUR_SOURCE_DATE_EPOCH}\n")
endfunction()

insur_source_date_epoch()
