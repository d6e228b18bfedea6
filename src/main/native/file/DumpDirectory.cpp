/*
 * Finds where a dump goes, creates its file under the first free number and writes the header.
 * openDumpFile ties the steps together: it checks the directory setting, tries names from the
 * agent's dumpCount on, reports the ones it passed over, and returns a file ready for records. The
 * count lives in the agent and is changed here without a lock. Failures are told on the console
 * and come back as null.
 */
#include "file/DumpDirectory.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/Abandon.h"
#include "base/Agent.h"
#include "base/Console.h"
#include "file/DumpFormat.h"
#include "jvm/Properties.h"
#include "platform/Platform.h"

namespace peldor {

namespace {

std::string inDirectory(const std::string& directory, const char* name) {
    // Must come first: back() may not be called on an empty string.
    if (directory.empty()) return name;
    const char last = directory.back();
    // Both separators are accepted, so "dumps/" gives "dumps/name" without a second one.
    if (last == '/' || last == platform::PATH_SEPARATOR) return directory + name;
    return directory + platform::PATH_SEPARATOR + name;
}

}  // namespace

std::string dumpDirectorySetting(JNIEnv* jni, JavaClasses& classes) {
    std::string directory;
    if (systemProperty(jni, classes, "peldor.dir", directory) && !directory.empty()) {
        return directory;
    }
    const char* environment = std::getenv("PELDOR_DIR");
    // A std::string cannot be made from a null pointer, so an unset variable becomes the empty
    // string.
    return environment != nullptr ? environment : "";
}

bool usableDumpDirectory(const std::string& directory, std::string& absolute, std::string& reason) {
    if (!platform::absolutePath(directory, absolute)) {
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
    // The message still needs something to show, so the bare name stands in for the path.
    if (!platform::absolutePath(inDirectory(directory, name), path)) return name;
    return path;
}

// The caller owns the file returned. An empty setting skips the check and leaves the path relative
// to the current directory.
DumpFile* openDumpFile(Agent& agent, FileMode mode, const std::string& directorySetting) {
    std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    std::string directory;
    if (!directorySetting.empty()) {
        std::string reason;
        if (!usableDumpDirectory(directorySetting, directory, reason)) {
            say("Cannot use dump directory %s: %s \n", directory.c_str(), reason.c_str());
            return nullptr;
        }
        say("Dump directory %s \n", directory.c_str());
    }
    // Names already taken (dumps of an earlier run among them) are kept and
    // passed over, once: dumpCount goes on after them.
    int& dumpCount = agent.dumpCount;
    const int firstTried = dumpCount;
    char dumpFileName[32];
    std::string error;
    platform::CreateFailure failure = platform::CreateFailure::NONE;
    DumpFile* file = nullptr;
    std::string path;
    for (;;) {
        std::snprintf(dumpFileName, sizeof dumpFileName, "peldorV%d.pldr", dumpCount);
        path = dumpPath(directory, dumpFileName);
        DumpFileOptions options;
        options.mode = mode;
        file = DumpFile::create(path.c_str(), error, failure, options);
        // Only a taken name leads to the next number; other failures, a symbolic link among them,
        // end the search.
        if (file != nullptr || failure != platform::CreateFailure::EXISTS) break;
        // Checked before the increment, which would overflow at INT_MAX.
        if (dumpCount == INT_MAX) {
            failure = platform::CreateFailure::OTHER;
            error = "every dump file name is taken";
            break;
        }
        ++dumpCount;
    }
    // dumpCount now stands at the name tried last, so the taken ones end just before it: starting
    // at 3 with 3, 4 and 5 taken, it is 6 and the message names 3 to 5.
    if (dumpCount - firstTried == 1) {
        say("peldorV%d.pldr exists and is kept \n", firstTried);
    } else if (dumpCount > firstTried) {
        say("peldorV%d.pldr to peldorV%d.pldr exist and are kept \n", firstTried, dumpCount - 1);
    }
    // One write, so that a line the application prints cannot fall inside it.
    say("Creating dump file %s\n", dumpFileName);
    if (file == nullptr) {
        say("Cannot create dump file %s: %s \n", absoluteDumpPath(directory, dumpFileName).c_str(),
            failure == platform::CreateFailure::SYMBOLIC_LINK ? SYMBOLIC_LINK_REFUSED
                                                              : error.c_str());
        return nullptr;
    }
    // The header: a long 0, the version, the magic and the time of the dump.
    std::uint8_t header[HEADER_SIZE] = {};
    static_assert(8 + 4 + sizeof HEADER_MAGIC + 8 == HEADER_SIZE, "the header's fields");
    // The first 8 bytes keep the zeros of the initializer. The numbers are copied in the machine's
    // own byte order.
    std::memcpy(header + 8, &HEADER_VERSION, 4);
    std::memcpy(header + 12, HEADER_MAGIC, sizeof HEADER_MAGIC);
    std::memcpy(header + 12 + sizeof HEADER_MAGIC, &now, 8);
    try {
        file->append(header, sizeof header);
    } catch (const DumpAbandoned&) {
        // Not even the header fits (the disk is full): what is there cannot
        // be a dump and goes; the name is free for the next request.
        delete file;
        // Comes after the delete, whose destructor closes the file; the path is the one it was
        // created under.
        platform::removeFile(path.c_str());
        say("Dump abandoned, %s is incomplete \n", path.c_str());
        return nullptr;
    }
    // Counted only once the header is in, so a failed attempt does not use up its number.
    ++dumpCount;
    return file;
}

}  // namespace peldor
