// A real JVM started with the agent, for the real-JVM tests.
//
//   peldortest::JvmConfig config;
//   config.mainClass = "peldor.fixtures.Idle";
//   peldortest::JvmProcess jvm(config);
//   ASSERT_TRUE(jvm.waitForReady());
//   std::string path = jvm.dumpWithJcmd();          // <workdir>/peldorV0.pldr
//   jvm.sendLine("exit");
//   EXPECT_EQ(jvm.waitExit(), 0);
//
// The JVM runs from the JDK named by the environment variable PELDOR_JDK (the
// build JDK when unset), in a session and process group of its own, in a
// fresh temporary working directory. Its standard output and error are read
// by a thread of the harness as they come, so the JVM never blocks on a full
// pipe; its standard input is a pipe the test writes command lines into.
// Every wait has a timeout; the destructor kills the process group, reaps the
// process and removes the working directory (kept, with the console printed,
// when the test failed, or always when PELDOR_KEEP_JVM_DIRS is set).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace peldortest {

using Millis = std::chrono::milliseconds;

// Timeouts are generous: tests run in parallel on a shared machine, and a
// timeout is only there so that a broken agent fails the test instead of
// hanging it.
constexpr Millis START_TIMEOUT{90000};
constexpr Millis DUMP_TIMEOUT{180000};
constexpr Millis EXIT_TIMEOUT{90000};

// The JDK under test.
struct Jdk {
    std::string home;
    int feature = 0;  // 17, 25, ...

    std::string java() const { return home + "/bin/java"; }
    std::string jcmd() const { return home + "/bin/jcmd"; }
    // PELDOR_JDK, or the JDK the project was built with.
    static const Jdk& current();
};

// Paths fixed by the build.
std::string agentPath();
std::string fixtureClassPath();

struct CommandResult {
    int status = -1;  // exit code, 128 + signal number, or -1 when it timed out
    bool timedOut = false;
    std::string output;  // standard output and error together
};

// Runs a program to its end (in a process group of its own, killed at the
// timeout) and collects its output.
CommandResult runCommand(const std::vector<std::string>& argv, Millis timeout = DUMP_TIMEOUT);

struct JvmConfig {
    std::string mainClass;
    std::vector<std::string> args;            // after the main class
    std::vector<std::string> jvmArgs;         // before it, after the agent
    std::optional<std::string> agentOptions;  // the text after "="; none: no "="
    std::vector<std::string> classPath;       // a third party's jars, in place of the fixtures
    bool withAgent = true;
    std::vector<std::string> environment;  // "NAME=VALUE", added to (or replacing) the harness's
    std::optional<mode_t> umask;           // the JVM's, when not the harness's
};

class JvmProcess {
  public:
    explicit JvmProcess(JvmConfig config);
    ~JvmProcess();
    JvmProcess(const JvmProcess&) = delete;
    JvmProcess& operator=(const JvmProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& workDir() const { return workDir_; }
    std::string path(const std::string& name) const { return workDir_ + "/" + name; }
    // "<workdir>/peldorV<n>.pldr"
    std::string dumpPath(int n) const;

    std::string out() const;  // standard output so far
    std::string err() const;  // standard error so far
    // Waits until standard output holds `text` at least `count` times.
    bool waitForOutput(const std::string& text, int count = 1, Millis timeout = DUMP_TIMEOUT);
    // Waits for the fixture's "ready" line.
    bool waitForReady(Millis timeout = START_TIMEOUT);

    // Writes one line to the JVM's standard input.
    void sendLine(const std::string& line);
    // Sends a line and waits for the fixture's answer line.
    bool command(const std::string& line, const std::string& answer, Millis timeout = DUMP_TIMEOUT);

    // `jcmd <pid> <args>` of the JDK under test.
    CommandResult jcmd(const std::string& args, Millis timeout = DUMP_TIMEOUT) const;
    void sigquit() const;

    // Requests one dump (jcmd JVMTI.data_dump, or SIGQUIT) and waits until
    // the agent has finished it ("Finished creating dump file", an abandoned
    // dump's line, or the line saying the file cannot be created). Returns
    // the path of the file the request was to write; an empty string (and a
    // test failure) when the request failed or timed out.
    std::string dumpWithJcmd();
    std::string dumpWithSigquit();

    // Number of dumps the agent has ended so far, by its console lines.
    int dumpsEnded() const;

    // Waits for the process to end: its exit code, or 128 + signal number;
    // nullopt on timeout.
    std::optional<int> waitExit(Millis timeout = EXIT_TIMEOUT);
    // "exit" on standard input, then waitExit.
    std::optional<int> stop(Millis timeout = EXIT_TIMEOUT);
    bool running();

  private:
    void readLoop();
    std::string awaitDump(int before, const std::string& how);

    JvmConfig config_;
    std::string workDir_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int exitStatus_ = -1;
    int stdinFd_ = -1;
    int stdoutFd_ = -1;
    int stderrFd_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    std::string err_;
    bool eof_ = false;
};

// Counts the occurrences of `needle` in `text`.
int countOf(const std::string& text, const std::string& needle);
// Splits text at "\n"; a last piece without a line end is kept.
std::vector<std::string> splitLines(const std::string& text);
// The deadlock section of a thread dump in the JVM's layout (jcmd
// Thread.print, pldr threads --format=jstack): its lines from the first
// "Found one Java-level deadlock:" to "Found N deadlocks.", with every
// address written as ADDR and a frame's source without the module@version
// prefix the JVM adds: what the JVM's text and a dump's can agree on.
std::vector<std::string> deadlockSection(const std::string& threadDump);

}  // namespace peldortest
