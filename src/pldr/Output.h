// The file a verb writes (pldr hprof, pldr redact). A dump is often the only
// record of an incident, and what is written from it holds what it holds:
//   - the output is never the input, by any name (same device and inode:
//     a symbolic or hard link to it, another path to it);
//   - a symbolic link standing under the output's name is never followed;
//   - an existing file is replaced only when --force is given;
//   - the bytes go to a temporary file in the output's directory, created
//     0600, renamed to the output's name once complete; when writing fails,
//     or the verb is interrupted (SIGINT, SIGTERM, SIGHUP, SIGPIPE), runs past
//     the file size limit (SIGXFSZ) or dies of a bad read (SIGBUS, SIGSEGV),
//     the temporary file is removed and nothing is left.
// Each refusal is one line, "pldr VERB: ...", and exit status 2.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "Cli.h"

namespace pldrcli {

class OutputFile {
  public:
    // Checks `output` against `input` and creates the temporary file; nullopt
    // with the line printed, and `exit` set (2 refused, 1 cannot be created).
    static std::optional<OutputFile> open(const Verb& verb, const std::string& input,
                                          const std::string& output, bool force, int& exit);
    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&&) = delete;
    OutputFile(const OutputFile&) = delete;
    ~OutputFile();

    std::FILE* stream() const { return stream_; }
    // Writes out what is buffered, closes the file and gives it the output's
    // name: 0, or the exit status with the reason in `error` (2: a file took
    // the name meanwhile, 1: it could not be written); the temporary file is
    // then gone.
    int commit(std::string& error);

  private:
    OutputFile(std::FILE* stream, std::string temporary, std::string output, bool force);
    void discard();

    std::FILE* stream_ = nullptr;
    std::string temporary_;
    std::string output_;
    bool force_ = false;
};

}  // namespace pldrcli
