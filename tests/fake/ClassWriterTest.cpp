// The class writer when the JVM answers badly: class records, their method
// lists, static values and class loader records, with each failure's message
// on its stream and what the file then holds.
#include <regex>

#include "AgentTest.h"

namespace fake {
namespace {

// A class of an application loader, on the stack of a worker thread.
struct World {
    // The order of the definitions is part of what the tests check: Lapp/Target; takes slot 0 of
    // the loader's class list and Lapp/Other; slot 1, work is methods[0] and helper methods[1],
    // count comes before next. Add new members at the end, or the indexed expectations below
    // change.
    explicit World(Jvm& jvm) {
        main = &jvm.newThread("main");
        jvm.setCurrentThread(main);
        worker = &jvm.newThread("worker");
        Class& loaderType = jvm.defineClass("Lapp/AppLoader;", nullptr, &jvm.loaderClass());
        loader = &jvm.newLoader(loaderType);
        target = &jvm.defineClass("Lapp/Target;", loader);
        target->sourceFile = "Target.java";
        target->generic = "<T:Ljava/lang/Object;>Ljava/lang/Object;";
        count = &target->field("count", "I");
        // Unlike count, next has modifiers and a generic signature of its own, so one class shows
        // both what is written for a field that has one and for a field that has none.
        next = &target->field("next", "Lapp/Target;", 0x0002, "Lapp/Target<TT;>;");
        total = &target->staticField("total", "J", Value::ofLong(7));
        work = &target->method("work", "()V");
        work->local(0, 20, "this", "Lapp/Target;", 0).local(2, 10, "k", "I", 1, "TK;");
        work->line(0, 12).line(4, 13);
        helper = &target->method("helper", "(I)I", "<K:Ljava/lang/Object;>(I)I");
        helper->local(0, 3, "v", "I", 0).line(0, 20);
        instance = &jvm.newObject(*target);
        instance->set(*count, Value::ofInt(5));
        worker->frame(*work, 4).local(0, Value::of(instance)).local(1, Value::ofInt(9));
        // A second class of the loader, so that the loader is reached
        // whatever becomes of the first.
        other = &jvm.defineClass("Lapp/Other;", loader);
        worker->frame(other->method("call", "()V"), -1);
    }
    // These are addresses of things the Jvm handed out by reference. World releases none of them,
    // so it has to be declared after its Jvm and must not outlive it.
    Thread* main;
    Thread* worker;
    Loader* loader;
    Class* target;
    Field* count;
    Field* next;
    Field* total;
    Method* work;
    Method* helper;
    Object* instance;
    Class* other;
};

// Names file 0, so it fits only a dump that gets that number. It is compared as plain text and
// also joined into regular expressions; its one special character there is the dot, which matches
// itself.
const std::string ABANDONED = "Dump abandoned, peldorV0.pldr is incomplete \n";

class ClassWriterTest : public AgentTest {
  protected:
    // Loads and dumps in one go, so a failure or hook that a test sets before calling it is in
    // force during the load as well as during the dump.
    Console run() {
        load();
        return dump();
    }
    // The record of Lapp/Target; and the loader record of its loader.
    const pldr::Class* targetRecord(const pldr::Dump& d) { return classNamed(d, "Lapp/Target;"); }
    // Takes the first loader record with a nonzero objectOffset, which is enough because World
    // makes a single loader. Finding none records a failure but does not stop the test, so callers
    // still have to assert on the result before using it.
    std::optional<pldr::ClassLoader> appLoaderRecord(const pldr::Dump& d) {
        for (const pldr::ClassLoader& l : d.loaders()) {
            if (l.objectOffset != 0) return l;
        }
        ADD_FAILURE() << "no record of the application loader";
        return std::nullopt;
    }
    // Gives -1 when the worker or its frames are not in the dump, to keep that apart from 0, which
    // the file holds for a frame whose class has no record. A test that expects 0 therefore cannot
    // pass because the frame is missing.
    std::int64_t frameClass(const pldr::Dump& d) {
        auto w = threadNamed(d, "worker");
        if (!w) return -1;
        auto frames = w->frames();
        if (!frames || frames->empty()) return -1;
        return (*frames)[0].classOffset;
    }

    // Built from the base class's jvm while the fixture is constructed, before the test body runs,
    // so each test starts with a fresh world and can change it up to the call of run().
    World world{jvm};
};

TEST_F(ClassWriterTest, CompleteRecordHoldsWhatTheJvmReported) {
    Console c = run();
    EXPECT_EQ(messagesIn(c.out), "");
    auto d = readDump();
    ASSERT_TRUE(d);
    expectVerified(*d);
    const pldr::Class* k = targetRecord(*d);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->sourceFile, "Target.java");
    EXPECT_EQ(k->generic, "<T:Ljava/lang/Object;>Ljava/lang/Object;");
    ASSERT_EQ(k->instanceFields.size(), 2u);
    EXPECT_EQ(k->instanceFields[0].name, "count");
    // An absent generic signature is held as a single space, not as an empty string; the same goes
    // for methods and local variables below.
    EXPECT_EQ(k->instanceFields[0].generic, " ");
    EXPECT_EQ(k->instanceFields[1].generic, "Lapp/Target<TT;>;");
    EXPECT_EQ(k->instanceFields[1].modifiers, 0x0002);
    ASSERT_EQ(k->staticFields.size(), 1u);
    ASSERT_EQ(k->staticValues.size(), 1u);
    EXPECT_EQ(d->value(k->staticValues[0])->asLong(), 7);
    ASSERT_EQ(k->methods.size(), 2u);
    EXPECT_EQ(k->methods[0].generic, " ");
    EXPECT_EQ(k->methods[1].generic, "<K:Ljava/lang/Object;>(I)I");
    auto locals = k->locals(k->methods[0]);
    ASSERT_EQ(locals.size(), 2u);
    EXPECT_EQ(locals[0].generic, " ");
    EXPECT_EQ(locals[1].generic, "TK;");
    EXPECT_EQ(k->lines(k->methods[0]).size(), 2u);
    // References between records are file offsets: the frame's class and the class's loader must
    // equal the offset at which the record itself was read.
    EXPECT_EQ(frameClass(*d), static_cast<std::int64_t>(k->offset));
    auto loader = appLoaderRecord(*d);
    ASSERT_TRUE(loader);
    EXPECT_EQ(k->loader, static_cast<std::int64_t>(loader->offset));
}

TEST_F(ClassWriterTest, ClassStatusFailingMeansNoRecordAndZeroWhereItIsReferred) {
    jvm.fail(fn::GetClassStatus, JVMTI_ERROR_INVALID_CLASS, world.target);
    Console c = run();
    EXPECT_NE(messagesIn(c.out).find("Class is not loaded \n"), std::string::npos) << c.out;
    // The message may come once for each place that looks the class up, so every copy is removed
    // and nothing else may remain.
    EXPECT_EQ(std::regex_replace(messagesIn(c.out), std::regex("Class is not loaded \n"), ""), "");
    EXPECT_EQ(lastLine(c.out), "Finished creating dump file \n");
    auto d = readDump();
    ASSERT_TRUE(d);
    expectVerified(*d);
    EXPECT_EQ(classCount(*d, "Lapp/Target;"), 0);
    EXPECT_EQ(frameClass(*d), 0);
    auto loader = appLoaderRecord(*d);
    ASSERT_TRUE(loader);
    ASSERT_EQ(loader->classCount, 2u);
    // A class without a record keeps its place in the loader's list as 0, and the class after it
    // stays at its own index.
    EXPECT_EQ(loader->classOffset(0), 0);
    EXPECT_NE(loader->classOffset(1), 0);
}

struct StatusCase {
    jint status;
    bool accepted;
    bool message;
};

// The values are JVMTI class status bits: verified 1, prepared 2, initialized 4, error 8, array
// 16, primitive 32. They are accepted as whole values, not bit by bit: 16 gives a record, but 23
// (16 + 7) does not. The message belongs to the rows with the error bit, 8, 11 (8 + 3) and 15 (8 +
// 7); the other refusals are silent.
TEST_F(AgentTest, OnlyTheFourAcceptedStatusesGiveARecord) {
    const StatusCase cases[] = {
        {7, true, false},  {3, true, false},  {16, true, false},  {32, true, false},
        {0, false, false}, {1, false, false}, {5, false, false},  {11, false, true},
        {8, false, true},  {15, false, true}, {23, false, false}, {39, false, false},
    };
    for (const StatusCase& s : cases) {
        SCOPED_TRACE("status " + std::to_string(s.status));
        Jvm model;
        withoutAgent();
        World w(model);
        w.target->status = s.status;
        Console c = loadAndDump(model);
        std::string messages = messagesIn(c.out);
        if (s.message) {
            EXPECT_NE(messages.find("Invalid class: loading error \n"), std::string::npos);
            EXPECT_EQ(
                std::regex_replace(messages, std::regex("Invalid class: loading error \n"), ""),
                "");
        } else {
            EXPECT_EQ(messages, "");
        }
        auto d = openVerifiedDump(dumpName(0));
        ASSERT_TRUE(d);
        EXPECT_EQ(classCount(*d, "Lapp/Target;"), s.accepted ? 1 : 0);
        // The loader's slot for it: its record, or 0.
        for (const pldr::ClassLoader& l : d->loaders()) {
            if (l.objectOffset == 0) continue;
            ASSERT_EQ(l.classCount, 2u);
            auto k = d->classBySignature("Lapp/Target;");
            // The lookup result is dereferenced only for an accepted status; for the others there
            // is no record behind it, and the conditional keeps that branch from being evaluated.
            EXPECT_EQ(l.classOffset(0), s.accepted ? static_cast<std::int64_t>((*k)->offset) : 0);
        }
    }
}

TEST_F(ClassWriterTest, IdentityHashFailingGivesNullSilently) {
    // The first lookup of the class fails (its frame); the loader's listing
    // writes the record later.
    jvm.failNth(fn::GetObjectHashCode, 1, JVMTI_ERROR_INVALID_OBJECT, world.target);
    Console c = run();
    EXPECT_EQ(messagesIn(c.out), "");
    auto d = readDump();
    ASSERT_TRUE(d);
    expectVerified(*d);
    // The frame keeps the 0 it got when the lookup failed, although the class has a record by the
    // end of the dump. The count of 1 below shows that one failed lookup does not shut the class
    // out for good.
    EXPECT_EQ(frameClass(*d), 0);
    EXPECT_EQ(classCount(*d, "Lapp/Target;"), 1);
}

// A JVMTI call that leaves a class record without its identity abandons the
// dump with its message on standard output; one row per call.
struct AbandonCase {
    // Becomes the last part of the test's name through the lambda at the end of the table, so it
    // must be unique among the rows and made of letters and digits.
    const char* label;
    const char* function;
    int nth;  // the n-th call fails
    int error;
    bool onField;  // the call is about the static field, not the class
    const char* message;
};

class ClassWriterAbandonTest : public ClassWriterTest,
                               public ::testing::WithParamInterface<AbandonCase> {};

TEST_P(ClassWriterAbandonTest, PrintsTheMessageAndAbandonsTheDump) {
    const AbandonCase& p = GetParam();
    // The two pointers are of unrelated types, so both branches are cast to const void* to give
    // the conditional one type. The failure then applies to calls about this subject alone.
    const void* subject =
        p.onField ? static_cast<const void*>(world.total) : static_cast<const void*>(world.target);
    jvm.failNth(p.function, p.nth, p.error, subject);
    Console c = run();
    // The text is compared whole: the leading space in the Signature row counts, and nothing may
    // be printed between the failure's message and the line that abandons the dump.
    EXPECT_EQ(messagesIn(c.out), p.message + ABANDONED);
    EXPECT_EQ(c.err, "");
}

// The numbers in the messages are the JVMTI error codes in decimal, 21 for INVALID_CLASS and 25
// for INVALID_FIELDID. FieldList and SecondFieldList expect the same text, so only the call count
// tells the two readings of the field list apart.
INSTANTIATE_TEST_SUITE_P(
    FailingCalls, ClassWriterAbandonTest,
    // The class's first signature read is the agent's lookup, before the
    // suspension, of the few java.base classes it calls into.
    ::testing::Values(AbandonCase{"Signature", fn::GetClassSignature, 2, JVMTI_ERROR_INVALID_CLASS,
                                  false, " Unexpected JVMTI error 21 \n"},
                      AbandonCase{"FieldList", fn::GetClassFields, 1, JVMTI_ERROR_INVALID_CLASS,
                                  false, "Unexpected JVMTI error 21 \n"},
                      // The static field's first GetFieldName (its descriptor) works, the
                      // second (for its value) fails.
                      AbandonCase{"StaticFieldName", fn::GetFieldName, 2,
                                  JVMTI_ERROR_INVALID_FIELDID, true,
                                  "Getting field name for class error 25\n"},
                      AbandonCase{"SecondFieldList", fn::GetClassFields, 2,
                                  JVMTI_ERROR_INVALID_CLASS, false,
                                  "Unexpected JVMTI error 21 \n"}),
    [](const ::testing::TestParamInfo<AbandonCase>& row) { return std::string(row.param.label); });

// The target does have a source file in the model, but the call for it fails; Lapp/Other; was
// never given one. Both end as the same word, while java.lang.Object shows that a name that can be
// had is still written.
TEST_F(ClassWriterTest, SourceFileMissingOrFailingIsNoSource) {
    jvm.fail(fn::GetSourceFileName, JVMTI_ERROR_INTERNAL, world.target);
    run();
    auto d = readDump();
    ASSERT_TRUE(d);
    expectVerified(*d);
    EXPECT_EQ(targetRecord(*d)->sourceFile, "NoSource");
    EXPECT_EQ(classNamed(*d, "Lapp/Other;")->sourceFile, "NoSource");
    EXPECT_EQ(classNamed(*d, "Ljava/lang/Object;")->sourceFile, "Object.java");
}

// The expression and the source path in the message are pinned but the line number is left open,
// so addClass.cpp may grow or shrink above the assertion without breaking this test.
TEST_F(ClassWriterTest, FieldModifiersFailingInTheCountingPassFailsTheAssertion) {
    jvm.failNth(fn::GetFieldModifiers, 1, JVMTI_ERROR_INVALID_FIELDID, world.next);
    Console c = run();
    EXPECT_TRUE(std::regex_match(
        messagesIn(c.out),
        std::regex("Assertion failed: err == JVMTI_ERROR_NONE, file src/main/native/addClass.cpp, "
                   "line \\d+\n" +
                   ABANDONED)))
        << c.out;
}

// While total still reads as static, two instance fields are counted, count and next. With the
// static bit gone from its modifiers, the later pass meets three, one more than was counted, and
// the assertion stops the dump.
TEST_F(ClassWriterTest, MoreInstanceFieldsThanCountedFailsTheAssertion) {
    // The static field reads as an instance field from its second call on.
    int seen = 0;
    Field* total = world.total;
    jvm.onCall(fn::GetFieldModifiers, [&seen, total](int, const void* subject) {
        // The subject is compared first, so seen advances only on calls about total and not on
        // those about other fields.
        if (subject == total && ++seen == 2) total->modifiers = 0x0001;
    });
    Console c = run();
    EXPECT_TRUE(std::regex_match(
        messagesIn(c.out),
        std::regex("Assertion failed: instanceFieldCount > -1, file src/main/native/addClass.cpp, "
                   "line \\d+\n" +
                   ABANDONED)))
        << c.out;
}

TEST_F(ClassWriterTest, FieldNameFailingAbandonsTheDumpInEitherPass) {
    for (Field* f : {world.next, world.total}) {
        SCOPED_TRACE(f->name);
        Jvm model;
        withoutAgent();
        World w(model);
        // The fixture's own fields serve only to choose the row. The failure has to be set on the
        // matching field of this row's World, because that is the model being dumped.
        Field* field = f == world.next ? w.next : w.total;
        // For the static field the call count decides the message: its first GetFieldName gives
        // the text expected here, its second the one in the StaticFieldName row above.
        model.failNth(fn::GetFieldName, 1, JVMTI_ERROR_INVALID_FIELDID, field);
        Console c = loadAndDump(model);
        EXPECT_EQ(messagesIn(c.out), "Error getting field name 25 \n" + ABANDONED);
    }
}

TEST_F(ClassWriterTest, InterfaceListFailingGivesNoInterfaces) {
    Class& a = jvm.defineInterface("Lapp/A;", world.loader);
    Class& b = jvm.defineInterface("Lapp/B;", world.loader);
    world.target->implement(a).implement(b);
    jvm.fail(fn::GetImplementedInterfaces, JVMTI_ERROR_INVALID_CLASS, world.target);
    run();
    auto d = readDump();
    ASSERT_TRUE(d);
    expectVerified(*d);
    // A list that cannot be had leaves no slots at all, unlike an interface that is listed but has
    // no record, which keeps a slot holding 0 (next test).
    EXPECT_EQ(targetRecord(*d)->interfaces, std::vector<std::int64_t>{});
}

TEST_F(ClassWriterTest, SuperclassOrInterfaceWithoutRecordIsZero) {
    Class& base = jvm.defineClass("Lapp/Base;", world.loader);
    base.status = 0;  // loaded, not linked
    world.target->super = &base;
    Class& a = jvm.defineInterface("Lapp/A;", world.loader);
    a.status = 0;
    Class& b = jvm.defineInterface("Lapp/B;", world.loader);
    world.target->implement(a).implement(b);
    run();
    auto d = readDump();
    ASSERT_TRUE(d);
    expectVerified(*d);
    const pldr::Class* k = targetRecord(*d);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->superclass, 0);
    const pldr::Class* bRecord = classNamed(*d, "Lapp/B;");
    ASSERT_NE(bRecord, nullptr);
    // Lapp/A; is not dropped from the list: its slot is 0 and Lapp/B; stays second, so positions
    // still match the order in which the class declares its interfaces.
    EXPECT_EQ(k->interfaces,
              (std::vector<std::int64_t>{0, static_cast<std::int64_t>(bRecord->offset)}));
}

// ---- static values and class loaders ---------------------------------------------

TEST_F(ClassWriterTest, ClassLoaderFailingGivesLoaderSlotZero) {
    jvm.fail(fn::GetClassLoader, JVMTI_ERROR_INVALID_CLASS, world.target);
    run();
    auto d = readDump();
    ASSERT_TRUE(d);
    expectVerified(*d);
    EXPECT_EQ(targetRecord(*d)->loader, 0);
}

TEST_F(ClassWriterTest, LoaderIdentityHashFailingGivesLoaderSlotZero) {
    jvm.fail(fn::GetObjectHashCode, JVMTI_ERROR_INVALID_OBJECT, world.loader);
    Console c = run();
    EXPECT_EQ(messagesIn(c.out), "");
    auto d = readDump();
    ASSERT_TRUE(d);
    expectVerified(*d);
    EXPECT_EQ(targetRecord(*d)->loader, 0);
    EXPECT_EQ(classNamed(*d, "Lapp/Other;")->loader, 0);
    // Written as a loop because appLoaderRecord() would report a failure here: with no identity
    // for the loader there must be no record with a nonzero objectOffset.
    for (const pldr::ClassLoader& l : d->loaders()) EXPECT_EQ(l.objectOffset, 0);
}

struct LoaderClassesCase {
    const char* name;
    int loaderCall;  // which GetClassLoaderClasses call for the loader goes wrong
    // True means the call succeeds but hands back no array; false means the call itself returns
    // JVMTI_ERROR_INTERNAL, the 113 in the message.
    bool withoutArray;
    std::string stderrText;
};

TEST_F(AgentTest, LoaderClassListGoingWrongAbandonsTheDumpOnStandardError) {
    const LoaderClassesCase cases[] = {
        {"no array, first listing", 1, true, "GetClassloaderClasses returns a NULL class array.\n"},
        {"no array, patching", 2, true, "GetClassloaderClasses returns a NULL class array.\n"},
        {"error, first listing", 1, false, "Unexpected JVMTI error 113 in GetClassloaderClasses\n"},
        {"error, patching", 2, false, "Unexpected JVMTI error 113 in GetClassloaderClasses\n"},
    };
    for (const LoaderClassesCase& k : cases) {
        SCOPED_TRACE(k.name);
        Jvm model;
        withoutAgent();
        World w(model);
        int seen = 0;
        Loader* loader = w.loader;
        if (k.withoutArray) {
            model.onCall(fn::GetClassLoaderClasses, [&, loader](int, const void* subject) {
                bool hit = subject == loader && ++seen == k.loaderCall;
                // The switch holds for the whole model, so it is set again on every call: on for
                // the chosen call about this loader, off for any other call.
                model.loaderClassesWithoutArray = hit;
            });
        } else {
            model.failNth(fn::GetClassLoaderClasses, k.loaderCall, JVMTI_ERROR_INTERNAL, loader);
        }
        Console c = loadAndDump(model);
        // The two streams are checked apart: the reason goes to standard error, while the line
        // that abandons the dump stays on standard output.
        EXPECT_EQ(c.err, k.stderrText);
        EXPECT_EQ(messagesIn(c.out), ABANDONED);
    }
}

TEST_F(ClassWriterTest, ClassIdentityHashFailingWhilePatchingAbandonsTheDumpOnStandardError) {
    int seen = 0;
    Loader* loader = world.loader;
    Class* target = world.target;
    jvm.onCall(fn::GetClassLoaderClasses, [&, loader, target](int, const void* subject) {
        // The hash must work until the second listing, so that the class gets its record first; a
        // failure set before run() would only leave the class without one, and patching would not
        // be what fails.
        if (subject == loader && ++seen == 2)
            jvm.fail(fn::GetObjectHashCode, JVMTI_ERROR_INVALID_OBJECT, target);
    });
    Console c = run();
    // The class is printed as a pointer, whose value and 0x prefix vary between runs and C
    // libraries. The 20 is JVMTI_ERROR_INVALID_OBJECT, the error set in the hook.
    EXPECT_TRUE(std::regex_match(
        c.err, std::regex("Error getting tag from class (0x)?[0-9a-f]+, got error 20\n")))
        << c.err;
    EXPECT_EQ(messagesIn(c.out), ABANDONED);
}

TEST_F(ClassWriterTest, LongerSecondClassListIsCutAtTheRecordsSlots) {
    Class& extra = jvm.defineClass("Lapp/Extra;", world.loader);
    // Defining the class has already put it at the end of the loader's list; taking it off leaves
    // Target and Other for the first listing, which fixes the record at two slots.
    world.loader->initiated.pop_back();  // initiated during the dump
    int seen = 0;
    Loader* loader = world.loader;
    jvm.onCall(fn::GetClassLoaderClasses, [&, loader](int, const void* subject) {
        // Inserted at the front so that the cut shows. The second listing is Extra, Target, Other
        // against two slots: slot 0 gets 0 for Extra, slot 1 gets Target, and Other falls off the
        // end although it has a record.
        if (subject == loader && ++seen == 2)
            loader->initiated.insert(loader->initiated.begin(), &extra);
    });
    run();
    auto d = readDump();
    ASSERT_TRUE(d);
    expectVerified(*d);
    auto l = appLoaderRecord(*d);
    ASSERT_TRUE(l);
    // Two slots, as the first listing had; the third class is cut off.
    ASSERT_EQ(l->classCount, 2u);
    EXPECT_EQ(l->classOffset(0), 0);  // Lapp/Extra; has no record
    EXPECT_EQ(l->classOffset(1), static_cast<std::int64_t>(targetRecord(*d)->offset));
}

TEST_F(ClassWriterTest, ShorterSecondClassListLeavesTheRestZero) {
    Class& other = *world.other;
    int seen = 0;
    Loader* loader = world.loader;
    jvm.onCall(fn::GetClassLoaderClasses, [&, loader](int, const void* subject) {
        if (subject == loader && ++seen == 2) loader->initiated = {&other};
    });
    run();
    auto d = readDump();
    ASSERT_TRUE(d);
    expectVerified(*d);
    auto l = appLoaderRecord(*d);
    ASSERT_TRUE(l);
    ASSERT_EQ(l->classCount, 2u);
    // Slots are filled by position in the second listing, not by the class they were first meant
    // for: Other was second in the first listing and now lands in slot 0, and slot 1 has nothing
    // to fill it.
    EXPECT_EQ(l->classOffset(0), static_cast<std::int64_t>(classNamed(*d, "Lapp/Other;")->offset));
    EXPECT_EQ(l->classOffset(1), 0);
}

TEST_F(ClassWriterTest, LoaderThatReportsNoClassesHasAnEmptyRecord) {
    world.loader->initiated.clear();  // it defined its classes but initiated none
    run();
    auto d = readDump();
    ASSERT_TRUE(d);
    expectVerified(*d);
    auto l = appLoaderRecord(*d);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->classCount, 0u);
    // The class still points to its loader's record; that reference does not depend on the loader
    // listing the class.
    EXPECT_EQ(targetRecord(*d)->loader, static_cast<std::int64_t>(l->offset));
    // Its tag is cleared like every other (checked after the test).
}

// ---- method lists ------------------------------------------------------------------

TEST_F(ClassWriterTest, MethodListFailingGivesNoMethods) {
    jvm.fail(fn::GetClassMethods, JVMTI_ERROR_INVALID_CLASS, world.target);
    Console c = run();
    EXPECT_EQ(messagesIn(c.out), "");
    auto d = readDump();
    ASSERT_TRUE(d);
    const pldr::Class* k = targetRecord(*d);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->methods.size(), 0u);
    EXPECT_EQ(k->instanceFields.size(), 2u);  // the rest of the record follows as usual
    EXPECT_EQ(d->value(k->staticValues.at(0))->asLong(), 7);
}

TEST_F(ClassWriterTest, EachTableIsJudgedByItsOwnCall) {
    // helper is not on a stack: its first table calls are the method list's.
    jvm.failNth(fn::GetLocalVariableTable, 1, JVMTI_ERROR_ABSENT_INFORMATION, world.helper);
    // Although work is on the worker's stack, its first line table call is the method list's as
    // well, as its empty lines below show. The two methods each lose a different table and must
    // keep the other.
    jvm.failNth(fn::GetLineNumberTable, 1, JVMTI_ERROR_ABSENT_INFORMATION, world.work);
    run();
    auto d = readDump();
    ASSERT_TRUE(d);
    expectVerified(*d);
    const pldr::Class* k = targetRecord(*d);
    ASSERT_NE(k, nullptr);
    const pldr::MethodInfo* work = k->methodByName("work");
    const pldr::MethodInfo* helper = k->methodByName("helper");
    ASSERT_TRUE(work && helper);
    EXPECT_EQ(k->locals(*work).size(), 2u);
    EXPECT_EQ(k->lines(*work).size(), 0u);
    EXPECT_EQ(k->locals(*helper).size(), 0u);
    ASSERT_EQ(k->lines(*helper).size(), 1u);
    EXPECT_EQ(k->lines(*helper)[0].line, 20);
}

TEST_F(ClassWriterTest, NativeMethodHasNeitherTable) {
    Method& native = world.target->method("nativeCall", "()V");
    // Public (0x0001) and native (0x0100) in the JVM's access flags; a native method has no
    // bytecode for either table to describe.
    native.modifiers = 0x0101;
    run();
    auto d = readDump();
    ASSERT_TRUE(d);
    const pldr::MethodInfo* m = targetRecord(*d)->methodByName("nativeCall");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->modifiers, 0x0101);
    EXPECT_EQ(m->localCount, 0u);
    EXPECT_EQ(m->lineCount, 0u);
}

TEST_F(ClassWriterTest, MethodNameFailingGivesAMissingEntryAndTheDumpGoesOn) {
    // One JVMTI call supplies name, signature and generic signature together, so all three fall
    // back at once, while the modifiers and the line table come from calls of their own and
    // survive.
    jvm.fail(fn::GetMethodName, JVMTI_ERROR_INVALID_METHODID, world.helper);
    Console c = run();
    EXPECT_EQ(messagesIn(c.out), "");
    auto d = readDump();
    ASSERT_TRUE(d);
    expectVerified(*d);
    const pldr::Class* k = targetRecord(*d);
    ASSERT_EQ(k->methods.size(), 2u);
    const pldr::MethodInfo& m = k->methods[1];
    EXPECT_EQ(m.name, "Missing");
    EXPECT_EQ(m.signature, "Missing");
    EXPECT_EQ(m.generic, " ");
    EXPECT_EQ(m.modifiers, world.helper->modifiers);
    EXPECT_EQ(k->lines(m).size(), 1u);  // the rest of the entry is complete
}

// Each identifier equals its low 32 bits widened with their sign: 0x80000010 becomes
// 0xFFFFFFFF80000010, or -2147483632. Widening without the sign would give 2147483664 and fail the
// comparison.
TEST_F(ClassWriterTest, IdentifiersWithTheTopBitSetAreWrittenSignExtended) {
    jvm.setId(*world.work,
              reinterpret_cast<jmethodID>(static_cast<std::uintptr_t>(0xFFFFFFFF80000010u)));
    jvm.setId(*world.count,
              reinterpret_cast<jfieldID>(static_cast<std::uintptr_t>(0xFFFFFFFF80000020u)));
    run();
    auto d = readDump();
    ASSERT_TRUE(d);
    expectVerified(*d);
    const pldr::Class* k = targetRecord(*d);
    const std::int64_t methodId = static_cast<std::int64_t>(0xFFFFFFFF80000010u);
    ASSERT_NE(k->methodByName("work"), nullptr);
    EXPECT_EQ(k->methodByName("work")->id, methodId);
    EXPECT_EQ(k->instanceField("count")->id, static_cast<std::int64_t>(0xFFFFFFFF80000020u));
    auto w = threadNamed(*d, "worker");
    ASSERT_TRUE(w);
    // The frame must carry the same 64-bit value as the method list, or the frame could not be
    // matched to its method by identifier.
    EXPECT_EQ((*w->frames())[0].methodId, methodId);
}

}  // namespace
}  // namespace fake
