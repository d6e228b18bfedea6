// Object records and the value encoder: every primitive type from each of
// the four sources, references that get no record, arrays the JVM will not
// hand out, the depth rules, and the failure rows with their messages.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <regex>

#include "AgentTest.h"

namespace fake {
namespace {

// Builds small heaps in a fake JVM, lets the agent dump them, then reads the file back and
// compares the records with what was put in. Control runs the same way in the tests: threads,
// classes and objects first, then failures set with fail, then load and dump, and last the
// lookups. These follow file offsets, from a thread to its frames and locals or owned monitors,
// and from there to object and array records. A missing target shows in two ways that the tests
// keep apart: an entry of 0 (NoRecord in a field) and the offset of a null record.
template <typename T>
std::uint64_t bits(T value) {
    // Must start at zero, because memcpy fills just sizeof value bytes: a float leaves four of the
    // eight untouched. On a little-endian host bits(-0.0f) gives 0x80000000.
    std::uint64_t b = 0;
    std::memcpy(&b, &value, sizeof value);
    return b;
}

// One value of each primitive type, at the edge of its range.
struct Primitive {
    const char* signature;
    Value value;
    std::uint8_t tag;
    // The raw pattern, zero-extended and not sign-extended: byte -128 is 0x80 and short -32768 is
    // 0x8000, with no ones above the type's width.
    std::uint64_t bits;
};

// Builds the same list at each call, so the constructor of Holders and the checks after the dump
// can walk it separately and still agree on values and names.
std::vector<Primitive> primitives() {
    // Checked by its bits, since NaN is unequal to itself. The -0.0f entry needs the same, as it
    // compares equal to 0.0f and a lost sign would go unseen.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return {
        {"Z", Value::ofBoolean(true), pldr::TAG_BOOLEAN, 1},
        {"B", Value::ofByte(-128), pldr::TAG_BYTE, 0x80},
        {"C", Value::ofChar(0xFFFF), pldr::TAG_CHAR, 0xFFFF},
        {"S", Value::ofShort(-32768), pldr::TAG_SHORT, 0x8000},
        {"I", Value::ofInt(std::numeric_limits<std::int32_t>::min()), pldr::TAG_INT, 0x80000000u},
        {"J", Value::ofLong(std::numeric_limits<std::int64_t>::max()), pldr::TAG_LONG,
         0x7FFFFFFFFFFFFFFFu},
        {"F", Value::ofFloat(-0.0f), pldr::TAG_FLOAT, bits(-0.0f)},
        {"D", Value::ofDouble(nan), pldr::TAG_DOUBLE, bits(nan)},
    };
}

// A holder class with one instance field, one static field and one local of
// every primitive type, and one primitive array of each.
struct Holders {
    // The frame with the locals belongs to worker while main is the current thread, so the values
    // are read from a thread other than the current one.
    explicit Holders(Jvm& jvm) {
        main = &jvm.newThread("main");
        jvm.setCurrentThread(main);
        worker = &jvm.newThread("worker");
        holder = &jvm.defineClass("Lapp/Holder;");
        hold = &holder->method("hold", "()V");
        instance = &jvm.newObject(*holder);
        // Slot 0, live from 0 for a length of 100. The frame stands at location 10, inside that
        // range, so this local and those added below are live.
        hold->local(0, 100, "this", "Lapp/Holder;", 0);
        Frame& frame = worker->frame(*hold, 10);
        frame.local(0, Value::of(instance));
        // One slot per type, 1 to 8, even for J and D, which take two in a real JVM. The
        // variable's entry in the method and the value in the frame must use the same number.
        jint slot = 1;
        for (const Primitive& p : primitives()) {
            std::string name = std::string("v") + p.signature;
            Field& f = holder->field(name, p.signature);
            instance->set(f, p.value);
            holder->staticField("s" + name, p.signature, p.value);
            hold->local(0, 100, name, p.signature, slot);
            frame.local(slot, p.value);
            ++slot;
            std::string arraySignature = std::string("[") + p.signature;
            Field& a = holder->field("a" + name, arraySignature);
            // The second element is a default Value, expected back as 0. With two elements a wrong
            // element width shows, because the second would be read from the wrong place.
            instance->set(a, Value::of(&jvm.newArray(arraySignature, {p.value, Value{}})));
        }
    }
    Thread* main;
    Thread* worker;
    Class* holder;
    Method* hold;
    // Like the other pointers here, it refers to something the Jvm made, so a Holders must not be
    // used after its Jvm is gone.
    Object* instance;
};

class ObjectWriterTest : public AgentTest {
  protected:
    // Returns what the dump printed and drops the console of the load, so message checks on the
    // result do not see the agent's opening lines.
    Console run(const char* options = nullptr) {
        load(options);
        return dump();
    }
    // The live locals of the worker's top frame.
    std::vector<pldr::Local> workerLocals(const pldr::Dump& d) {
        // A step that fails gives an empty list and no test failure of its own. A caller that
        // needs a certain local has to check that it was there, as the found flag below does.
        auto w = threadNamed(d, "worker");
        if (!w) return {};
        auto frames = w->frames();
        if (!frames || frames->empty()) return {};
        auto locals = (*frames)[0].locals();
        if (!locals) return {};
        return *locals;
    }
    // Goes through the local named this, so the holder is reached by the same offset a reader of
    // the dump would follow. A missing local or an unreadable record is reported here, and the
    // empty result lets the caller stop.
    std::optional<pldr::Object> holderObject(const pldr::Dump& d) {
        for (const pldr::Local& l : workerLocals(d)) {
            if (l.name == "this") {
                auto o = d.object(*l.value.objectOffset());
                if (o) return *o;
            }
        }
        ADD_FAILURE() << "no holder object";
        return std::nullopt;
    }
};

TEST_F(ObjectWriterTest, EveryPrimitiveTypeFromEverySourceIsWrittenAsItWas) {
    Holders h(jvm);
    Console c = run();
    EXPECT_EQ(messagesIn(c.out), "");
    auto d = readDump();
    ASSERT_TRUE(d);
    expectVerified(*d);
    auto object = holderObject(*d);
    ASSERT_TRUE(object);
    const pldr::Class* holder = classNamed(*d, "Lapp/Holder;");
    ASSERT_NE(holder, nullptr);
    std::vector<pldr::Local> locals = workerLocals(*d);
    for (const Primitive& p : primitives()) {
        SCOPED_TRACE(p.signature);
        std::string name = std::string("v") + p.signature;
        auto field = object->field(name);
        ASSERT_TRUE(field) << field.error().message();
        EXPECT_EQ(field->tag, p.tag);
        EXPECT_EQ(field->bits, p.bits);

        const pldr::FieldInfo* s = holder->staticField("s" + name);
        ASSERT_NE(s, nullptr);
        // staticFields and staticValues run in parallel: the position of the field's description,
        // taken by pointer difference, is also the position of the file offset of its value.
        std::size_t index = static_cast<std::size_t>(s - holder->staticFields.data());
        auto value = d->value(holder->staticValues[index]);
        ASSERT_TRUE(value);
        EXPECT_EQ(value->tag, p.tag);
        EXPECT_EQ(value->bits, p.bits);

        bool found = false;
        for (const pldr::Local& l : locals) {
            if (l.name != name) continue;
            found = true;
            EXPECT_EQ(l.value.tag, p.tag);
            EXPECT_EQ(l.value.bits, p.bits);
        }
        EXPECT_TRUE(found);

        auto array = object->field("a" + name);
        ASSERT_TRUE(array);
        auto a = d->array(*array->arrayOffset());
        ASSERT_TRUE(a) << a.error().message();
        // An array of a primitive type carries the tag of its element type plus 10.
        EXPECT_EQ(a->tag, p.tag + 10);
        ASSERT_EQ(a->length, 2u);
        EXPECT_EQ(a->element(0)->bits, p.bits);
        EXPECT_EQ(a->element(1)->bits, 0u);
    }
}

TEST_F(ObjectWriterTest, PrimitiveLocalsThatCannotBeReadAreZero) {
    Holders h(jvm);
    // These four cover all eight types, because JVMTI has no getters for boolean, byte, char and
    // short locals: they are read as int. GetLocalObject keeps working, which is why the local
    // this is skipped in the checks.
    for (const char* f :
         {fn::GetLocalInt, fn::GetLocalLong, fn::GetLocalFloat, fn::GetLocalDouble}) {
        jvm.fail(f, JVMTI_ERROR_INVALID_SLOT, h.worker);
    }
    Console c = run();
    EXPECT_EQ(messagesIn(c.out), "");
    auto d = readDump();
    ASSERT_TRUE(d);
    for (const pldr::Local& l : workerLocals(*d)) {
        if (l.name == "this") continue;
        SCOPED_TRACE(std::string(l.name));
        EXPECT_TRUE(l.value.isPrimitive());
        EXPECT_EQ(l.value.bits, 0u);
    }
}

TEST_F(AgentTest, ReferenceLocalThatCannotBeReadIsNullWithItsMessage) {
    struct Case {
        const char* signature;
        std::string message;
    };
    // The 35 is the value of JVMTI_ERROR_INVALID_SLOT. A failed read is reported for a plain
    // object signature but not for the two array signatures, though all three end as null.
    for (const Case& k : {Case{"Lapp/Holder;", "Error getting local object 35\n"}, Case{"[I", ""},
                          Case{"[Ljava/lang/Object;", ""}}) {
        SCOPED_TRACE(k.signature);
        // A new Jvm for each case, so that classes, threads and the failure set below do not carry
        // over into the next one.
        Jvm model;
        Thread& main = model.newThread("main");
        model.setCurrentThread(&main);
        Class& holder = model.defineClass("Lapp/Holder;");
        Method& m = holder.method("m", "()V");
        m.local(0, 5, "x", k.signature, 0);
        main.frame(m, 1).local(0, Value::of(&model.newObject(holder)));
        model.fail(fn::GetLocalObject, JVMTI_ERROR_INVALID_SLOT);
        Console c = loadAndDump(model);
        EXPECT_EQ(messagesIn(c.out), k.message);
        auto d = readDump();
        ASSERT_TRUE(d);
        auto frames = (*d->threads())[0].frames();
        auto locals = (*frames)[0].locals();
        ASSERT_EQ(locals->size(), 1u);
        EXPECT_EQ((*locals)[0].value.kind, pldr::ValueKind::Null);
    }
}

// An element that gets no object record: its class cannot be written, or it
// lies beyond the reference depth.
TEST_F(AgentTest, ArrayElementWithoutRecordIsZeroWithItsMessage) {
    struct Case {
        const char* name;
        const char* options;
        bool unlinkedClass;
    };
    // The options are frame depth and reference depth, so "0,2" sets a reference depth of 2. The
    // array itself is still written from the local, but its elements are out of reach.
    for (const Case& k :
         {Case{"class not linked", nullptr, true}, Case{"beyond depth", "0,2", false}}) {
        SCOPED_TRACE(k.name);
        Jvm model;
        Thread& main = model.newThread("main");
        model.setCurrentThread(&main);
        Class& item = model.defineClass("Lapp/Item;");
        // A status of 0 has none of the JVMTI class status bits, prepared included.
        if (k.unlinkedClass) item.status = 0;
        Class& holder = model.defineClass("Lapp/Holder;");
        Method& m = holder.method("m", "()V");
        m.local(0, 5, "items", "[Lapp/Item;", 0);
        Object& items = model.newArray(
            "[Lapp/Item;",
            {Value::of(&model.newObject(item)), Value::null(), Value::of(&model.newObject(item))});
        main.frame(m, 1).local(0, Value::of(&items));
        Console c = loadAndDump(model, k.options);
        // Two messages for three elements: the null in the middle is no lost reference and is
        // passed over in silence.
        EXPECT_EQ(messagesIn(c.out), "Found left over ref\nFound left over ref\n");
        auto d = readDump();
        ASSERT_TRUE(d);
        auto frames = (*d->threads())[0].frames();
        auto locals = (*frames)[0].locals();
        auto array = d->array(*(*locals)[0].value.arrayOffset());
        ASSERT_TRUE(array) << array.error().message();
        ASSERT_EQ(array->length, 3u);
        // The null element and the two lost ones look alike in the file; the messages are what
        // tells them apart.
        for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(array->elementOffset(i), 0);
    }
}

TEST_F(ObjectWriterTest, ObjectWithoutClassOrWithAClassWithoutRecordIsZero) {
    Thread& main = dumpingThread();
    Class& box = jvm.defineClass("Lapp/Box;");
    Field& a = box.field("a", "Ljava/lang/Object;");
    Field& b = box.field("b", "Ljava/lang/Object;");
    Class& hidden = jvm.defineClass("Lapp/Hidden;");
    hidden.status = 0;
    Object& classless = jvm.newObject(jvm.objectClass());
    Object& root = jvm.newObject(box);
    root.set(a, Value::of(&classless)).set(b, Value::of(&jvm.newObject(hidden)));
    // An owned monitor is a root of the walk, so root gets its record without a frame or a local.
    main.owned = {&root};
    jvm.fail(fn::GetObjectClass, JVMTI_ERROR_INTERNAL, &classless);
    Console c = run();
    // Unlike array elements without a record, such fields bring no message.
    EXPECT_EQ(messagesIn(c.out), "");
    auto d = readDump();
    ASSERT_TRUE(d);
    expectVerified(*d);
    auto o = d->object(static_cast<std::uint64_t>(threadNamed(*d, "main")->ownedMonitor(0)));
    ASSERT_TRUE(o);
    // NoRecord, not Null: the field did hold a reference, but its target was not written.
    EXPECT_EQ(o->field("a")->kind, pldr::ValueKind::NoRecord);
    EXPECT_EQ(o->field("b")->kind, pldr::ValueKind::NoRecord);
}

TEST_F(ObjectWriterTest, IdentityHashThatCannotBeReadGivesNoRecordAndItsMessage) {
    Thread& main = dumpingThread();
    Class& box = jvm.defineClass("Lapp/Box;");
    Field& a = box.field("a", "Ljava/lang/Object;");
    Object& unknown = jvm.newObject(jvm.objectClass());
    Object& root = jvm.newObject(box);
    root.set(a, Value::of(&unknown));
    main.owned = {&root};
    // Tied to this one object, so root still gets its hash and its record. The 110 in the expected
    // message is the value of JVMTI_ERROR_OUT_OF_MEMORY.
    jvm.fail(fn::GetObjectHashCode, JVMTI_ERROR_OUT_OF_MEMORY, &unknown);
    Console c = run();
    EXPECT_EQ(messagesIn(c.out), "JVMTI Error 110 \n");
    auto d = readDump();
    ASSERT_TRUE(d);
    expectVerified(*d);
    auto o = d->object(static_cast<std::uint64_t>(threadNamed(*d, "main")->ownedMonitor(0)));
    ASSERT_TRUE(o);
    EXPECT_EQ(o->field("a")->kind, pldr::ValueKind::NoRecord);
}

TEST_F(ObjectWriterTest, ArrayThatHoldsItselfEndsWithEntryZero) {
    Thread& main = dumpingThread();
    Class& holder = jvm.defineClass("Lapp/Holder;");
    Method& m = holder.method("m", "()V");
    m.local(0, 5, "nest", "[[Ljava/lang/Object;", 0);
    // Made empty and filled two lines below, since an array must exist before it can be its own
    // element.
    Object& nest = jvm.newArray("[[Ljava/lang/Object;", {});
    Object& inner = jvm.newArray("[Ljava/lang/Object;", {Value::null()});
    nest.elements = {Value::of(&nest), Value::of(&inner)};
    main.frame(m, 1).local(0, Value::of(&nest));
    Console c = run();
    EXPECT_EQ(lastLine(c.out), "Finished creating dump file \n");
    auto d = readDump();
    ASSERT_TRUE(d);
    expectVerified(*d);
    auto locals = (*threadNamed(*d, "main")->frames())[0].locals();
    auto array = d->array(*(*locals)[0].value.arrayOffset());
    ASSERT_TRUE(array);
    ASSERT_EQ(array->length, 2u);
    EXPECT_EQ(array->elementOffset(0), 0);
    // The cut concerns just the entry that leads back: the element after it still gets a full
    // record.
    auto second = d->array(static_cast<std::uint64_t>(array->elementOffset(1)));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->length, 1u);
}

// A chain of Object[][] each holding the next (an Object[][] is an
// Object[]), whose last array holds the first and a middle one again: written
// level after level without recursion, the arrays on the path told apart by
// identity hash (or, where hashes collide or cannot be read, by comparing
// them), deep levels held by global references, all given back.
TEST_F(ObjectWriterTest, ADeepChainOfNestedArraysHoldsFewLocalReferences) {
    constexpr int LEVELS = 3000;
    for (const char* mode : {"distinct hashes", "colliding hashes"}) {
        SCOPED_TRACE(mode);
        Jvm world;
        Thread& main = world.newThread("main");
        world.setCurrentThread(&main);
        Class& holder = world.defineClass("Lapp/Holder;");
        Method& m = holder.method("m", "()V");
        m.local(0, 5, "chain", "[[Ljava/lang/Object;", 0);
        std::vector<Object*> levels;
        for (int k = 0; k < LEVELS; ++k)
            levels.push_back(&world.newArray("[[Ljava/lang/Object;", {}));
        // Stops before the last array, which gets its two entries below: levels[0] and
        // levels[1500].
        for (int k = 0; k + 1 < LEVELS; ++k) levels[k]->elements = {Value::of(levels[k + 1])};
        levels.back()->elements = {Value::of(levels[0]), Value::of(levels[LEVELS / 2])};
        main.frame(m, 1).local(0, Value::of(levels[0]));
        const bool colliding = std::string(mode) == "colliding hashes";
        // Fails in both modes, so even with distinct hashes one array on the path, levels[1000],
        // has to be told apart by comparing references.
        world.fail(fn::GetObjectHashCode, JVMTI_ERROR_INTERNAL, levels[LEVELS / 3]);
        int mostLocals = 0;
        // Samples the live local references at each element fetched, so the peak during the walk
        // is caught and not just what is left at its end.
        world.onCall(fn::GetObjectArrayElement, [&](int, const void*) {
            mostLocals = std::max(mostLocals, world.liveLocalReferences());
        });
        Console c = loadAndDump(world, nullptr, [&] {
            // One hash for all objects makes it useless for telling arrays apart, which leaves the
            // comparison to find the repeated ones.
            if (colliding) world.identityHash = [](const Object*) { return 7; };
        });
        EXPECT_EQ(lastLine(c.out), "Finished creating dump file \n") << c.out;
        // One local reference kept per level would come to about 3000, far above this bound, which
        // does not grow with LEVELS.
        EXPECT_LT(mostLocals, 200) << "the chain piles up local references";
        EXPECT_GT(world.globalReferencesMade(), LEVELS - 100);
        auto d = readDump();
        ASSERT_TRUE(d);
        expectVerified(*d);
        auto locals = (*threadNamed(*d, "main")->frames())[0].locals();
        ASSERT_TRUE(locals);
        auto array = d->array(*(*locals)[0].value.arrayOffset());
        int depth = 1;
        // Arrays of length 1 are links of the chain; the last has length 2 and ends the loop.
        // Counting from 1 for the first array, 2999 steps give 3000. An array that cannot be read
        // ends the loop too, and the assertion after it reports that.
        while (array && array->length == 1) {
            array = d->array(static_cast<std::uint64_t>(array->elementOffset(0)));
            ++depth;
        }
        ASSERT_TRUE(array) << array.error().message();
        EXPECT_EQ(depth, LEVELS);
        ASSERT_EQ(array->length, 2u);
        EXPECT_EQ(array->elementOffset(0), 0) << "the first array again";
        EXPECT_EQ(array->elementOffset(1), 0) << "a middle array again";
    }
}

TEST_F(ObjectWriterTest, SignatureOfNoKnownTypeIsANullRecord) {
    Thread& main = dumpingThread();
    Class& odd = jvm.defineClass("Lapp/Odd;");
    // No JVM type starts with X. The second field has the same unknown type as the element of an
    // array, so both ways of reading a signature are covered.
    odd.staticField("x", "Xodd", Value::ofInt(1));
    odd.staticField("y", "[Xodd", Value::null());
    Method& m = odd.method("m", "()V");
    main.frame(m, -1);
    Console c = run();
    EXPECT_EQ(lastLine(c.out), "Finished creating dump file \n");
    auto d = readDump();
    ASSERT_TRUE(d);
    const pldr::Class* k = classNamed(*d, "Lapp/Odd;");
    ASSERT_NE(k, nullptr);
    ASSERT_EQ(k->staticValues.size(), 2u);
    for (std::int64_t v : k->staticValues) {
        EXPECT_EQ(*d->tagAt(static_cast<std::uint64_t>(v)), pldr::TAG_NULL);
    }
    // The field does hold an int, yet no getter may be tried: the signature alone decides how a
    // value is read, and this one names no type.
    EXPECT_EQ(jvm.calls(fn::GetStaticIntField), 0);
}

TEST_F(ObjectWriterTest, ArrayTheJvmWillNotHandOutIsANullRecord) {
    Thread& main = dumpingThread();
    Class& holder = jvm.defineClass("Lapp/Holder;");
    Object& ints = jvm.newArray("[I", {Value::ofInt(1)});
    Class& unlinked = jvm.defineClass("Lapp/Unlinked;");
    Class& unlinkedArray = jvm.arrayClass("[Lapp/Unlinked;");
    // Just the array class loses its status; its element class is left as defined. The field below
    // is declared as Object[], so the state of the array's own class is what counts.
    unlinkedArray.status = 0;
    (void)unlinked;
    Object& objects = jvm.newArray("[Lapp/Unlinked;", {Value::null()});
    holder.staticField("ints", "[I", Value::of(&ints));
    holder.staticField("objects", "[Ljava/lang/Object;", Value::of(&objects));
    main.frame(holder.method("m", "()V"), -1);
    // GetIntArrayElements is a JNI function that returns a pointer and no error code, so the agent
    // has to notice the failure by the missing elements.
    jvm.fail(fn::GetIntArrayElements, JVMTI_ERROR_OUT_OF_MEMORY, &ints);
    Console c = run();
    EXPECT_EQ(messagesIn(c.out), "");
    auto d = readDump();
    ASSERT_TRUE(d);
    const pldr::Class* k = classNamed(*d, "Lapp/Holder;");
    ASSERT_NE(k, nullptr);
    for (std::int64_t v : k->staticValues) {
        EXPECT_EQ(*d->tagAt(static_cast<std::uint64_t>(v)), pldr::TAG_NULL);
    }
}

// With a reference depth R of 4, a monitor (depth 0) holds z at depth 2,
// whose field would reach w at depth 4: cut. A static field then reaches z
// at depth 1, and z's values are written again from there: w (depth 3) is in.
TEST_F(ObjectWriterTest, ObjectReachedAgainShallowerGetsItsDeeperValues) {
    Thread& main = dumpingThread();
    Class& node = jvm.defineClass("Lapp/Node;");
    Field& next = node.field("next", "Lapp/Node;");
    Object& m = jvm.newObject(node);
    Object& z = jvm.newObject(node);
    Object& w = jvm.newObject(node);
    m.set(next, Value::of(&z));
    z.set(next, Value::of(&w));
    main.owned = {&m};
    Class& holder = jvm.defineClass("Lapp/Holder;");
    holder.staticField("z", "Lapp/Node;", Value::of(&z));
    main.frame(holder.method("m", "()V"), -1);
    // An object at depth d has its field values at d + 1, and these reach objects at d + 2. From
    // the monitor that makes m 0, z 2 and w 4; from the static field z is 1 and w is 3, below the
    // limit of 4.
    run("0,4");
    auto d = readDump();
    ASSERT_TRUE(d);
    expectVerified(*d);
    auto mRecord = d->object(static_cast<std::uint64_t>(threadNamed(*d, "main")->ownedMonitor(0)));
    ASSERT_TRUE(mRecord);
    // Goes to z through m and not through the static field: the offset written on the first,
    // deeper visit must lead to the values written later.
    auto zOffset = mRecord->field("next")->objectOffset();
    ASSERT_TRUE(zOffset);
    auto zRecord = d->object(*zOffset);
    ASSERT_TRUE(zRecord);
    auto wValue = zRecord->field("next");
    ASSERT_TRUE(wValue);
    EXPECT_EQ(wValue->kind, pldr::ValueKind::Object);
    // w's own reference field (a value at depth 4) is a null record.
    auto wRecord = d->object(*wValue->objectOffset());
    ASSERT_TRUE(wRecord);
    EXPECT_EQ(wRecord->field("next")->kind, pldr::ValueKind::Null);
}

TEST_F(ObjectWriterTest, DepthLimitCutsObjectsAtTheLimit) {
    // R = 3. A local (value depth 0) reaches a at depth 1: a's reference
    // field would reach depth 3, so it holds 0. A monitor (depth 0) reaches
    // x at depth 2: x's reference field, a value at depth 3, is a null record.
    Thread& main = dumpingThread();
    Class& node = jvm.defineClass("Lapp/Node;");
    Field& next = node.field("next", "Lapp/Node;");
    Field& n = node.field("n", "I");
    Object& a = jvm.newObject(node);
    Object& b = jvm.newObject(node);
    Object& m = jvm.newObject(node);
    Object& x = jvm.newObject(node);
    a.set(next, Value::of(&b)).set(n, Value::ofInt(1));
    m.set(next, Value::of(&x));
    // Both a and x refer to b, but on neither path does it come below the limit, so the two ways
    // of cutting can be compared on one target.
    x.set(next, Value::of(&b)).set(n, Value::ofInt(2));
    main.owned = {&m};
    // Hides the fixture's run(), which is why load and dump are called one by one below.
    Method& run = node.method("run", "()V");
    run.local(0, 5, "a", "Lapp/Node;", 0);
    main.frame(run, 1).local(0, Value::of(&a));
    load("0,3");
    dump();
    auto d = readDump();
    ASSERT_TRUE(d);
    expectVerified(*d);
    auto t = threadNamed(*d, "main");
    auto locals = (*t->frames())[0].locals();
    auto aRecord = d->object(*(*locals)[0].value.objectOffset());
    ASSERT_TRUE(aRecord);
    // The field's value, at depth 2, is still within the limit and is written as a reference whose
    // target is missing. In x the value itself is at depth 3, so a null record stands in its
    // place.
    EXPECT_EQ(aRecord->field("next")->kind, pldr::ValueKind::NoRecord);
    EXPECT_EQ(aRecord->field("n")->asInt(), 1);
    auto mRecord = d->object(static_cast<std::uint64_t>(t->ownedMonitor(0)));
    auto xRecord = d->object(*mRecord->field("next")->objectOffset());
    ASSERT_TRUE(xRecord);
    EXPECT_EQ(xRecord->field("next")->kind, pldr::ValueKind::Null);
    EXPECT_EQ(xRecord->field("n")->asInt(), 2);  // primitives at any depth
}

}  // namespace
}  // namespace fake
