# Cross-builds the Windows x86 deliverables from this same source tree with the
# mingw-w64 toolchain, as a sub-build of the Linux build.
include(ExternalProject)
find_program(PELDOR_MINGW_CXX i686-w64-mingw32-g++-posix)
if(NOT PELDOR_MINGW_CXX)
    message(WARNING "i686-w64-mingw32-g++-posix not found: the Windows DLLs are not built")
    return()
endif()
set(PELDOR_WINDOWS_DIR "${CMAKE_BINARY_DIR}/windows")
# GoogleTest's sources (Debian's googletest package), for the test programs
# that run under wine.
set(PELDOR_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the Windows tests")
if(EXISTS "${PELDOR_GTEST_SOURCE}/CMakeLists.txt")
    set(PELDOR_WINE_PROGRAMS ON)
else()
    set(PELDOR_WINE_PROGRAMS OFF)
    message(WARNING "${PELDOR_GTEST_SOURCE} has no GoogleTest sources: the wine tests are not built")
endif()
ExternalProject_Add(windows-x86
    SOURCE_DIR "${CMAKE_SOURCE_DIR}"
    BINARY_DIR "${PELDOR_WINDOWS_DIR}"
    CMAKE_ARGS -G Ninja
               -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/mingw-i686.cmake
               -DCMAKE_BUILD_TYPE=Release
               -DJAVA_HOME=${JAVA_HOME}
               -DPELDOR_WERROR=${PELDOR_WERROR}
               -DPELDOR_GTEST_SOURCE=${PELDOR_GTEST_SOURCE}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    USES_TERMINAL_BUILD ON)
set(PELDOR_AGENT_DLL "${PELDOR_WINDOWS_DIR}/src/main/native/peldor-windows-x86.dll")
set(PELDOR_TRIGGER_DLL "${PELDOR_WINDOWS_DIR}/src/main/trigger/vornvmapi-windows-x86.dll")
set(PELDOR_WINE_DIR "${PELDOR_WINDOWS_DIR}/tests/windows/wine")
