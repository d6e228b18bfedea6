# Locates the JDK whose jni.h/jvmti.h the agent is compiled against.
# Debian installs its JDK without the default-java link, so FindJNI finds
# nothing unless JAVA_HOME is set: derive it from the real path of javac.
if(NOT DEFINED ENV{JAVA_HOME} AND NOT JAVA_HOME)
    find_program(PELDOR_JAVAC javac REQUIRED)
    get_filename_component(_javac_real "${PELDOR_JAVAC}" REALPATH)
    get_filename_component(_jdk_bin "${_javac_real}" DIRECTORY)
    get_filename_component(JAVA_HOME "${_jdk_bin}" DIRECTORY)
elseif(NOT JAVA_HOME)
    set(JAVA_HOME "$ENV{JAVA_HOME}")
endif()
set(JAVA_HOME "${JAVA_HOME}" CACHE PATH "JDK used to build the project")
set(ENV{JAVA_HOME} "${JAVA_HOME}")

# The agent needs only the headers; it links against no JVM library.
set(JAVA_AWT_LIBRARY NotNeeded)
set(JAVA_JVM_LIBRARY NotNeeded)
set(JAVA_AWT_INCLUDE_PATH NotNeeded)
find_package(JNI REQUIRED)
set(PELDOR_JNI_INCLUDE "${JAVA_INCLUDE_PATH}" "${JAVA_INCLUDE_PATH2}")
message(STATUS "JDK for headers and Java sources: ${JAVA_HOME}")
