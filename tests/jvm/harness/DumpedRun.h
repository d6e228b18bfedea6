// A fixture JVM dumped and read back through the reader library.
//
//   DumpedRun run(config);          // start, "ready", jcmd dump(s), "exit", exit 0
//   const pldr::Dump& dump = run.dump();
//   auto v = staticValue(dump, "Lpeldor/fixtures/Statics;", "count");
//
// Every dump a DumpedRun writes is checked with `pldr verify` (the command
// line tool, exit status 0 and no error) and for class records written twice.
// The lookup helpers below record a test failure that names what is missing
// and return nullopt / nullptr, so a test can ASSERT on their result.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DumpChecks.h"
#include "JvmProcess.h"
#include "pldr/Dump.h"

namespace peldortest {

class DumpedRun {
  public:
    // Starts the fixture, waits for its ready line, requests `dumps` dumps
    // with jcmd (each after the fixture answered `before[i]`, when given),
    // stops it and opens every dump.
    explicit DumpedRun(JvmConfig config, int dumps = 1, std::vector<std::string> before = {});

    // All dumps were written, read and verified, and the JVM exited with 0.
    bool ok() const { return ok_; }
    // What went wrong otherwise, one line per problem.
    const std::string& problems() const { return problems_; }
    const pldr::Dump& dump(int i = 0) const { return dumps_.at(i); }
    // The file of dump i, there while the run lasts.
    const std::string& path(int i = 0) const { return paths_.at(i); }
    const std::string& console() const { return console_; }
    // The console lines of dump i, from its "Creating dump file" line to its
    // "Finished creating dump file" line.
    std::vector<std::string> dumpLines(int i = 0) const;
    // A "fact NAME VALUE" line the fixture printed before "ready".
    std::optional<std::string> fact(const std::string& name) const;
    std::optional<long long> factNumber(const std::string& name) const;
    // For a failed test: the end of the console and where the dumps are.
    void reportIfFailed() const;

  private:
    void take(JvmConfig config, int dumps, std::vector<std::string> before);

    bool ok_ = false;
    std::string problems_;
    std::unique_ptr<JvmProcess> jvm_;
    std::vector<pldr::Dump> dumps_;
    std::vector<std::string> paths_;
    std::string console_;
    std::map<std::string, std::string> facts_;
};

// A test suite over one fixture run, made once for the whole suite: Suite
// says which with `static DumpedRun* makeRun()`.
template <typename Suite>
class DumpedSuite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { run_ = Suite::makeRun(); }
    static void TearDownTestSuite() {
        delete run_;
        run_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(run_->ok()) << "the fixture's dumps could not be taken, read or verified:\n"
                                << run_->problems();
    }
    void TearDown() override { run_->reportIfFailed(); }
    static const pldr::Dump& dump() { return run_->dump(); }

    static inline DumpedRun* run_ = nullptr;
};

// `pldr verify FILE`: exit 0 and "errors=0".
void expectVerifyClean(const std::string& path);
using testsupport::classNamed;
using testsupport::expectOneRecordPerClass;
using testsupport::threadNamed;

// Raw offset in the static value slot of a field.
std::optional<int64_t> staticSlot(const pldr::Dump& dump, std::string_view classSignature,
                                  std::string_view field);
std::optional<pldr::Value> staticValue(const pldr::Dump& dump, std::string_view classSignature,
                                       std::string_view field);
std::optional<pldr::Object> objectAt(const pldr::Dump& dump, int64_t offset);
std::optional<pldr::Array> arrayAt(const pldr::Dump& dump, int64_t offset);
// The class record of an object record.
const pldr::Class* classOf(const pldr::Object& object);
std::optional<pldr::Value> fieldOf(const pldr::Object& object, std::string_view name);
// Field `name` of the object at `offset`.
std::optional<pldr::Value> fieldOf(const pldr::Dump& dump, int64_t offset, std::string_view name);
std::optional<std::string> stringAt(const pldr::Dump& dump, int64_t offset);
// The value reached from `start` through object fields: {"a", "b"} is start.a.b.
std::optional<pldr::Value> follow(const pldr::Dump& dump, pldr::Value start,
                                  const std::vector<std::string>& path);

std::vector<pldr::Frame> framesOf(const pldr::Thread& thread);
// The first (topmost) frame of the thread whose method has this name.
std::optional<pldr::Frame> frameOf(const pldr::Thread& thread, std::string_view method);
std::vector<pldr::Local> localsOf(const pldr::Frame& frame);
std::optional<pldr::Local> localNamed(const pldr::Frame& frame, std::string_view name);

}  // namespace peldortest
