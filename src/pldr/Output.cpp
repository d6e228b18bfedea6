// The output file of a verb (see Output.h).
#include "Output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace pldrcli {

namespace {

// The temporary file of the run, for the signal handlers: a pldr run writes
// one output at most.
char pendingPath[4096];
volatile std::sig_atomic_t pending = 0;
constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ, SIGBUS, SIGSEGV};

extern "C" void removePending(int signal) {
    if (pending) ::unlink(pendingPath);
    // The handler was reset on entry: the signal does now what it would have.
    ::raise(signal);
}

void arm(const std::string& path) {
    std::memcpy(pendingPath, path.c_str(), path.size() + 1);
    pending = 1;
    struct sigaction action {};
    action.sa_handler = removePending;
    action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
    sigemptyset(&action.sa_mask);
    for (int s : SIGNALS) {
        struct sigaction old {};
        // A signal the caller ignores (nohup's SIGHUP) stays ignored.
        if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        ::sigaction(s, &action, nullptr);
    }
}

void disarm() {
    pending = 0;
}

void refuse(const Verb& verb, const std::string& output, const std::string& why) {
    std::fprintf(stderr, "pldr %s: refusing to write %s: %s\n", verb.name, output.c_str(),
                 why.c_str());
}

}  // namespace

std::optional<OutputFile> OutputFile::open(const Verb& verb, const std::string& input,
                                           const std::string& output, bool force, int& exit) {
    exit = 2;
    struct stat in {};
    if (::stat(input.c_str(), &in) != 0) {
        std::fprintf(stderr, "pldr %s: cannot read %s: %s\n", verb.name, input.c_str(),
                     std::strerror(errno));
        return std::nullopt;
    }
    struct stat out {};
    if (::lstat(output.c_str(), &out) == 0) {
        if (S_ISLNK(out.st_mode)) {
            refuse(verb, output, "it is a symbolic link (not followed)");
            return std::nullopt;
        }
        if (out.st_dev == in.st_dev && out.st_ino == in.st_ino) {
            refuse(verb, output, "it is the dump being read, " + input);
            return std::nullopt;
        }
        if (!S_ISREG(out.st_mode)) {
            refuse(verb, output, "it exists and is not a regular file");
            return std::nullopt;
        }
        if (!force) {
            refuse(verb, output, "it exists (--force replaces it)");
            return std::nullopt;
        }
    } else if (errno != ENOENT) {
        exit = 1;
        std::fprintf(stderr, "pldr %s: cannot create %s: %s\n", verb.name, output.c_str(),
                     std::strerror(errno));
        return std::nullopt;
    }
    // In the output's directory, so that the rename stays on its file system.
    const size_t slash = output.rfind('/');
    const std::string directory = slash == std::string::npos ? "" : output.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? output : output.substr(slash + 1);
    std::string temporary = directory + "." + name + ".tmp-XXXXXX";
    if (temporary.size() >= sizeof pendingPath) {
        exit = 1;
        std::fprintf(stderr, "pldr %s: cannot create %s: %s\n", verb.name, output.c_str(),
                     std::strerror(ENAMETOOLONG));
        return std::nullopt;
    }
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        exit = 1;
        std::fprintf(stderr, "pldr %s: cannot create %s: %s\n", verb.name, output.c_str(),
                     std::strerror(errno));
        return std::nullopt;
    }
    arm(temporary);
    std::FILE* stream = ::fchmod(fd, 0600) == 0 ? ::fdopen(fd, "wb") : nullptr;
    if (stream == nullptr) {
        const int e = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        disarm();
        exit = 1;
        std::fprintf(stderr, "pldr %s: cannot create %s: %s\n", verb.name, output.c_str(),
                     std::strerror(e));
        return std::nullopt;
    }
    exit = 0;
    return OutputFile(stream, std::move(temporary), output, force);
}

OutputFile::OutputFile(std::FILE* stream, std::string temporary, std::string output, bool force)
    : stream_(stream),
      temporary_(std::move(temporary)),
      output_(std::move(output)),
      force_(force) {}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : stream_(other.stream_),
      temporary_(std::move(other.temporary_)),
      output_(std::move(other.output_)),
      force_(other.force_) {
    other.stream_ = nullptr;
    other.temporary_.clear();
}

OutputFile::~OutputFile() {
    discard();
}

void OutputFile::discard() {
    if (stream_ != nullptr) std::fclose(stream_);
    stream_ = nullptr;
    if (temporary_.empty()) return;  // moved from, or committed
    ::unlink(temporary_.c_str());
    temporary_.clear();
    disarm();
}

int OutputFile::commit(std::string& error) {
    int e = 0;
    if (std::fflush(stream_) != 0 || std::ferror(stream_)) e = errno ? errno : EIO;
    // On the disk before it has the output's name: a crash then leaves the
    // old file or the whole new one.
    if (e == 0 && ::fsync(::fileno(stream_)) != 0) e = errno;
    if (std::fclose(stream_) != 0 && e == 0) e = errno ? errno : EIO;
    stream_ = nullptr;
    if (e != 0) {
        error = "cannot write " + output_ + ": " + std::strerror(e);
        discard();
        return 1;
    }
    int rc;
    if (force_) {
        rc = std::rename(temporary_.c_str(), output_.c_str());
    } else {
        // Not over a file that appeared meanwhile.
        rc = ::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, output_.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without it: a link fails as well when the name is
            // taken; one without links is checked once more and renamed to.
            rc = ::link(temporary_.c_str(), output_.c_str());
            if (rc == 0) {
                ::unlink(temporary_.c_str());
            } else if (errno != EEXIST) {
                struct stat st {};
                if (::lstat(output_.c_str(), &st) == 0) {
                    errno = EEXIST;
                } else {
                    rc = std::rename(temporary_.c_str(), output_.c_str());
                }
            }
        }
    }
    if (rc != 0) {
        const bool taken = errno == EEXIST;
        error = taken ? "refusing to write " + output_ +
                            ": it appeared while it was written (--force replaces it)"
                      : "cannot write " + output_ + ": " + std::strerror(errno);
        discard();
        return taken ? 2 : 1;
    }
    temporary_.clear();
    disarm();
    return 0;
}

}  // namespace pldrcli
