# Checks a Windows x86 DLL from its PE headers as objdump -p prints them:
#   - the file format is pei-i386 (a 32-bit x86 DLL);
#   - the export table names exactly EXPORTS, undecorated, and nothing is
#     exported by ordinal only;
#   - every imported DLL is a Windows system DLL (the MinGW runtime, libgcc,
#     libstdc++ and winpthread, must be linked in statically);
#   - each IMPORTS entry "Dll:Function" is imported.
#
#   cmake -DOBJDUMP=... -DDLL=... -DEXPORTS="a;b" [-DIMPORTS="KERNEL32.dll:F;..."]
#         -P checkDll.cmake
# Prints every finding and fails when there is any.

foreach(var OBJDUMP DLL EXPORTS)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "checkDll.cmake: ${var} is not set")
    endif()
endforeach()
if(NOT EXISTS "${DLL}")
    message(FATAL_ERROR "${DLL} does not exist: build the Windows cross-build (target windows-x86)")
endif()

execute_process(COMMAND "${OBJDUMP}" -p "${DLL}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE dump ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed (${rc}): ${err}")
endif()

set(problems "")
get_filename_component(dll_name "${DLL}" NAME)

# objdump's text can hold ';', which would split CMake lists.
string(REPLACE ";" "," dump "${dump}")
string(REPLACE "\n" ";" lines "${dump}")

# 1. Format.
if(dump MATCHES "file format ([^\n]+)")
    string(STRIP "${CMAKE_MATCH_1}" format)
    if(NOT format STREQUAL "pei-i386")
        list(APPEND problems "file format is ${format}, not pei-i386")
    endif()
else()
    list(APPEND problems "objdump printed no file format")
endif()

# 2. Exports, 3. imports: one pass over the lines.
set(section "")
set(exported "")
set(address_count "")
set(imported_dlls "")
set(imported_functions "")
set(current_dll "")
foreach(line IN LISTS lines)
    if(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
        set(section names)
        continue()
    elseif(line MATCHES "^The Import Tables")
        set(section imports)
        continue()
    elseif(line MATCHES "^\tExport Address Table[ \t]+([0-9a-fA-F]+)$" AND address_count STREQUAL "")
        math(EXPR address_count "0x${CMAKE_MATCH_1}")
        continue()
    elseif(line STREQUAL "" AND section STREQUAL "names")
        set(section "")
        continue()
    elseif(line MATCHES "^(There is|PE File Base|The Export Tables|The Function Table)")
        set(section "")
    endif()
    if(section STREQUAL "names" AND line MATCHES "^\t\\[ *[0-9]+\\] (.+)$")
        list(APPEND exported "${CMAKE_MATCH_1}")
    elseif(section STREQUAL "imports")
        if(line MATCHES "^\tDLL Name: (.+)$")
            set(current_dll "${CMAKE_MATCH_1}")
            list(APPEND imported_dlls "${current_dll}")
        elseif(line MATCHES "^\t[0-9a-fA-F]+\t +[0-9]+ +([^ ]+)" AND NOT current_dll STREQUAL "")
            string(TOLOWER "${current_dll}" lower_dll)
            list(APPEND imported_functions "${lower_dll}:${CMAKE_MATCH_1}")
        endif()
    endif()
endforeach()

set(expected ${EXPORTS})
list(SORT expected)
set(found ${exported})
list(SORT found)
if(NOT found STREQUAL expected)
    string(REPLACE ";" " " found_text "${found}")
    string(REPLACE ";" " " expected_text "${expected}")
    list(APPEND problems "exports are [${found_text}], expected exactly [${expected_text}]")
endif()
list(LENGTH exported name_count)
if(address_count STREQUAL "")
    list(APPEND problems "no export table")
elseif(NOT address_count EQUAL name_count)
    list(APPEND problems
         "${address_count} exported addresses but ${name_count} exported names")
endif()

if(imported_dlls STREQUAL "")
    list(APPEND problems "no import table")
endif()
set(system_dll "^(kernel32|msvcrt|ntdll|user32|advapi32|ws2_32|shell32|ole32|oleaut32|bcrypt|psapi|dbghelp|ucrtbase)\\.dll$|^api-ms-win-.+\\.dll$")
foreach(imported IN LISTS imported_dlls)
    string(TOLOWER "${imported}" lower)
    if(lower MATCHES "^(libgcc|libstdc\\+\\+|libwinpthread)")
        list(APPEND problems "imports ${imported}, a MinGW runtime DLL that must be linked statically")
    elseif(NOT lower MATCHES "${system_dll}")
        list(APPEND problems "imports ${imported}, which is not a Windows system DLL")
    endif()
endforeach()

foreach(required IN LISTS IMPORTS)
    string(TOLOWER "${required}" lower_required)
    string(REGEX REPLACE ":.*" "" required_dll "${lower_required}")
    string(REGEX REPLACE "^[^:]*:" "" required_function "${required}")
    list(FIND imported_functions "${required_dll}:${required_function}" at)
    if(at EQUAL -1)
        list(APPEND problems "does not import ${required}")
    endif()
endforeach()

string(REPLACE ";" " " dlls_text "${imported_dlls}")
string(REPLACE ";" " " exports_text "${exported}")
message(STATUS "${dll_name}: format ${format}; exports: ${exports_text}; imports: ${dlls_text}")
if(problems)
    foreach(problem IN LISTS problems)
        message(STATUS "${dll_name}: ${problem}")
    endforeach()
    message(FATAL_ERROR "${dll_name} failed its checks")
endif()
