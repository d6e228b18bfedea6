// The real dumps kept in the fuzz corpus (tests/reader/corpus/real-*.pldr, written
// by the agent in a JVM) read back clean.
#include <dirent.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pldr/Dump.h"
#include "pldr/Verify.h"

namespace {

// Gives paths in whatever order readdir() yields them. A directory that can't be opened gives an
// empty list, not an error, so the caller has to treat an empty result as a failure.
std::vector<std::string> realDumps() {
    std::vector<std::string> out;
    if (DIR* d = opendir(PLDR_CORPUS_DIR)) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            // The size test runs before substr(): for a name under five characters, size() - 5
            // would wrap around and substr() would throw. "real-a.pldr" has 11 characters, so the
            // suffix is read from position 6.
            if (name.rfind("real-", 0) == 0 && name.size() > 5 &&
                name.substr(name.size() - 5) == ".pldr")
                out.push_back(std::string(PLDR_CORPUS_DIR) + "/" + name);
        }
        closedir(d);
    }
    return out;
}

TEST(Corpus, RealDumpsVerifyCleanAndReadBack) {
    std::vector<std::string> dumps = realDumps();
    // With no dumps the loop below would run zero times and the test would pass having checked
    // nothing.
    ASSERT_FALSE(dumps.empty()) << "no real-*.pldr in " << PLDR_CORPUS_DIR;
    for (const std::string& path : dumps) {
        SCOPED_TRACE(path);
        pldr::Expected<pldr::Dump> d = pldr::Dump::open(path);
        ASSERT_TRUE(d) << d.error().message();
        pldr::VerifyResult r = pldr::verify(*d);
        EXPECT_TRUE(r.clean()) << (r.diagnostics.empty() ? "" : r.diagnostics[0].text());
        auto threads = d->threads();
        ASSERT_TRUE(threads) << threads.error().message();
        bool sawMain = false;
        for (const pldr::Thread& t : *threads) {
            // The thread record's name equals the thread object's name field.
            pldr::Expected<pldr::Object> o = d->object(static_cast<uint64_t>(t.objectOffset));
            ASSERT_TRUE(o) << o.error().message();
            pldr::Expected<pldr::Value> name = o->field("name");
            // Both halves are needed before the next line, which dereferences the field and then
            // its object offset.
            ASSERT_TRUE(name && name->objectOffset()) << t.name;
            EXPECT_EQ(*d->stringValue(*name->objectOffset()), std::string(t.name));
            auto frames = t.frames();
            ASSERT_TRUE(frames) << frames.error().message();
            for (const pldr::Frame& f : *frames) {
                auto locals = f.locals();
                ASSERT_TRUE(locals) << locals.error().message();
                for (const pldr::Local& l : *locals) EXPECT_NE(l.variable, nullptr) << f.methodName;
            }
            sawMain = sawMain || t.name == "main";
        }
        EXPECT_TRUE(sawMain);
        EXPECT_TRUE(d->classBySignature("Ljava/lang/Object;"));
        // java.lang.Object has no superclass, which its class record holds as 0.
        EXPECT_EQ((*d->classBySignature("Ljava/lang/Object;"))->superclass, 0);
    }
}

}  // namespace
