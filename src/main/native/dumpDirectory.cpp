/*
 * Picks the dump directory from the system property or the environment, checks that it can be
 * used, and joins file names to it.
 */
#include "dumpDirectory.h"

#include <cstdlib>

#include "platform.h"
#include "properties.h"

namespace peldor {

namespace {

std::string inDirectory(const std::string& directory, const char* name) {
    // A separator added to an empty directory would turn a relative name into one at the root.
    if (directory.empty()) return name;
    const char last = directory.back();
    if (last == '/' || last == platform::PATH_SEPARATOR) return directory + name;
    return directory + platform::PATH_SEPARATOR + name;
}

}  // namespace

std::string dumpDirectorySetting(JNIEnv* jni, JavaClasses& classes) {
    std::string directory;
    // An empty property counts as unset, and the environment variable is asked next.
    if (systemProperty(jni, classes, "peldor.dir", directory) && !directory.empty()) {
        return directory;
    }
    const char* environment = std::getenv("PELDOR_DIR");
    return environment != nullptr ? environment : "";
}

bool usableDumpDirectory(const std::string& directory, std::string& absolute, std::string& reason) {
    if (!platform::absolutePath(directory, absolute)) {
        // Filled in on failure too, so that the caller can name the directory in its message.
        absolute = directory;
        reason = "the current directory is gone";
        return false;
    }
    return platform::checkDirectory(absolute.c_str(), reason);
}

std::string dumpPath(const std::string& directory, const char* name) {
    return inDirectory(directory, name);
}

std::string absoluteDumpPath(const std::string& directory, const char* name) {
    std::string path;
    if (!platform::absolutePath(inDirectory(directory, name), path)) return name;
    return path;
}

}  // namespace peldor
