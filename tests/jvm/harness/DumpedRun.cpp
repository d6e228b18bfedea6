/*
 * Runs a fixture JVM, has it write dumps, stops it, and only then checks and opens what it wrote,
 * keeping the console and the facts the fixture printed. The remaining functions look things up in
 * an opened dump. They turn a failed lookup into a recorded test failure plus an empty result, so
 * a test must check the result before using it but need not report the error again.
 */
#include "DumpedRun.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <sstream>

namespace peldortest {

// Does all the work at construction. Failures recorded on this thread while take() runs are
// collected as "file:line: message" lines in problems_ instead of reaching the running test.
DumpedRun::DumpedRun(JvmConfig config, int dumps, std::vector<std::string> before) {
    // What goes wrong is told by ok() and problems(), to the test that
    // asks: a failure recorded while a suite is set up would make the test
    // runner skip the suite's tests, which CTest counts as skipped.
    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter capture(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        take(std::move(config), dumps, std::move(before));
    }
    for (int i = 0; i < failures.size(); ++i) {
        const ::testing::TestPartResult& f = failures.GetTestPartResult(i);
        problems_ += std::string(f.file_name() != nullptr ? f.file_name() : "?") + ":" +
                     std::to_string(f.line_number()) + ": " + f.message() + "\n";
    }
    // take() can reach its end and set ok_ although an EXPECT in expectVerifyClean failed, since
    // EXPECT does not return early. Any collected problem therefore clears the flag again.
    if (!problems_.empty()) ok_ = false;
    // An early return in take() skips the line that stores the console, so it is fetched here for
    // the failure report.
    if (console_.empty() && jvm_) console_ = jvm_->out();
}

// Each failing step returns at once and leaves ok_ unset. paths_ is filled only at the very end,
// while dumps_ may already hold the dumps opened before the failure.
void DumpedRun::take(JvmConfig config, int dumps, std::vector<std::string> before) {
    jvm_ = std::make_unique<JvmProcess>(config);
    if (!jvm_->waitForReady()) {
        ADD_FAILURE() << "the fixture did not get ready";
        return;
    }
    std::vector<std::string> paths;
    for (int i = 0; i < dumps; ++i) {
        // Entry i runs before dump i. A list shorter than the number of dumps, or an empty entry,
        // means no command for that dump.
        if (i < static_cast<int>(before.size()) && !before[i].empty()) {
            // "command=answer": a command to the fixture and the line it answers with.
            const std::string& step = before[i];
            // Splits at the first '=': "grow=grown" sends "grow" and waits for "grown", while
            // plain "grow" waits for "ok".
            size_t eq = step.find('=');
            if (!jvm_->command(step.substr(0, eq),
                               eq == std::string::npos ? "ok" : step.substr(eq + 1))) {
                ADD_FAILURE() << "the fixture did not answer " << step;
                return;
            }
        }
        std::string path = jvm_->dumpWithJcmd();
        if (path.empty()) return;
        paths.push_back(path);
    }
    std::optional<int> status = jvm_->stop();
    console_ = jvm_->out();
    // Facts count only up to the "ready" line. "fact size 12 3" stores "12 3" under "size"; a fact
    // without a value stores an empty string, and a repeated name keeps its last value.
    for (const std::string& line : splitLines(console_)) {
        if (line == "ready") break;
        if (line.rfind("fact ", 0) == 0) {
            size_t space = line.find(' ', 5);
            facts_[line.substr(5, space - 5)] =
                space == std::string::npos ? "" : line.substr(space + 1);
        }
    }
    // An empty optional also compares unequal to 0, so a timeout takes this branch as well as a
    // nonzero exit.
    if (status != 0) {
        ADD_FAILURE() << "the fixture JVM exited with "
                      << (status ? std::to_string(*status) : "nothing (timeout)");
        return;
    }
    for (const std::string& path : paths) {
        expectVerifyClean(path);
        std::optional<pldr::Dump> dump = testsupport::openDump(path);
        if (!dump) return;
        expectOneRecordPerClass(*dump);
        dumps_.push_back(std::move(*dump));
    }
    paths_ = paths;
    ok_ = true;
}

// Returns the console lines from the opening message of dump i through the first finishing message
// after it. Without an opening line the result is empty; without a finishing line it runs to the
// end of the console.
std::vector<std::string> DumpedRun::dumpLines(int i) const {
    std::vector<std::string> lines = splitLines(console_);
    const std::string opening = "Creating dump file peldorV" + std::to_string(i) + ".pldr";
    std::vector<std::string> result;
    bool inside = false;
    for (const std::string& line : lines) {
        if (line == opening) inside = true;
        if (inside) result.push_back(line);
        // The whole line is compared, including its trailing space.
        if (inside && line == "Finished creating dump file ") break;
    }
    return result;
}

std::optional<std::string> DumpedRun::fact(const std::string& name) const {
    auto it = facts_.find(name);
    if (it == facts_.end()) {
        ADD_FAILURE() << "the fixture printed no fact " << name;
        return std::nullopt;
    }
    return it->second;
}

// atoll stops at the first character that is no digit, so "12ms" gives 12, and text with no
// leading number gives 0 without a failure.
std::optional<long long> DumpedRun::factNumber(const std::string& name) const {
    std::optional<std::string> text = fact(name);
    if (!text) return std::nullopt;
    return std::atoll(text->c_str());
}

void DumpedRun::reportIfFailed() const {
    if (!::testing::Test::HasFailure() || !jvm_) return;
    const size_t keep = 8000;
    // Only the tail is shown: of 9000 characters the first 1000 are replaced by "[...]".
    std::cerr << "---- console of " << Jdk::current().home << " (dumps in " << jvm_->workDir()
              << ", kept when PELDOR_KEEP_JVM_DIRS is set):\n"
              << (console_.size() > keep ? "[...]" + console_.substr(console_.size() - keep)
                                         : console_)
              << "\n---- end of console\n";
}

// Checks the exit status and the printed count separately. The space and the newline around
// "errors=0" make it match only as a whole word at the end of a line.
void expectVerifyClean(const std::string& path) {
    CommandResult r = runCommand({PELDOR_PLDR_PATH, "verify", path});
    EXPECT_EQ(r.status, 0) << "pldr verify " << path << ":\n" << r.output;
    EXPECT_NE(r.output.find(" errors=0\n"), std::string::npos) << r.output;
}

// Returns the slot as stored, not decoded; staticValue() decodes it.
std::optional<int64_t> staticSlot(const pldr::Dump& dump, std::string_view classSignature,
                                  std::string_view field) {
    const pldr::Class* c = classNamed(dump, classSignature);
    if (c == nullptr) return std::nullopt;
    for (size_t i = 0; i < c->staticFields.size(); ++i) {
        if (c->staticFields[i].name == field) {
            // Names and values are parallel lists matched by index. A field with no value at its
            // index is reported like a missing one.
            if (i >= c->staticValues.size()) break;
            return c->staticValues[i];
        }
    }
    ADD_FAILURE() << "no static field " << field << " in " << classSignature;
    return std::nullopt;
}

std::optional<pldr::Value> staticValue(const pldr::Dump& dump, std::string_view classSignature,
                                       std::string_view field) {
    std::optional<int64_t> slot = staticSlot(dump, classSignature, field);
    if (!slot) return std::nullopt;
    pldr::Expected<pldr::Value> v = dump.value(*slot);
    if (!v) {
        ADD_FAILURE() << classSignature << "." << field << ": " << v.error().message();
        return std::nullopt;
    }
    return *v;
}

std::optional<pldr::Object> objectAt(const pldr::Dump& dump, int64_t offset) {
    pldr::Expected<pldr::Object> o = dump.object(static_cast<uint64_t>(offset));
    if (!o) {
        ADD_FAILURE() << "no object record at " << offset << ": " << o.error().message();
        return std::nullopt;
    }
    return *o;
}

std::optional<pldr::Array> arrayAt(const pldr::Dump& dump, int64_t offset) {
    pldr::Expected<pldr::Array> a = dump.array(static_cast<uint64_t>(offset));
    if (!a) {
        ADD_FAILURE() << "no array record at " << offset << ": " << a.error().message();
        return std::nullopt;
    }
    return *a;
}

const pldr::Class* classOf(const pldr::Object& object) {
    pldr::Expected<const pldr::Class*> c = object.klass();
    if (!c) {
        ADD_FAILURE() << "object " << object.offset << ": " << c.error().message();
        return nullptr;
    }
    return *c;
}

std::optional<pldr::Value> fieldOf(const pldr::Object& object, std::string_view name) {
    pldr::Expected<pldr::Value> v = object.field(name);
    if (!v) {
        ADD_FAILURE() << "field " << name << " of object " << object.offset << ": "
                      << v.error().message();
        return std::nullopt;
    }
    return *v;
}

// Stops after a failed object lookup, so one bad offset yields one failure, not two.
std::optional<pldr::Value> fieldOf(const pldr::Dump& dump, int64_t offset, std::string_view name) {
    std::optional<pldr::Object> o = objectAt(dump, offset);
    if (!o) return std::nullopt;
    return fieldOf(*o, name);
}

std::optional<std::string> stringAt(const pldr::Dump& dump, int64_t offset) {
    pldr::Expected<std::string> s = dump.stringValue(static_cast<uint64_t>(offset));
    if (!s) {
        ADD_FAILURE() << "no string at " << offset << ": " << s.error().message();
        return std::nullopt;
    }
    return *s;
}

// Reads one field per name, each from the object the previous one led to; an empty path returns
// start itself. The kind is checked only before a step, so the last value may be of any kind, but
// an array or a primitive in the middle ends the walk with a failure.
std::optional<pldr::Value> follow(const pldr::Dump& dump, pldr::Value start,
                                  const std::vector<std::string>& path) {
    pldr::Value v = start;
    for (const std::string& name : path) {
        if (v.kind != pldr::ValueKind::Object) {
            ADD_FAILURE() << "before field " << name << ": offset " << v.offset
                          << " is no object record";
            return std::nullopt;
        }
        std::optional<pldr::Value> next = fieldOf(dump, static_cast<int64_t>(v.offset), name);
        if (!next) return std::nullopt;
        v = *next;
    }
    return v;
}

// An empty list can mean either a thread without frames or a failed read; only the latter records
// a failure.
std::vector<pldr::Frame> framesOf(const pldr::Thread& thread) {
    pldr::Expected<std::vector<pldr::Frame>> frames = thread.frames();
    if (!frames) {
        ADD_FAILURE() << "frames of " << thread.name << ": " << frames.error().message();
        return {};
    }
    return *frames;
}

// Gives the first match in the order of framesOf(), so with recursion or overloads the later
// frames of that name are not seen.
std::optional<pldr::Frame> frameOf(const pldr::Thread& thread, std::string_view method) {
    for (const pldr::Frame& f : framesOf(thread)) {
        if (f.methodName == method) return f;
    }
    ADD_FAILURE() << "no frame of " << method << " in thread " << thread.name;
    return std::nullopt;
}

std::vector<pldr::Local> localsOf(const pldr::Frame& frame) {
    pldr::Expected<std::vector<pldr::Local>> locals = frame.locals();
    if (!locals) {
        ADD_FAILURE() << "locals of " << frame.methodName << ": " << locals.error().message();
        return {};
    }
    return *locals;
}

// Takes the first local of that name. If the locals cannot be read, two failures appear: the read
// error from localsOf() and the missing name.
std::optional<pldr::Local> localNamed(const pldr::Frame& frame, std::string_view name) {
    for (const pldr::Local& l : localsOf(frame)) {
        if (l.name == name) return l;
    }
    ADD_FAILURE() << "no live local " << name << " in frame " << frame.methodName;
    return std::nullopt;
}

}  // namespace peldortest
