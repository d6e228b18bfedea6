/*
 * Runs the agent inside the test process against a modelled JVM and checks what it prints, writes
 * and leaves behind. Calls into the agent go through a Capture, which swaps the process's output
 * descriptors for temporary files and hands the text back as a Console. The agent's state lives in
 * process-wide globals, so it is put back before and after a test, and two models cannot be served
 * side by side. Live allocations are counted before a dump and compared after it, once the walkers
 * have ended. The helpers at the end pick messages and records out of the console text and the
 * dump.
 */
#include "agentTest.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include <pldr/Verify.h>

#include "agent.h"
#include "dump.h"
#include "memory.h"
#include "options.h"
#include "peldor.h"
#include "queue.h"
#include "virtualThreads.h"
#include "walkerPool.h"
#include "writers.h"

namespace fake {

namespace {

// Redirects standard output and standard error into files for one call.
class Capture {
  public:
    Capture() {
        // Text still buffered from before the call must reach the real streams, or it would land
        // in the files and count as the agent's output.
        std::fflush(stdout);
        std::fflush(stderr);
        out_ = std::tmpfile();
        err_ = std::tmpfile();
        savedOut_ = dup(STDOUT_FILENO);
        savedErr_ = dup(STDERR_FILENO);
        // Redirecting the descriptors rather than the FILE objects also catches output that
        // bypasses stdio.
        dup2(fileno(out_), STDOUT_FILENO);
        dup2(fileno(err_), STDERR_FILENO);
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    ~Capture() { finish(); }

    // Callers run this before they copy `console` out: the destructor comes after the copy for the
    // return value, too late to fill it. A saved descriptor of -1 marks the work as done, so the
    // destructor's second call returns at once.
    void finish() {
        if (savedOut_ < 0) return;
        // Flushed while the descriptors still point at the files; after the dup2 calls the
        // buffered text would go to the real output.
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(savedOut_, STDOUT_FILENO);
        dup2(savedErr_, STDERR_FILENO);
        close(savedOut_);
        close(savedErr_);
        savedOut_ = savedErr_ = -1;
        console.out = slurp(out_);
        console.err = slurp(err_);
    }

    Console console;

  private:
    static std::string slurp(FILE* file) {
        std::string text;
        // The redirected descriptor shares its offset with this file, so after the writes it
        // stands at the end.
        std::rewind(file);
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
        // Closing a tmpfile also deletes it, so a Capture can be read once only.
        std::fclose(file);
        return text;
    }

    FILE* out_;
    FILE* err_;
    int savedOut_ = -1;
    int savedErr_ = -1;
};

}  // namespace

void AgentTest::resetAgent() {
    // Walkers outlive a dump, so they are ended before the globals below are cleared under them.
    EXPECT_TRUE(peldor::testhooks::endWalkers()) << "walker threads that did not end";
    peldor::javaVm = nullptr;
    peldor::jvmti = nullptr;
    peldor::frameDepth = 0;
    peldor::referenceDepth = 0;
    peldor::callbackMonitor = nullptr;
    peldor::activeDump = nullptr;
    peldor::ObjectIdentity::forgetLastDump();
    peldor::stallSeconds = peldor::DEFAULT_STALL_SECONDS;
    peldor::dumpCount = 0;
    peldor::queueCount = 0;
    peldor::virtualThreadsSupported = false;
    // -1 disarms the refusal; 0 would refuse the very next allocation.
    peldor::testhooks::failAllocationAfter(-1);
    peldor::testhooks::forgetLoad();
}

// Text beyond 1023 characters is cut off, as the buffer also holds the closing null.
std::string format(const char* text, ...) {
    va_list args;
    va_start(args, text);
    char buffer[1024];
    std::vsnprintf(buffer, sizeof buffer, text, args);
    va_end(args);
    return buffer;
}

void AgentTest::SetUp() {
    savedDirectory_ = std::filesystem::current_path().string();
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/peldor-fake-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
    // Dumps are named relative to the current directory, so each test writes its own
    // peldorV0.pldr.
    std::filesystem::current_path(directory_);
    resetAgent();
    allocationsBefore_ = peldor::testhooks::liveAllocations();
}

// The clean check precedes resetAgent, which would clear the very globals it looks at (activeDump,
// queueCount). The directory is left before it is removed, and a failed removal is ignored rather
// than thrown.
void AgentTest::TearDown() {
    peldor::testhooks::failAllocationAfter(-1);
    if (expectClean) expectCleanAfterDump(jvm, allocationsBefore_);
    resetAgent();
    std::filesystem::current_path(savedDirectory_);
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

// The parameter hides the fixture's own `jvm`, so the checks apply to the model passed in. Since
// the pool ends here, a later dump in the same model starts new walkers: with four processors,
// threadsAttached goes from 3 to 6.
void AgentTest::expectCleanAfterDump(const Jvm& jvm, long agentAllocations) {
    // The agent keeps its walkers from one dump to the next; the test's JVM
    // ends here, and they with it.
    EXPECT_TRUE(peldor::testhooks::endWalkers()) << "walker threads that did not end";
    // Joined before anything is counted, so that a thread on its way out is not taken for one left
    // attached.
    jvm.joinAgentThreads();
    EXPECT_EQ(jvm.violations(), std::vector<std::string>{});
    EXPECT_EQ(jvm.outstandingAllocations(), std::vector<std::string>{})
        << "JVMTI memory not given back with Deallocate";
    EXPECT_EQ(jvm.outstandingArrayElements(), 0) << "array elements not released";
    EXPECT_EQ(jvm.taggedObjects().size(), 0u) << "tags left after the dump";
    EXPECT_EQ(jvm.liveGlobalReferences(), 0) << "global references not deleted";
    EXPECT_EQ(jvm.environmentsNotDisposed(), 0) << "a dump's own environment kept";
    for (const auto& o : jvm.objects()) {
        if (auto* t = dynamic_cast<const Thread*>(o.get())) {
            EXPECT_FALSE(t->suspended) << "thread " << t->name << " left suspended";
        }
    }
    EXPECT_EQ(peldor::testhooks::liveAllocations(), agentAllocations) << "agent memory not freed";
    EXPECT_EQ(jvm.localFrameDepth(), 0) << "local frames not balanced";
    EXPECT_EQ(jvm.rawMonitorDepth, 0) << "raw monitor still entered";
    EXPECT_EQ(jvm.threadsAttachedNow(), 0) << "walker threads left attached";
    EXPECT_EQ(peldor::activeDump, nullptr);
    EXPECT_EQ(peldor::queueCount, 0);
}

Console AgentTest::load(const char* options) {
    return loadInto(jvm, options);
}

Console AgentTest::loadInto(Jvm& target, const char* options) {
    // Agent_OnLoad takes a writable string, as the JVM passes it.
    std::string text = options != nullptr ? options : "";
    // Each load is a process's first: the agent has not been loaded there.
    peldor::testhooks::forgetLoad();
    Capture capture;
    // Null options stay null instead of becoming an empty string, so tests can tell the two cases
    // apart.
    int result = Agent_OnLoad(target.vm(), options != nullptr ? text.data() : nullptr, nullptr);
    capture.finish();
    capture.console.result = result;
    return capture.console;
}

// Leaves out forgetLoad, so the agent still remembers the earlier load in this process.
Console AgentTest::loadAgain(const char* options) {
    std::string text = options != nullptr ? options : "";
    Capture capture;
    int result = Agent_OnLoad(jvm.vm(), options != nullptr ? text.data() : nullptr, nullptr);
    capture.finish();
    capture.console.result = result;
    return capture.console;
}

Console AgentTest::attach(const char* options) {
    return attachInto(jvm, options);
}

Console AgentTest::attachInto(Jvm& target, const char* options) {
    std::string text = options != nullptr ? options : "";
    Capture capture;
    int result = Agent_OnAttach(target.vm(), options != nullptr ? text.data() : nullptr, nullptr);
    capture.finish();
    capture.console.result = result;
    return capture.console;
}

// `raised` may be null when the caller does not need the handler's outcome.
Console AgentTest::exhaust(jint flags, const char* description, bool* raised) {
    Capture capture;
    const bool handled = jvm.raiseResourceExhausted(flags, description);
    capture.finish();
    if (raised != nullptr) *raised = handled;
    return capture.console;
}

Console AgentTest::dump() {
    return dumpIn(jvm);
}

Console AgentTest::dumpIn(Jvm& target) {
    Capture capture;
    bool raised = target.raiseDataDumpRequest();
    capture.finish();
    // Checked after finish, so that a failure message is printed to the real output and not into
    // the capture.
    EXPECT_TRUE(raised) << "no DataDumpRequest handler is registered and enabled";
    return capture.console;
}

Console AgentTest::loadAndDump(Jvm& model, const char* options,
                               const std::function<void()>& beforeDump) {
    resetAgent();
    // A fresh run in a fresh directory: the dumps of the model before are
    // gone, so that the new run's first dump is peldorV0.pldr again.
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("peldorV", 0) == 0) std::filesystem::remove_all(entry.path());
    }
    loadInto(model, options);
    // Counted after the load, so memory the agent keeps from loading is not reported as a leak of
    // the dump.
    long before = peldor::testhooks::liveAllocations();
    // Runs after the load, so a refusal armed here counts from the dump's first allocation: with 8
    // skipped, the ninth is refused.
    if (beforeDump) beforeDump();
    Console c = dumpIn(model);
    // Read before the refusal is disarmed. A test sweeping over allocations uses it to tell a dump
    // that finished untouched from one that survived a refusal.
    memoryWasRefused = peldor::testhooks::allocationWasRefused();
    peldor::testhooks::failAllocationAfter(-1);
    expectCleanAfterDump(model, before);
    return c;
}

Console AgentTest::unload() {
    Capture capture;
    Agent_OnUnload(jvm.vm());
    capture.finish();
    return capture.console;
}

std::string AgentTest::dumpName(int number) const {
    return format("peldorV%d.pldr", number);
}

bool AgentTest::dumpExists(int number) const {
    return std::filesystem::exists(dumpName(number));
}

// A file that cannot be opened gives an empty vector, not a failure.
std::vector<std::uint8_t> AgentTest::dumpBytes(int number) const {
    std::ifstream in(dumpName(number), std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>());
}

Thread& AgentTest::dumpingThread() {
    Thread& t = jvm.newThread("main");
    jvm.setCurrentThread(&t);
    return t;
}

}  // namespace fake

namespace fake {

// GoogleTest accepts only letters, digits and underscores in these names.
std::string hashModeName(const testing::TestParamInfo<HashMode>& info) {
    return info.param == HashMode::Distinct ? "DistinctHashes" : "CollidingHashes";
}

void AgentTest::useHashMode(HashMode mode) {
    // Every entity with the same identity hash: only IsSameObject tells them apart.
    if (mode == HashMode::Colliding) jvm.identityHash = [](const Object*) { return 42; };
}

// Removes the expected progress lines so that tests compare only what remains. For example,
// "Resume threads \nDump abandoned, peldorV0.pldr is incomplete \n" keeps just its second line.
// The space before the newline is part of most patterns; a progress line printed without it stays
// in the result.
std::string messagesIn(const std::string& out) {
    static const std::regex progress(
        "(Creating dump file peldorV\\d+\\.pldr|Get current thread |Suspend the VM threads |"
        "Current thread is [0-9a-f]+ |Creating dump |\\d+ threads |\\d+ of them virtual |"
        "Thread .* Number of frames \\d+|Detag/deallocate|Resume threads |"
        "Finished creating dump file |\\d+ doubled \\d+ )\n");
    return std::regex_replace(out, progress, "");
}

std::string lastLine(const std::string& text) {
    if (text.empty()) return text;
    std::size_t end = text.size() - 1;
    if (end == 0) return text;
    // Searching from end - 1 skips the closing newline. For "a\nbc\n", end is 4, the search from 3
    // finds 1, and "bc\n" is returned, newline included.
    std::size_t start = text.rfind('\n', end - 1);
    return start == std::string::npos ? text : text.substr(start + 1);
}

}  // namespace fake

namespace fake {

// An unreadable dump is recorded as a failure but does not stop the test, so callers must check
// the result before using it.
std::optional<pldr::Dump> AgentTest::readDump(int number) const {
    auto dump = pldr::Dump::open(dumpName(number));
    if (!dump) {
        ADD_FAILURE() << dumpName(number) << ": " << dump.error().message();
        return std::nullopt;
    }
    return std::move(*dump);
}

void AgentTest::expectVerified(const pldr::Dump& dump) {
    pldr::VerifyResult result = pldr::verify(dump);
    std::string problems;
    // Gathers all diagnostics first, so one failure shows every problem.
    for (const pldr::Diagnostic& d : result.diagnostics) problems += d.text() + "\n";
    EXPECT_TRUE(result.clean()) << problems;
}

std::optional<pldr::Thread> threadNamed(const pldr::Dump& dump, std::string_view name) {
    auto threads = dump.threads();
    if (!threads) {
        ADD_FAILURE() << threads.error().message();
        return std::nullopt;
    }
    for (const pldr::Thread& t : *threads) {
        // The first match wins if names repeat, and it is returned by value because the list ends
        // with this function.
        if (t.name == name) return t;
    }
    ADD_FAILURE() << "no thread " << name;
    return std::nullopt;
}

// Counts the records instead of looking one up, which exposes a class written twice.
int classCount(const pldr::Dump& dump, std::string_view signature) {
    int n = 0;
    for (const pldr::Class* c : dump.classes()) n += c->signature == signature ? 1 : 0;
    return n;
}

// Returns null after recording the failure, so check it before dereferencing.
const pldr::Class* classNamed(const pldr::Dump& dump, std::string_view signature) {
    auto c = dump.classBySignature(signature);
    if (!c) {
        ADD_FAILURE() << "no class record " << signature << ": " << c.error().message();
        return nullptr;
    }
    return *c;
}

}  // namespace fake
