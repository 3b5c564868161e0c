# Cuts a linked executable down to the symbol information its bug reports read: the COFF symbols
# of its functions, one boundary symbol wherever code without a function symbol begins (so the
# function before it ends there), a compact DWARF line table (.debug_line and the .debug_line_str
# names it refers to) and the index of inlined calls (.debug_inlined), both derived from the
# file's DWARF by the report-tables tool. Everything else goes: the other debug sections and all
# other symbols. The file as linked is kept as DEBUG_COPY first.
#
# Usage: cmake -DOBJDUMP=... -DOBJCOPY=... -DFILE=... -DDEBUG_COPY=... -DREPORT_TABLES=...
#              [-DEMULATOR=...] -P keep_report_symbols.cmake
# EMULATOR runs REPORT_TABLES when it is a program of another system (Wine for Windows).
#
# Debug sections are mapped sections of a PE image, and the loader refuses an image whose
# sections leave gaps between them, so the new ones are placed to follow the last section that
# stays. Nothing refers to a debug section by its address. objcopy keeps a replaced section's
# virtual size, so the derived tables are added in a second pass, after the strip removed the
# sections they replace.

foreach(var OBJDUMP OBJCOPY FILE DEBUG_COPY REPORT_TABLES)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "keep_report_symbols: ${var} is not set")
    endif()
endforeach()
set(derived_sections .debug_line .debug_line_str .debug_inlined)

get_filename_component(debug_dir "${DEBUG_COPY}" DIRECTORY)
file(MAKE_DIRECTORY "${debug_dir}")
file(COPY_FILE "${FILE}" "${DEBUG_COPY}")

function(run_tool output)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE text
                    ERROR_VARIABLE errors)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "keep_report_symbols: ${ARGN} failed: ${errors}")
    endif()
    set(${output} "${text}" PARENT_SCOPE)
endfunction()

function(hex_value output text)
    math(EXPR value "0x${text}")
    set(${output} ${value} PARENT_SCOPE)
endfunction()

run_tool(private "${OBJDUMP}" -p "${FILE}")
string(REGEX MATCH "SectionAlignment[ \t]+([0-9a-fA-F]+)" _ "${private}")
hex_value(alignment "${CMAKE_MATCH_1}")

# Sections: "  0 .text  00042cc0  00401000  00401000  00000400  2**2" and a line of flags.
run_tool(headers "${OBJDUMP}" -h "${FILE}")
string(REPLACE "\n" ";" header_lines "${headers}")
set(code_sections)
set(end_of_kept 0)
set(index -1)
foreach(line IN LISTS header_lines)
    if(line MATCHES "^ *([0-9]+) +([^ ]+) +([0-9a-f]+) +([0-9a-f]+) +[0-9a-f]+ +[0-9a-f]+ ")
        set(index ${CMAKE_MATCH_1})
        set(name ${CMAKE_MATCH_2})
        hex_value(size "${CMAKE_MATCH_3}")
        hex_value(vma "${CMAKE_MATCH_4}")
        set(size_${name} ${size})
        set(section_name_${index} ${name})
        if(NOT name MATCHES "^\\.debug_")
            math(EXPR end "${vma} + ${size}")
            if(end GREATER end_of_kept)
                set(end_of_kept ${end})
            endif()
        endif()
    elseif(index GREATER_EQUAL 0 AND line MATCHES "CODE")
        # objdump -t numbers sections from 1.
        math(EXPR number "${index} + 1")
        list(APPEND code_sections ${number})
        set(index -1)
    endif()
endforeach()

set(table_dir "${FILE}.tables")
file(MAKE_DIRECTORY "${table_dir}")
set(table_files)
foreach(name IN LISTS derived_sections)
    string(REGEX REPLACE "^\\." "" base "${name}")
    list(APPEND table_files "${table_dir}/${base}")
endforeach()
run_tool(sizes ${EMULATOR} "${REPORT_TABLES}" "${DEBUG_COPY}" ${table_files})
message(STATUS "keep_report_symbols: ${sizes}")

set(adds)
set(next ${end_of_kept})
foreach(name table IN ZIP_LISTS derived_sections table_files)
    file(SIZE "${table}" size)
    math(EXPR next "(${next} + ${alignment} - 1) / ${alignment} * ${alignment}")
    math(EXPR address "${next}" OUTPUT_FORMAT HEXADECIMAL)
    list(APPEND adds --add-section "${name}=${table}"
                     --set-section-flags "${name}=contents,readonly,debug"
                     --change-section-address "${name}=${address}")
    math(EXPR next "${next} + ${size}")
endforeach()

# Symbols: "[  2](sec  1)(fl 0x00)(ty   20)(scl   3) (nx 1) 0x00000000 ___mingw_invalidParameterHandler".
# Functions are typed as functions (derived type 2) or external; of the other symbols in code
# (section symbols, labels) one is kept, as a local, wherever no function starts, since it ends
# the function before it there.
run_tool(symbols "${OBJDUMP}" -t "${FILE}")
# Brackets and semicolons would upset CMake's lists; symbol names hold neither.
string(REGEX REPLACE "[][;]" "|" symbols "${symbols}")
string(REPLACE "\n" ";" symbol_lines "${symbols}")
list(JOIN code_sections "|" code_pattern)
set(keep)
set(boundaries)
foreach(line IN LISTS symbol_lines)
    if(NOT line MATCHES "^\\| *[0-9]+\\|\\(sec +(${code_pattern})\\)\\(fl 0x[0-9a-f]+\\)\\(ty +([0-9a-f]+)\\)\\(scl +([0-9]+)\\) \\(nx [0-9]+\\) 0x([0-9a-f]+) (.+)$")
        continue()
    endif()
    set(section ${CMAKE_MATCH_1})
    hex_value(type "${CMAKE_MATCH_2}")
    set(class ${CMAKE_MATCH_3})
    set(value ${CMAKE_MATCH_4})
    set(name "${CMAKE_MATCH_5}")
    math(EXPR derived "(${type} >> 4) & 3")
    if(class EQUAL 2 OR (class EQUAL 3 AND derived EQUAL 2))
        string(APPEND keep "${name}\n")
        set(function_at_${section}_${value} TRUE)
    elseif(class EQUAL 3 OR class EQUAL 6)
        list(APPEND boundaries "${section}:${value}:${name}")
    endif()
endforeach()
set(add_boundaries)
foreach(boundary IN LISTS boundaries)
    string(REGEX MATCH "^([0-9]+):([0-9a-f]+):(.*)$" _ "${boundary}")
    set(at ${CMAKE_MATCH_1}_${CMAKE_MATCH_2})
    if(NOT function_at_${at} AND NOT boundary_at_${at})
        set(boundary_at_${at} TRUE)
        math(EXPR index "${CMAKE_MATCH_1} - 1")
        list(APPEND add_boundaries
             --add-symbol "${CMAKE_MATCH_3}=${section_name_${index}}:0x${CMAKE_MATCH_2},local")
    endif()
endforeach()
# objcopy writes a new PE time stamp, from SOURCE_DATE_EPOCH when that is set: it gets the one
# the linker wrote (TimeDateStamp, 8 bytes into the PE header, whose offset is at 0x3c).
function(read_le32 output offset)
    file(READ "${FILE}" bytes OFFSET ${offset} LIMIT 4 HEX)
    string(REGEX REPLACE "(..)(..)(..)(..)" "\\4\\3\\2\\1" big_endian "${bytes}")
    hex_value(value "${big_endian}")
    set(${output} ${value} PARENT_SCOPE)
endfunction()
read_le32(pe_header 60)
math(EXPR time_stamp_offset "${pe_header} + 8")
read_le32(time_stamp ${time_stamp_offset})
set(ENV{SOURCE_DATE_EPOCH} ${time_stamp})

set(keep_file "${FILE}.keep-symbols")
file(WRITE "${keep_file}" "${keep}")

run_tool(_ "${OBJCOPY}" --strip-all "--keep-symbols=${keep_file}" ${add_boundaries} "${FILE}")
run_tool(_ "${OBJCOPY}" ${adds} "${FILE}")
file(REMOVE "${keep_file}")
file(REMOVE_RECURSE "${table_dir}")
