# Finds the JDKs that the real-JVM tests run on.
#
# PELDOR_JDKS (out): the JDK homes, the build JDK first, each real path once.
# PELDOR_JDK_PREFIXES (out): one test name prefix per home ("jdk17.", "jdk25.").
# PELDOR_JDKS_ABSENT (out): the homes asked for in PELDOR_TEST_JDKS that are
#   missing or broken, and PELDOR_JDK_FEATURES_ABSENT the expected feature
#   versions that the search under PELDOR_JVM_DIR did not find.
#
# The environment variable PELDOR_TEST_JDKS (homes separated by ":") replaces
# the search; otherwise the build JDK (JAVA_HOME) plus every JDK home under
# PELDOR_JVM_DIR whose bin/java and bin/jcmd run.

# The search runs once per configure; later includes reuse its results.
get_property(_peldor_jdks_known GLOBAL PROPERTY PELDOR_JDKS SET)
if(_peldor_jdks_known)
    foreach(_var PELDOR_JDKS PELDOR_JDK_PREFIXES PELDOR_JDKS_ABSENT PELDOR_JDK_FEATURES_ABSENT)
        get_property(${_var} GLOBAL PROPERTY ${_var})
    endforeach()
    return()
endif()

set(PELDOR_JVM_DIR "/usr/lib/jvm" CACHE PATH "Folder searched for JDK homes for the real-JVM tests")
set(PELDOR_EXPECTED_JDK_FEATURES "17;25" CACHE STRING
    "JDK feature versions the real-JVM tests should run on; those not found are reported as skipped")

# Feature version of a JDK home (17 for 17.0.15, 25 for 25.0.3), or "" when
# the home has no working java and jcmd.
function(peldor_jdk_feature home out)
    set(${out} "" PARENT_SCOPE)
    if(NOT EXISTS "${home}/bin/java" OR NOT EXISTS "${home}/bin/jcmd")
        return()
    endif()
    execute_process(COMMAND "${home}/bin/java" -version
                    RESULT_VARIABLE java_rc OUTPUT_VARIABLE java_out ERROR_VARIABLE java_out
                    TIMEOUT 60)
    if(NOT java_rc EQUAL 0)
        return()
    endif()
    execute_process(COMMAND "${home}/bin/jcmd" -h
                    RESULT_VARIABLE jcmd_rc OUTPUT_QUIET ERROR_QUIET TIMEOUT 60)
    if(NOT jcmd_rc EQUAL 0)
        return()
    endif()
    # `java -version` prints: openjdk version "17.0.15" ... or "25" ...
    if(java_out MATCHES "version \"1\\.([0-9]+)")
        set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
    elseif(java_out MATCHES "version \"([0-9]+)")
        set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
    endif()
endfunction()

set(PELDOR_JDKS "")
set(PELDOR_JDK_PREFIXES "")
set(PELDOR_JDKS_ABSENT "")
set(PELDOR_JDK_FEATURES_ABSENT "")
set(_peldor_jdk_reals "")
set(_peldor_jdk_features "")

macro(_peldor_add_jdk home)
    get_filename_component(_real "${home}" REALPATH)
    list(FIND _peldor_jdk_reals "${_real}" _seen)
    if(_seen EQUAL -1)
        peldor_jdk_feature("${_real}" _feature)
        if(_feature STREQUAL "")
            if(_peldor_explicit)
                list(APPEND PELDOR_JDKS_ABSENT "${home}")
            endif()
        else()
            set(_prefix "jdk${_feature}")
            list(FIND _peldor_jdk_features "${_feature}" _same)
            if(NOT _same EQUAL -1)
                list(LENGTH PELDOR_JDKS _n)
                set(_prefix "jdk${_feature}_${_n}")
            endif()
            list(APPEND _peldor_jdk_reals "${_real}")
            list(APPEND _peldor_jdk_features "${_feature}")
            list(APPEND PELDOR_JDKS "${_real}")
            list(APPEND PELDOR_JDK_PREFIXES "${_prefix}.")
        endif()
    endif()
endmacro()

if(DEFINED ENV{PELDOR_TEST_JDKS} AND NOT "$ENV{PELDOR_TEST_JDKS}" STREQUAL "")
    set(_peldor_explicit TRUE)
    string(REPLACE ":" ";" _peldor_requested "$ENV{PELDOR_TEST_JDKS}")
    foreach(home IN LISTS _peldor_requested)
        if(NOT home STREQUAL "")
            _peldor_add_jdk("${home}")
        endif()
    endforeach()
    set(_peldor_jdk_source "PELDOR_TEST_JDKS")
else()
    set(_peldor_explicit FALSE)
    _peldor_add_jdk("${JAVA_HOME}")
    file(GLOB _peldor_candidates LIST_DIRECTORIES true "${PELDOR_JVM_DIR}/*")
    list(SORT _peldor_candidates)
    foreach(home IN LISTS _peldor_candidates)
        if(IS_DIRECTORY "${home}")
            _peldor_add_jdk("${home}")
        endif()
    endforeach()
    foreach(feature IN LISTS PELDOR_EXPECTED_JDK_FEATURES)
        list(FIND _peldor_jdk_features "${feature}" _found)
        if(_found EQUAL -1)
            list(APPEND PELDOR_JDK_FEATURES_ABSENT "${feature}")
        endif()
    endforeach()
    set(_peldor_jdk_source "the build JDK and ${PELDOR_JVM_DIR}")
endif()

list(LENGTH PELDOR_JDKS _peldor_jdk_count)
message(STATUS "Real-JVM tests: ${_peldor_jdk_count} JDK(s) from ${_peldor_jdk_source}")
foreach(home prefix IN ZIP_LISTS PELDOR_JDKS PELDOR_JDK_PREFIXES)
    message(STATUS "  ${prefix} ${home}")
endforeach()
foreach(home IN LISTS PELDOR_JDKS_ABSENT)
    message(STATUS "  not usable (no working bin/java and bin/jcmd), skipped: ${home}")
endforeach()
foreach(feature IN LISTS PELDOR_JDK_FEATURES_ABSENT)
    message(STATUS "  JDK ${feature} not found, its real-JVM tests are skipped")
endforeach()

foreach(_var PELDOR_JDKS PELDOR_JDK_PREFIXES PELDOR_JDKS_ABSENT PELDOR_JDK_FEATURES_ABSENT)
    set_property(GLOBAL PROPERTY ${_var} "${${_var}}")
endforeach()
