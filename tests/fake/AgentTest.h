// The fixture of the fake-environment tests: each test gets a fresh fake JVM,
// a fresh agent (made by its load) and a temporary working directory (dump files are made
// in the current directory). After each test it checks what must hold after
// every dump, complete or abandoned: no JVMTI memory kept, no array elements
// kept, no tag left, no thread left suspended, no agent memory left, the
// local frames balanced, and no broken promise of JNI or JVMTI use.
#pragma once

#include <gtest/gtest.h>
#include <pldr/Dump.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ConsoleCapture.h"
#include "DumpChecks.h"
#include "FakeJvm.h"
#include "TempDir.h"

namespace fake {

using testsupport::classCount;
using testsupport::classNamed;
using testsupport::Console;
using testsupport::expectVerified;
using testsupport::openVerifiedDump;
using testsupport::threadNamed;

// Identity hashes as a JVM gives them (distinct, nearly always), or all equal.
enum class HashMode { Distinct, Colliding };
std::string hashModeName(const testing::TestParamInfo<HashMode>& info);

class AgentTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Agent_OnLoad with the fake JVM and an option string (null: none), as
    // the first load in the process.
    Console load(const char* options = nullptr);
    // Agent_OnLoad once more into the JVM the agent was loaded into.
    Console loadAgain(const char* options = nullptr);
    static Console loadInto(Jvm& jvm, const char* options);
    // Agent_OnAttach, as `jcmd PID JVMTI.agent_load` loads the agent into a
    // running JVM (the test puts the model in its live phase first).
    Console attach(const char* options = nullptr);
    static Console attachInto(Jvm& jvm, const char* options);
    // The JVM raises ResourceExhausted on the calling thread; whether a
    // handler took it in `raised`.
    Console exhaust(jint flags, const char* description, bool* raised = nullptr);
    // The JVM raises DataDumpRequest; fails the test when no handler is set.
    Console dump();
    static Console dumpIn(Jvm& jvm);
    // For tests that go through several models: a fresh agent, one load and
    // one dump of `model` (after `beforeDump`), and the checks of what every
    // dump must leave behind. The dump file stays for reading.
    static Console loadAndDump(Jvm& model, const char* options = nullptr,
                               const std::function<void()>& beforeDump = {});
    // Whether the allocation beforeDump asked to refuse came in the last
    // loadAndDump.
    static inline bool memoryWasRefused = false;
    // Agent_OnUnload.
    Console unload();

    // The bytes of a dump file in the working directory.
    std::vector<std::uint8_t> dumpBytes(int number = 0) const;
    bool dumpExists(int number = 0) const;
    std::string dumpName(int number = 0) const;

    // The dump read back; a test failure (and nullopt) when it cannot be read.
    std::optional<pldr::Dump> readDump(int number = 0) const;

    // A thread named "main" that runs the dump, with no frames.
    Thread& dumpingThread();
    // After load: makes the following dumps keep their tags as `mode` says.
    void useHashMode(HashMode mode);

    // What must hold after every dump: nothing kept, nothing tagged, nothing
    // suspended, no agent memory left beyond `agentAllocations`.
    static void expectCleanAfterDump(const Jvm& jvm, long agentAllocations);
    // Ends the walkers and drops the agent: the next load makes a fresh one,
    // as in a new process.
    static void withoutAgent();

    // Set by a test whose last dump is not expected to release everything.
    bool expectClean = true;
    Jvm jvm;

  private:
    std::optional<testsupport::TempDir> directory_;
    std::optional<testsupport::ChangeDir> workingDirectory_;
    long allocationsBefore_ = 0;
};

// The console output of a dump without the progress lines that every dump
// prints: what remains are the messages of the case at hand.
std::string messagesIn(const std::string& out);

// The last line of a text, with its line end.
std::string lastLine(const std::string& text);

// Formats a printf line the way the agent does, for expected output.
std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace fake
