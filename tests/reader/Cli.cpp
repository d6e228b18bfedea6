/*
 * Runs the pldr binary as a child process with stdout and stderr sent to temporary files, then
 * returns both texts with the exit status. Tests split the text into lines to compare single ones.
 */
#include "Cli.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "Files.h"

extern char** environ;

namespace dumptest {

PldrRun runPldr(const std::vector<std::string>& args) {
    static int counter = 0;
    // The process id keeps parallel test programs apart, and the counter separates the runs within
    // one.
    std::string base =
        "/tmp/pldr-run-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    std::string outPath = base + ".out", errPath = base + ".err";
    std::vector<std::string> all{PLDR_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into the strings of `all`, which must stay unchanged until the spawn.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    PldrRun r;
    pid_t pid;
    if (posix_spawn(&pid, PLDR_BINARY, &fa, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        // A child ended by a signal gets 128 plus its number, as in a shell; if the spawn fails,
        // code stays -1.
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&fa);
    r.out = testsupport::readText(outPath);
    r.err = testsupport::readText(errPath);
    std::remove(outPath.c_str());
    std::remove(errPath.c_str());
    return r;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string cur;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    // Text after the last newline still counts as a line, but a final newline adds no empty one.
    if (!cur.empty()) lines.push_back(cur);
    return lines;
}

}  // namespace dumptest
