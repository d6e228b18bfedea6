// Records: a class mirror or a loader object reached as a plain object
// before it is met as a class or a loader, and the other way round. Each
// entity keeps one object record and one global reference, every reference
// resolves to it, and every reference is given back after the dump, whether
// identity hashes are distinct or all collide.
#include <pldr/Dump.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "AgentTest.h"

namespace fake {
namespace {

class ConversionTest : public AgentTest, public testing::WithParamInterface<HashMode> {
  protected:
    void SetUp() override {
        AgentTest::SetUp();
        main = &dumpingThread();
        worker = &jvm.newThread("worker");
        // Class objects have a field, so that their object records have a slot.
        jvm.classClass().field("classLoader", "Ljava/lang/ClassLoader;");
        late = &jvm.defineClass("Lapp/Late;");
        late->sourceFile = "Late.java";
        run = &late->method("run", "()V");
        run->local(0, 10, "i", "I", 0);
    }

    // Global references to `o` that the dump holds for its record: all it
    // made but those that held it in a loader's class list for a while.
    int referencesTo(const Object* o) const {
        return jvm.calls(fn::NewGlobalRef, o) - classListings(o);
    }
    // How often `o` stood in a class list the dump held.
    int classListings(const Object* o) const {
        int n = 0;
        int loaderListings = 0;
        for (const auto& entity : jvm.objects()) {
            auto* loaderObject = dynamic_cast<const Loader*>(entity.get());
            if (loaderObject == nullptr) continue;
            const int listings = jvm.calls(fn::GetClassLoaderClasses, loaderObject);
            loaderListings += listings;
            for (const Class* c : loaderObject->initiated) n += c == o ? listings : 0;
        }
        // The bootstrap loader's listings are the rest.
        const int bootstrapListings = jvm.calls(fn::GetClassLoaderClasses) - loaderListings;
        for (const Class* c : jvm.bootstrapClasses()) n += c == o ? bootstrapListings : 0;
        return n;
    }

    Thread* main = nullptr;
    Thread* worker = nullptr;
    Class* late = nullptr;
    Method* run = nullptr;
};

// The thread record of main writes its owned monitors before its frames, and
// main is written before worker: so "monitor of main" comes before "frame of
// main", which comes before "monitor of worker".

TEST_P(ConversionTest, MirrorWrittenAsObjectFirstKeepsItsRecordWhenTheClassIsMet) {
    main->owned = {late};                            // first as an object
    main->frame(*run, 2).local(0, Value::ofInt(1));  // then as a class
    worker->contended = late;                        // then as an object again
    load();
    useHashMode(GetParam());
    dump();

    auto d = readDump();
    ASSERT_TRUE(d);
    expectVerified(*d);
    auto m = threadNamed(*d, "main");
    auto w = threadNamed(*d, "worker");
    ASSERT_TRUE(m && w);
    ASSERT_EQ(m->ownedMonitorCount, 1u);
    const std::int64_t mirror = m->ownedMonitor(0);
    EXPECT_EQ(w->contendedMonitor, mirror);  // the same record, not a second one

    auto object = d->object(static_cast<std::uint64_t>(mirror));
    ASSERT_TRUE(object) << object.error().message();
    auto objectClass = object->klass();
    ASSERT_TRUE(objectClass);
    EXPECT_EQ((*objectClass)->signature, "Ljava/lang/Class;");
    EXPECT_EQ(object->slotCount, 1u);
    EXPECT_NE(object->slot(0), pldr::UNWRITTEN_REF);

    EXPECT_EQ(classCount(*d, "Lapp/Late;"), 1);
    auto frames = m->frames();
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->size(), 1u);
    const pldr::Class* lateRecord = classNamed(*d, "Lapp/Late;");
    ASSERT_NE(lateRecord, nullptr);
    EXPECT_EQ((*frames)[0].classOffset, static_cast<std::int64_t>(lateRecord->offset));

    // One reference: the class record took over the object record's.
    EXPECT_EQ(referencesTo(late), 1);
    EXPECT_EQ(jvm.calls(fn::DeleteGlobalRef, late), jvm.calls(fn::NewGlobalRef, late));
}

TEST_P(ConversionTest, ClassMetFirstGetsItsObjectRecordWithoutASecondReference) {
    main->frame(*run, 2).local(0, Value::ofInt(1));  // first as a class
    worker->contended = late;                        // then as an object
    load();
    useHashMode(GetParam());
    dump();

    auto d = readDump();
    ASSERT_TRUE(d);
    expectVerified(*d);
    auto w = threadNamed(*d, "worker");
    ASSERT_TRUE(w);
    ASSERT_NE(w->contendedMonitor, 0);
    auto object = d->object(static_cast<std::uint64_t>(w->contendedMonitor));
    ASSERT_TRUE(object) << object.error().message();
    EXPECT_EQ((*object->klass())->signature, "Ljava/lang/Class;");
    EXPECT_EQ(classCount(*d, "Lapp/Late;"), 1);
    EXPECT_EQ(referencesTo(late), 1);
}

TEST_P(ConversionTest, LoaderWrittenAsObjectFirstIsTheLoaderRecordsObject) {
    Class& loaderType = jvm.defineClass("Lapp/AppLoader;", nullptr, &jvm.loaderClass());
    Loader& loader = jvm.newLoader(loaderType);
    Class& point = jvm.defineClass("Lapp/Point;", &loader);
    Method& move = point.method("move", "()V");
    move.local(0, 5, "this", "Lapp/Point;", 0);
    main->owned = {&loader};  // the loader object, as a plain object
    worker->frame(move, 1).local(0, Value::of(&jvm.newObject(point)));
    load();
    useHashMode(GetParam());
    dump();

    auto d = readDump();
    ASSERT_TRUE(d);
    expectVerified(*d);
    auto m = threadNamed(*d, "main");
    ASSERT_TRUE(m);
    const std::int64_t loaderObject = m->ownedMonitor(0);
    const pldr::Class* pointRecord = classNamed(*d, "Lapp/Point;");
    ASSERT_NE(pointRecord, nullptr);
    auto loaderRecord = d->loader(static_cast<std::uint64_t>(pointRecord->loader));
    ASSERT_TRUE(loaderRecord) << loaderRecord.error().message();
    EXPECT_EQ(loaderRecord->objectOffset, loaderObject);
    ASSERT_EQ(loaderRecord->classCount, 1u);
    EXPECT_EQ(loaderRecord->classOffset(0), static_cast<std::int64_t>(pointRecord->offset));
    EXPECT_EQ(referencesTo(&loader), 1);
    EXPECT_EQ(jvm.calls(fn::DeleteGlobalRef, &loader), jvm.calls(fn::NewGlobalRef, &loader));
}

// The first class object the dump reaches is a mirror of one of
// java.lang.Class's interfaces: writing java.lang.Class tags that mirror with
// its class record while the mirror is being added as an object.
TEST_P(ConversionTest, InterfaceMirrorOfJavaLangClassReachedFirstHasOneClassRecord) {
    Class& serializable = jvm.defineInterface("Ljava/io/Serializable;");
    jvm.classClass().implement(serializable);
    main->owned = {&serializable, &jvm.classClass()};
    load();
    useHashMode(GetParam());
    dump();

    auto d = readDump();
    ASSERT_TRUE(d);
    expectVerified(*d);
    EXPECT_EQ(classCount(*d, "Ljava/io/Serializable;"), 1);
    EXPECT_EQ(classCount(*d, "Ljava/lang/Class;"), 1);
    auto m = threadNamed(*d, "main");
    ASSERT_TRUE(m);
    for (std::uint32_t i = 0; i < 2; ++i) {
        auto object = d->object(static_cast<std::uint64_t>(m->ownedMonitor(i)));
        ASSERT_TRUE(object) << object.error().message();
        EXPECT_EQ((*object->klass())->signature, "Ljava/lang/Class;");
    }
    // One reference each: the object record went into the class record.
    EXPECT_EQ(referencesTo(&serializable), 1);
    EXPECT_EQ(referencesTo(&jvm.classClass()), 1);
}

// More objects than the identity table's first size holds, some with
// shared hashes: the table grows while the dump runs, and every object still
// has one record, with its own values, that every reference resolves to.
TEST_P(ConversionTest, TableGrowthKeepsEveryObjectsOneRecord) {
    constexpr int count = 60000;
    Class& node = jvm.defineClass("Lapp/Node;");
    Field& id = node.field("id", "I");
    Field& next = node.field("next", "Lapp/Node;");
    std::vector<Object*> nodes;
    std::vector<Value> elements;
    for (int i = 0; i < count; ++i) {
        nodes.push_back(&jvm.newObject(node));
        nodes.back()->set(id, Value::ofInt(i));
        elements.push_back(Value::of(nodes.back()));
    }
    // Each node refers to one far from it, so references cross the table.
    for (int i = 0; i < count; ++i) nodes[i]->set(next, Value::of(nodes[(i * 7919 + 13) % count]));
    Method& hold = late->method("hold", "()V").local(0, 10, "all", "[Lapp/Node;", 0);
    main->frame(hold, 1).local(0, Value::of(&jvm.newArray("[Lapp/Node;", elements)));
    if (GetParam() == HashMode::Colliding) {
        // Three nodes to a hash, told apart by IsSameObject.
        std::map<const Object*, int> index;
        for (int i = 0; i < count; ++i) index[nodes[i]] = i;
        jvm.identityHash = [index](const Object* o) {
            auto it = index.find(o);
            return it == index.end() ? static_cast<jint>(-7) : static_cast<jint>(it->second / 3);
        };
    }
    load();
    dump();

    auto d = readDump();
    ASSERT_TRUE(d);
    expectVerified(*d);
    auto m = threadNamed(*d, "main");
    ASSERT_TRUE(m);
    auto frames = m->frames();
    ASSERT_TRUE(frames);
    auto locals = (*frames)[0].locals();
    ASSERT_TRUE(locals);
    ASSERT_EQ(locals->size(), 1u);
    auto array = d->array((*locals)[0].value.offset);
    ASSERT_TRUE(array) << array.error().message();
    ASSERT_EQ(array->length, static_cast<std::uint32_t>(count));
    std::set<std::int64_t> distinct;
    int wrong = 0;
    for (int i = 0; i < count && wrong < 5; ++i) {
        const std::int64_t at = array->elementOffset(static_cast<std::uint32_t>(i));
        distinct.insert(at);
        const std::int64_t expectedNext =
            array->elementOffset(static_cast<std::uint32_t>((i * 7919 + 13) % count));
        auto object = d->object(static_cast<std::uint64_t>(at));
        bool right = false;
        if (object) {
            auto idValue = object->field("id");
            auto nextValue = object->field("next");
            right = idValue && nextValue && idValue->asInt() == i &&
                    static_cast<std::int64_t>(nextValue->offset) == expectedNext;
        }
        if (!right) {
            ADD_FAILURE() << "node " << i << " at " << at;
            ++wrong;
        }
    }
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(count));
}

// The objects of plain records are held in Java arrays of the dump's own,
// made before anything is suspended, as many as the heap in use suggests and
// can spare; the records beyond them by a global reference each. How they
// are held changes no byte of the file, and no array is made while the
// application stands still.
TEST_F(AgentTest, HowObjectsAreHeldChangesNoByteOfTheFile) {
    constexpr int count = 40000;  // records of three chunks
    constexpr jlong GB = jlong(1) << 30;
    struct Case {
        const char* name;
        jlong heapUsed;
        jlong heapRoom;
        bool arrayRefused;  // NewObjectArray fails
        int expectedArrays;
    };
    // A first dump expects an object per 32 bytes in use: 2 MB, 4 arrays.
    const Case cases[] = {{"room to spare", jlong(2) << 20, GB, false, 4},
                          {"fewer arrays than records", 0, GB, false, 1},
                          {"no room", jlong(2) << 20, jlong(1) << 20, false, 0},
                          {"array refused", jlong(2) << 20, GB, true, 0}};
    std::vector<std::uint8_t> first;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Jvm world;
        Thread& holder = world.newThread("main");
        world.setCurrentThread(&holder);
        Class& node = world.defineClass("Lapp/Node;");
        Field& id = node.field("id", "I");
        Field& next = node.field("next", "Lapp/Node;");
        std::vector<Object*> nodes;
        std::vector<Value> elements;
        for (int i = 0; i < count; ++i) {
            nodes.push_back(&world.newObject(node));
            nodes.back()->set(id, Value::ofInt(i));
            elements.push_back(Value::of(nodes.back()));
        }
        for (int i = 0; i < count; ++i) {
            nodes[i]->set(next, Value::of(nodes[(i * 7919 + 13) % count]));
        }
        Method& hold = node.method("hold", "()V").local(0, 10, "all", "[Lapp/Node;", 0);
        Thread& worker = world.newThread("worker");
        worker.frame(hold, 1).local(0, Value::of(&world.newArray("[Lapp/Node;", elements)));
        // A JVM has Object[] before any dump; the model makes it on first use.
        world.arrayClass("[Ljava/lang/Object;");
        world.heapMax = GB + c.heapUsed;
        world.heapRoom = c.heapRoom;
        if (c.arrayRefused) world.fail(fn::NewObjectArray, 1);
        Console console = loadAndDump(world);
        EXPECT_EQ(lastLine(console.out), "Finished creating dump file \n") << console.out;

        const int arrays = static_cast<int>(world.agentArrays().size());
        EXPECT_EQ(arrays, c.expectedArrays);
        // Without arrays, a global reference per object record.
        if (arrays == 0) {
            EXPECT_GT(world.globalReferencesMade(), count);
        } else if (arrays >= 3) {
            EXPECT_LT(world.globalReferencesMade(), 100);
        }
        if (arrays > 0) {
            EXPECT_LT(world.firstCall(fn::NewObjectArray), world.firstCall(fn::SuspendThread));
            const auto& log = world.callLog();
            const long lastArray =
                std::find(log.rbegin(), log.rend(), fn::NewObjectArray).base() - log.begin() - 1;
            EXPECT_LT(lastArray, world.firstCall(fn::SuspendThread));
        }

        std::ifstream in(dumpName(0), std::ios::binary);
        std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                        std::istreambuf_iterator<char>()};
        ASSERT_GT(bytes.size(), 32u);
        std::fill(bytes.begin() + 24, bytes.begin() + 32, 0);  // the creation time
        if (first.empty()) {
            first = bytes;

            auto d = readDump();
            ASSERT_TRUE(d);
            expectVerified(*d);
        } else {
            EXPECT_TRUE(bytes == first) << "the file differs";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Hashes, ConversionTest,
                         testing::Values(HashMode::Distinct, HashMode::Colliding), hashModeName);

}  // namespace
}  // namespace fake
