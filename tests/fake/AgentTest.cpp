/*
 * Drives the agent's entry points against a fake JVM and checks what each dump leaves behind. A
 * test loads or attaches the agent, raises an event on the fake JVM, and gets back the console
 * text and result code captured meanwhile. Dump files land in a temporary working directory that
 * SetUp enters and TearDown leaves, so their names are relative. The agent's load state and
 * allocation hooks belong to the process, not to the fixture, so they are reset around each test
 * and before each model of loadAndDump. Leaks show up by comparing the live allocation count with
 * one taken earlier.
 */
#include "AgentTest.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "Files.h"
#include "agent/AgentEntry.h"
#include "base/Agent.h"
#include "base/HelperPool.h"
#include "base/Memory.h"
#include "dump/Dump.h"
#include "dump/Queue.h"
#include "jvm/VirtualThreads.h"
#include "settings/Options.h"
#include "writers/Writers.h"

namespace fake {

void AgentTest::withoutAgent() {
    EXPECT_TRUE(peldor::testhooks::endHelpers()) << "walker threads that did not end";
    peldor::testhooks::failAllocationAfter(-1);
    peldor::testhooks::forgetLoad();
}

// Text beyond 1023 characters is cut, since vsnprintf writes at most the buffer's size with its
// closing zero.
std::string format(const char* text, ...) {
    va_list args;
    va_start(args, text);
    char buffer[1024];
    std::vsnprintf(buffer, sizeof buffer, text, args);
    va_end(args);
    return buffer;
}

void AgentTest::SetUp() {
    directory_.emplace("peldor-fake-");
    workingDirectory_.emplace(directory_->path());
    withoutAgent();
    // Counted only after withoutAgent, so that what an earlier test's agent held is not part of
    // the baseline.
    allocationsBefore_ = peldor::testhooks::liveAllocations();
}

void AgentTest::TearDown() {
    peldor::testhooks::failAllocationAfter(-1);
    if (expectClean) expectCleanAfterDump(jvm, allocationsBefore_);
    withoutAgent();
    // The process leaves the directory before the directory object is destroyed; the order is the
    // reverse of SetUp's.
    workingDirectory_.reset();
    directory_.reset();
}

void AgentTest::expectCleanAfterDump(const Jvm& jvm, long agentAllocations) {
    // The agent keeps its walkers from one dump to the next; the test's JVM
    // ends here, and they with it.
    EXPECT_TRUE(peldor::testhooks::endHelpers()) << "walker threads that did not end";
    // The agent's threads are joined before the counts below are read, as a thread still running
    // could change them.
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
}

Console AgentTest::load(const char* options) {
    return loadInto(jvm, options);
}

Console AgentTest::loadInto(Jvm& target, const char* options) {
    // Agent_OnLoad takes a writable string, as the JVM passes it.
    std::string text = options != nullptr ? options : "";
    // Each load is a process's first: the agent has not been loaded there,
    // and the load makes a fresh one.
    peldor::testhooks::forgetLoad();
    testsupport::ConsoleCapture capture;
    // Null options go in as a null pointer, not as an empty string, so that tests can tell the two
    // cases apart.
    int result = Agent_OnLoad(target.vm(), options != nullptr ? text.data() : nullptr, nullptr);
    capture.finish();
    capture.console.result = result;
    return capture.console;
}

// Unlike loadInto, this keeps the agent's load state, so that the agent meets its own earlier
// load.
Console AgentTest::loadAgain(const char* options) {
    std::string text = options != nullptr ? options : "";
    testsupport::ConsoleCapture capture;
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
    testsupport::ConsoleCapture capture;
    int result = Agent_OnAttach(target.vm(), options != nullptr ? text.data() : nullptr, nullptr);
    capture.finish();
    capture.console.result = result;
    return capture.console;
}

Console AgentTest::exhaust(jint flags, const char* description, bool* raised) {
    testsupport::ConsoleCapture capture;
    const bool handled = jvm.raiseResourceExhausted(flags, description);
    capture.finish();
    if (raised != nullptr) *raised = handled;
    return capture.console;
}

Console AgentTest::dump() {
    return dumpIn(jvm);
}

Console AgentTest::dumpIn(Jvm& target) {
    testsupport::ConsoleCapture capture;
    bool raised = target.raiseDataDumpRequest();
    capture.finish();
    // Checked after the capture has finished, so that a failure's message does not end up in the
    // captured text.
    EXPECT_TRUE(raised) << "no DataDumpRequest handler is registered and enabled";
    return capture.console;
}

Console AgentTest::loadAndDump(Jvm& model, const char* options,
                               const std::function<void()>& beforeDump) {
    withoutAgent();
    // A fresh run in a fresh directory: the dumps of the model before are
    // gone, so that the new run's first dump is peldorV0.pldr again.
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        const std::string name = entry.path().filename().string();
        // Searching backwards from position 0 can match only at the start of the name, so this is
        // a prefix test: peldorV0.pldr goes, my-peldorV0.pldr would stay.
        if (name.rfind("peldorV", 0) == 0) std::filesystem::remove_all(entry.path());
    }
    loadInto(model, options);
    // Taken after the load, so what the loaded agent holds is not counted as a leak, but before
    // beforeDump, so whatever that allocates through the agent must be gone after the dump.
    long before = peldor::testhooks::liveAllocations();
    if (beforeDump) beforeDump();
    Console c = dumpIn(model);
    // Read before the next call changes the refusal setting, and kept in a static member because
    // this method returns only the console.
    memoryWasRefused = peldor::testhooks::allocationWasRefused();
    peldor::testhooks::failAllocationAfter(-1);
    expectCleanAfterDump(model, before);
    return c;
}

Console AgentTest::unload() {
    testsupport::ConsoleCapture capture;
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

std::vector<std::uint8_t> AgentTest::dumpBytes(int number) const {
    return testsupport::readBytes(dumpName(number));
}

Thread& AgentTest::dumpingThread() {
    Thread& t = jvm.newThread("main");
    jvm.setCurrentThread(&t);
    return t;
}

}  // namespace fake

namespace fake {

std::string hashModeName(const testing::TestParamInfo<HashMode>& info) {
    return info.param == HashMode::Distinct ? "DistinctHashes" : "CollidingHashes";
}

// Distinct leaves the JVM's hash function as it is, so it does not undo an earlier Colliding on
// the same JVM.
void AgentTest::useHashMode(HashMode mode) {
    // Every entity with the same identity hash: only IsSameObject tells them apart.
    if (mode == HashMode::Colliding) jvm.identityHash = [](const Object*) { return 42; };
}

// Each alternative must match its progress line up to the line end, trailing space included: "12
// threads \nfoo\n" becomes "foo\n". A new or reworded progress line needs its pattern here, or it
// shows up among the messages tests compare.
std::string messagesIn(const std::string& out) {
    static const std::regex progress(
        "(Creating dump file peldorV\\d+\\.pldr|Get current thread |Suspend the VM threads |"
        "Current thread is [0-9a-f]+ |Creating dump |\\d+ threads |\\d+ of them virtual |"
        "Thread .* Number of frames \\d+|Detag/deallocate|Resume threads |"
        "Finished creating dump file |\\d+ doubled \\d+ )\n");
    return std::regex_replace(out, progress, "");
}

// The search starts before the last character, so that a closing line end is not taken for the
// line's start: in "a\nb\n" it begins at index 2, finds the break at 1 and gives "b\n".
std::string lastLine(const std::string& text) {
    if (text.empty()) return text;
    std::size_t end = text.size() - 1;
    // For a single character, end - 1 would wrap round to the largest size and search the whole
    // text, turning "\n" into an empty result.
    if (end == 0) return text;
    std::size_t start = text.rfind('\n', end - 1);
    return start == std::string::npos ? text : text.substr(start + 1);
}

}  // namespace fake

namespace fake {

std::optional<pldr::Dump> AgentTest::readDump(int number) const {
    return testsupport::openDump(dumpName(number));
}

}  // namespace fake
