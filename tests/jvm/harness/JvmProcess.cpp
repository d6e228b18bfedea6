/*
 * Starts a JVM as a child process, collects what it prints, and turns its console lines into
 * answers for the tests: is it ready, has a dump ended, how did it exit. The constructor forks the
 * JVM and starts a reader thread, which appends both output pipes to out_ and err_ under mutex_
 * and notifies changed_. The waiting methods sleep on that condition until their text has been
 * counted, eof_ is set or the timeout runs out. Requests count matching lines before they send
 * anything, so older output is not taken for the new answer. Short commands such as jcmd go
 * through runCommand, which reads and waits in the calling thread.
 */
#include "JvmProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>

extern char** environ;

namespace peldortest {

namespace {

using Clock = std::chrono::steady_clock;

// Texts that each mark one dump as over, whether it succeeded or not. dumpsEnded and awaitDump add
// up their occurrences, so one dump must not print two of them, or it would count twice.
const char* const DUMP_ENDS[] = {
    "Finished creating dump file \n",  // a complete dump
    "Cannot create dump file ",        // no file, nothing written
    "Cannot use dump directory ",      // likewise
    "Dump abandoned",                  // an incomplete file
};

// Folds a waitpid status into one number as a shell does: exit(3) gives 3, death by SIGKILL (9)
// gives 137.
int statusOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return -1;
}

// The environment of a child: ours, without the variables through which a
// JVM picks up options of its own (and prints "Picked up ...").
std::vector<std::string> childEnvironment() {
    // The "=" belongs to each name, so a longer name that merely starts with CLASSPATH is kept.
    static const char* const dropped[] = {
        "JAVA_TOOL_OPTIONS=", "_JAVA_OPTIONS=", "JDK_JAVA_OPTIONS=", "CLASSPATH="};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        bool keep = true;
        for (const char* d : dropped) {
            if (std::strncmp(*e, d, std::strlen(d)) == 0) keep = false;
        }
        if (keep) env.emplace_back(*e);
    }
    return env;
}

// Builds the null-terminated array that execve takes. The pointers lead into the strings' own
// buffers, so the vector passed in must outlive the result and stay unchanged. Callers do this
// before fork, because another thread may hold the allocator's lock at that moment and the child
// could then hang on its first allocation.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (std::string& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

// In a forked child, before exec: a session and process group of its own,
// default signal dispositions and an empty signal mask, so that the JVM
// installs its own handlers whatever the test runner left behind.
void prepareChild() {
    // The new group's id equals the child's pid, which is what lets kill(-pid) reach the child
    // together with the processes it started.
    setsid();
    // Ignored signals stay ignored across exec, and so does the signal mask. A runner that ignores
    // SIGQUIT would otherwise pass that on to the JVM. SIGKILL and SIGSTOP cannot be changed, so
    // they are left out.
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Keeps the last max bytes; the "[...]" mark in front of a shortened text comes on top of that
// limit.
std::string tail(const std::string& text, size_t max) {
    return text.size() <= max ? text : "[...]" + text.substr(text.size() - max);
}

// A pipe may take less than was offered, so the loop continues from the first unwritten byte. An
// error other than an interruption ends it silently; callers notice through the answer that does
// not come.
void writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

const Jdk& Jdk::current() {
    // Worked out on the first call and kept, so a later change of PELDOR_JDK in the same test
    // program has no effect.
    static const Jdk jdk = [] {
        Jdk j;
        const char* home = std::getenv("PELDOR_JDK");
        j.home = (home != nullptr && *home != '\0') ? home : PELDOR_BUILD_JDK;
        std::ifstream release(j.home + "/release");
        std::string line;
        while (std::getline(release, line)) {
            // The prefix is 14 characters long, so the rest starts at the version itself: 17.0.2"
            // gives 17, since atoi stops at the dot. The old scheme 1.8.0 first loses its "1." and
            // gives 8. Without a readable release file, feature stays 0.
            if (line.rfind("JAVA_VERSION=\"", 0) == 0) {
                std::string v = line.substr(14);
                if (v.rfind("1.", 0) == 0) v = v.substr(2);
                j.feature = std::atoi(v.c_str());
            }
        }
        return j;
    }();
    return jdk;
}

std::string agentPath() {
    return PELDOR_AGENT_PATH;
}
std::string fixtureClassPath() {
    return PELDOR_FIXTURE_CLASSPATH;
}

CommandResult runCommand(const std::vector<std::string>& argv, Millis timeout) {
    CommandResult result;
    int fds[2];
    // Close-on-exec keeps the child from holding spare copies of the pipe ends. The copies made by
    // dup2 do not inherit the flag, so descriptors 0 to 2 survive the exec.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        result.output = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    std::vector<std::string> args = argv;
    std::vector<char*> argp = pointers(args);
    std::vector<std::string> env = childEnvironment();
    std::vector<char*> envp = pointers(env);
    int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = fork();
    if (pid == 0) {
        prepareChild();
        dup2(devNull, 0);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        execve(argp[0], argp.data(), envp.data());
        // Leaves without running the parent's exit handlers or flushing its copied stdio buffers a
        // second time. 127 is the shell's status for a command that could not be run.
        _exit(127);
    }
    ::close(fds[1]);
    if (devNull >= 0) ::close(devNull);
    if (pid < 0) {
        ::close(fds[0]);
        result.output = std::string("fork: ") + std::strerror(errno);
        return result;
    }
    const auto deadline = Clock::now() + timeout;
    char buffer[4096];
    for (;;) {
        // Computed anew in each round, so a program that keeps printing cannot push the deadline
        // back.
        auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
        if (left <= 0) {
            result.timedOut = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        // Nothing was ready; the next round finds the deadline passed and sets timedOut.
        if (ready <= 0) continue;
        ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.output.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    // Has to come before waitpid, which would otherwise wait for a program that is still running.
    if (result.timedOut) kill(-pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = result.timedOut ? -1 : statusOf(status);
    return result;
}

JvmProcess::JvmProcess(JvmConfig config) : config_(std::move(config)) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/peldor-jvm-XXXXXX";
    // Replaces the X characters inside pattern itself, which is why pattern is a writable string
    // and holds the real directory name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
        return;
    }
    workDir_ = pattern;

    std::vector<std::string> args{Jdk::current().java()};
    if (config_.withAgent) {
        std::string agent = "-agentpath:" + agentPath();
        if (config_.agentOptions) agent += "=" + *config_.agentOptions;
        args.push_back(agent);
    }
    args.insert(args.end(), config_.jvmArgs.begin(), config_.jvmArgs.end());
    // Starts empty when the config names its own entries, so they replace the fixtures: a.jar and
    // b.jar become "a.jar:b.jar".
    std::string classPath = config_.classPath.empty() ? fixtureClassPath() : "";
    for (const std::string& entry : config_.classPath)
        classPath += (classPath.empty() ? "" : ":") + entry;
    args.push_back("-cp");
    args.push_back(classPath);
    args.push_back(config_.mainClass);
    args.insert(args.end(), config_.args.begin(), config_.args.end());
    std::vector<char*> argp = pointers(args);
    std::vector<std::string> env = childEnvironment();
    // Works on the filtered environment, so a test can still set a variable that childEnvironment
    // drops, such as JAVA_TOOL_OPTIONS. Removing the old entry first keeps a name from appearing
    // twice.
    for (const std::string& variable : config_.environment) {
        const std::string name = variable.substr(0, variable.find('=') + 1);
        env.erase(std::remove_if(env.begin(), env.end(),
                                 [&](const std::string& e) { return e.rfind(name, 0) == 0; }),
                  env.end());
        env.push_back(variable);
    }
    std::vector<char*> envp = pointers(env);
    const std::optional<mode_t> mask = config_.umask;

    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    const std::string dir = workDir_;
    pid_ = fork();
    if (pid_ == 0) {
        prepareChild();
        // Set in the child, so the mask of the test program and of tests on other threads stays as
        // it was.
        if (mask) ::umask(*mask);
        // Files that the JVM writes under relative names land in the temporary directory. Status
        // 126 tells a failed chdir from a failed exec, which gives 127.
        if (chdir(dir.c_str()) != 0) _exit(126);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execve(argp[0], argp.data(), envp.data());
        const char message[] = "peldor test harness: cannot execute java\n";
        if (::write(2, message, sizeof message - 1) < 0) _exit(127);
        _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdinFd_ = in[1];
    stdoutFd_ = out[0];
    stderrFd_ = err[0];
    if (pid_ < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        // There is no child, so nothing may be waited for or killed later.
        reaped_ = true;
        return;
    }
    // Started last, because the thread reads the descriptors and the sinks without further setup.
    reader_ = std::thread([this] { readLoop(); });
}

JvmProcess::~JvmProcess() {
    // The order matters: killing the group closes the write ends of the pipes, the reader then
    // sees their end and can be joined, and its descriptors are closed after that. Closing them
    // earlier could let the reader poll a number that has been reused.
    if (pid_ > 0 && !reaped_) {
        kill(-pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }
    if (stdinFd_ >= 0) ::close(stdinFd_);
    if (reader_.joinable()) reader_.join();
    if (stdoutFd_ >= 0) ::close(stdoutFd_);
    if (stderrFd_ >= 0) ::close(stderrFd_);
    if (workDir_.empty()) return;
    // With the reader joined, out_ and err_ no longer change, so they are printed below without
    // the lock.
    const bool failed = ::testing::Test::HasFailure();
    if (failed) {
        std::cerr << "---- JVM " << Jdk::current().home << " " << config_.mainClass
                  << ", working directory " << workDir_ << " (kept)\n---- stdout:\n"
                  << tail(out_, 12000) << "\n---- stderr:\n"
                  << tail(err_, 6000) << "\n---- end of JVM output\n";
    }
    if (!failed && std::getenv("PELDOR_KEEP_JVM_DIRS") == nullptr) {
        // The overload with an error code reports trouble there instead of throwing out of a
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(workDir_, ignored);
    }
}

void JvmProcess::readLoop() {
    pollfd fds[2] = {{stdoutFd_, POLLIN, 0}, {stderrFd_, POLLIN, 0}};
    std::string* sinks[2] = {&out_, &err_};
    bool open[2] = {true, true};
    char buffer[8192];
    while (open[0] || open[1]) {
        // poll skips entries with a negative descriptor, so a stream that has ended no longer
        // wakes the loop while the other is still open.
        for (int i = 0; i < 2; ++i) fds[i].fd = open[i] ? (i == 0 ? stdoutFd_ : stderrFd_) : -1;
        int ready = poll(fds, 2, 1000);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // Any event counts, including a hang-up without data; the read then returns 0 and
            // marks the stream as ended.
            if (!open[i] || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            // Taken after the read, so the lock is not held during a system call that might block.
            std::lock_guard<std::mutex> lock(mutex_);
            if (n <= 0) {
                open[i] = false;
            } else {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            }
            changed_.notify_all();
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Wakes waiters for text that can no longer come, so a JVM that dies early fails a test at
    // once and not after the full timeout.
    eof_ = true;
    changed_.notify_all();
}

std::string JvmProcess::dumpPath(int n) const {
    return path("peldorV" + std::to_string(n) + ".pldr");
}

std::string JvmProcess::out() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

std::string JvmProcess::err() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
}

bool JvmProcess::waitForOutput(const std::string& text, int count, Millis timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait also ends at eof_, so the count is checked once more to tell "text arrived" from
    // "output ended without it".
    return changed_.wait_for(lock, timeout, [&] { return countOf(out_, text) >= count || eof_; }) &&
           countOf(out_, text) >= count;
}

bool JvmProcess::waitForReady(Millis timeout) {
    // The constructor has already recorded a failure in this case, so none is added.
    if (pid_ <= 0) return false;
    if (waitForOutput("ready\n", 1, timeout)) return true;
    ADD_FAILURE() << "the fixture " << config_.mainClass << " did not print its ready line";
    return false;
}

void JvmProcess::sendLine(const std::string& line) {
    if (stdinFd_ >= 0) writeAll(stdinFd_, line + "\n");
}

bool JvmProcess::command(const std::string& line, const std::string& answer, Millis timeout) {
    // Counted before sending: if the answer has been printed twice already, the third one is
    // awaited. Counting afterwards could include a quick reply and wait for one more that never
    // comes.
    int before = countOf(out(), answer + "\n");
    sendLine(line);
    if (waitForOutput(answer + "\n", before + 1, timeout)) return true;
    ADD_FAILURE() << "no answer \"" << answer << "\" to the command \"" << line << "\"";
    return false;
}

CommandResult JvmProcess::jcmd(const std::string& args, Millis timeout) const {
    std::vector<std::string> argv{Jdk::current().jcmd(), std::to_string(pid_)};
    // Splits at white space without any quoting, so a single argument cannot contain a space.
    std::istringstream words(args);
    for (std::string word; words >> word;) argv.push_back(word);
    return runCommand(argv, timeout);
}

void JvmProcess::sigquit() const {
    if (pid_ > 0) kill(pid_, SIGQUIT);
}

int JvmProcess::dumpsEnded() const {
    std::string text = out();
    int ended = 0;
    for (const char* end : DUMP_ENDS) ended += countOf(text, end);
    return ended;
}

std::string JvmProcess::awaitDump(int before, const std::string& how) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Repeats the count of dumpsEnded because mutex_ is already held here; dumpsEnded locks it
    // again through out(), and the mutex is not recursive.
    auto ended = [&] {
        int n = 0;
        for (const char* end : DUMP_ENDS) n += countOf(out_, end);
        return n;
    };
    if (!changed_.wait_for(lock, DUMP_TIMEOUT, [&] { return ended() > before || eof_; }) ||
        ended() <= before) {
        ADD_FAILURE() << "the dump requested with " << how << " did not end";
        return "";
    }
    // The name is on the last "Creating dump file " line.
    const std::string marker = "Creating dump file ";
    // The search is case-sensitive, so "Finished creating dump file" does not match. Taking the
    // last match gives the newest dump, provided that requests do not overlap.
    size_t at = out_.rfind(marker);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no \"Creating dump file\" line";
        return "";
    }
    size_t begin = at + marker.size();
    return workDir_ + "/" + out_.substr(begin, out_.find('\n', begin) - begin);
}

std::string JvmProcess::dumpWithJcmd() {
    int before = dumpsEnded();
    CommandResult r = jcmd("JVMTI.data_dump");
    if (r.status != 0) {
        ADD_FAILURE() << "jcmd JVMTI.data_dump: status " << r.status << "\n" << r.output;
        return "";
    }
    return awaitDump(before, "jcmd");
}

std::string JvmProcess::dumpWithSigquit() {
    int before = dumpsEnded();
    // The signal merely asks for the dump and kill returns at once; the waiting is done by
    // awaitDump.
    sigquit();
    return awaitDump(before, "SIGQUIT");
}

std::optional<int> JvmProcess::waitExit(Millis timeout) {
    if (pid_ <= 0) return std::nullopt;
    if (!reaped_) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            int status = 0;
            // Polled without blocking, because waitpid has no timeout. The deadline is checked
            // after the call, so even a zero timeout notices a process that has already ended.
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                exitStatus_ = statusOf(status);
                break;
            }
            if (r < 0 && errno != EINTR) return std::nullopt;
            if (Clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(Millis(10));
        }
    }
    // Everything the process printed is read before the status is reported.
    std::unique_lock<std::mutex> lock(mutex_);
    // A process can be reaped while its last output still sits in the pipes. The wait is bounded,
    // since a surviving descendant could hold a write end open; the status is returned either way.
    changed_.wait_for(lock, Millis(20000), [&] { return eof_; });
    return exitStatus_;
}

std::optional<int> JvmProcess::stop(Millis timeout) {
    sendLine("exit");
    return waitExit(timeout);
}

bool JvmProcess::running() {
    if (pid_ <= 0 || reaped_) return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        // Asking may itself reap the process, so the status is stored here for a later waitExit,
        // which could not get it from the system again.
        reaped_ = true;
        exitStatus_ = statusOf(status);
        return false;
    }
    return true;
}

int countOf(const std::string& text, const std::string& needle) {
    // An empty needle is found at each position without moving on, so the loop below would not
    // end.
    if (needle.empty()) return 0;
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size())) {
        ++n;
    }
    return n;
}

std::vector<std::string> deadlockSection(const std::string& threadDump) {
    static const std::regex address("0x[0-9a-f]+");
    // Drops what stands before the last slash in a closing parenthesis:
    // "(java.base@17/Object.java:338)" becomes "(Object.java:338)". A source without a slash is
    // left alone.
    static const std::regex module(R"re(\((?:[^()/]+/)+([^()/]*)\)$)re");
    static const std::regex found("^Found \\d+ deadlocks?\\.$");
    std::vector<std::string> out;
    bool inside = false;
    for (const std::string& line : splitLines(threadDump)) {
        // The header may come again for further deadlocks; those lines are kept like the others
        // until the "Found N deadlocks." line, which is included. Without any header the result is
        // empty.
        if (!inside && line == "Found one Java-level deadlock:") inside = true;
        if (!inside) continue;
        out.push_back(
            std::regex_replace(std::regex_replace(line, address, "ADDR"), module, "($1)"));
        if (std::regex_match(line, found)) break;
    }
    return out;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t begin = 0;
    // Empty lines in the middle are kept, but a final line end adds no empty piece: "a\n\nb\n"
    // gives "a", "" and "b", and an empty text gives no lines.
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) {
            lines.push_back(text.substr(begin));
            break;
        }
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return lines;
}

}  // namespace peldortest
