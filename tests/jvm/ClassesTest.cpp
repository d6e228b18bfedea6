// Class records, method lists, static values and class loader records on a
// real JVM: the ClassShapes fixture's classes read back through the reader.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "DumpedRun.h"

namespace peldortest {
namespace {

using pldr::Value;
using pldr::ValueKind;

// Builds the JVM descriptor of a class nested in ClassShapes: shape("Level1") is
// "Lpeldor/fixtures/ClassShapes$Level1;". A "[" put in front gives the descriptor of its array
// class.
std::string shape(const char* nested) {
    return std::string("Lpeldor/fixtures/ClassShapes$") + nested + ";";
}

// The suite names itself as the template argument of DumpedSuite, which is how its own makeRun is
// found. The tests read the dump through dump(), and the helpers below turn names and offsets in
// it into records.
class ClassShapesDump : public DumpedSuite<ClassShapesDump> {
  public:
    static DumpedRun* makeRun() {
        JvmConfig config;
        config.mainClass = "peldor.fixtures.ClassShapes";
        return new DumpedRun(config);
    }

  protected:
    // A local of ClassShapes.main.
    static std::optional<pldr::Local> mainLocal(const char* name) {
        // Two steps can come up empty, the thread and then its frame, and both give nullopt, so a
        // test has to assert the result before it reads the value.
        auto main = threadNamed(dump(), "main");
        if (!main) return std::nullopt;
        auto frame = frameOf(*main, "main");
        if (!frame) return std::nullopt;
        return localNamed(*frame, name);
    }
    static const pldr::Class* loaderRecordClass(const pldr::ClassLoader& loader) {
        // Offset 0 means the loader has no object, as for the bootstrap loader. It is answered
        // with null here and not looked up as a place in the dump.
        if (loader.objectOffset == 0) return nullptr;
        auto o = objectAt(dump(), loader.objectOffset);
        return o ? classOf(*o) : nullptr;
    }
    // Keeps the zero slots, in record order, so the result has classCount entries. One test counts
    // the zeros, so they must not be filtered out here.
    static std::vector<int64_t> classSlots(const pldr::ClassLoader& loader) {
        std::vector<int64_t> slots;
        for (uint32_t i = 0; i < loader.classCount; ++i) slots.push_back(loader.classOffset(i));
        return slots;
    }
    // Goes from a class to its loader record through the offset in the class record.
    static std::optional<pldr::ClassLoader> loaderOf(const pldr::Class& c) {
        auto l = dump().loader(static_cast<uint64_t>(c.loader));
        if (!l) {
            // The ASSERT macros return void and can't be used in a function with a result. The
            // reader's message is recorded as a failure here, and the caller's ASSERT_TRUE on the
            // nullopt then ends the test.
            ADD_FAILURE() << c.signature << ": no loader record at " << c.loader << ": "
                          << l.error().message();
            return std::nullopt;
        }
        return *l;
    }
};

// Starts the chain at java.lang.Object and adds one level at a time, so each class is compared
// with the one found just before it: Level1 with Object, Level2 with Level1, up to Level5.
TEST_F(ClassShapesDump, AClassFiveLevelsDeepHasItsAncestorsWrittenRootFirst) {
    const pldr::Class* object = classNamed(dump(), "Ljava/lang/Object;");
    ASSERT_NE(object, nullptr);
    // Object is the root: a superclass offset of 0 stands for none.
    EXPECT_EQ(object->superclass, 0);
    std::vector<const pldr::Class*> chain{object};
    for (const char* level : {"Level1", "Level2", "Level3", "Level4", "Level5"}) {
        const pldr::Class* c = classNamed(dump(), shape(level));
        ASSERT_NE(c, nullptr);
        SCOPED_TRACE(level);
        EXPECT_EQ(c->superclass, static_cast<int64_t>(chain.back()->offset));
        // Offsets grow in the order of writing, so a smaller offset shows that the superclass
        // record was already there when the subclass named it.
        EXPECT_LT(chain.back()->offset, c->offset) << "the superclass comes first";
        chain.push_back(c);
    }
    // Ties the chain to a live instance: the object in main's local must name the last class of
    // the chain, Level5, as its own class.
    auto deep = mainLocal("deep");
    ASSERT_TRUE(deep);
    auto o = objectAt(dump(), static_cast<int64_t>(deep->value.offset));
    ASSERT_TRUE(o);
    EXPECT_EQ(o->classOffset, static_cast<int64_t>(chain.back()->offset));
}

TEST_F(ClassShapesDump, AClassWithTwoInterfacesIsFollowedByTheirRecords) {
    const pldr::Class* two = classNamed(dump(), shape("TwoFaces"));
    const pldr::Class* a = classNamed(dump(), shape("FaceA"));
    const pldr::Class* b = classNamed(dump(), shape("FaceB"));
    const pldr::Class* base = classNamed(dump(), shape("FaceBase"));
    ASSERT_TRUE(two && a && b && base);
    // Comparing whole vectors checks the count and the order of the interfaces as well as the
    // offsets.
    EXPECT_EQ(two->interfaces, (std::vector<int64_t>{static_cast<int64_t>(a->offset),
                                                     static_cast<int64_t>(b->offset)}));
    // With the check on FaceBase below, the full order is TwoFaces, FaceA, FaceB, FaceBase.
    // Superclasses go before a class, but interfaces go after it.
    EXPECT_LT(two->offset, a->offset);
    EXPECT_LT(a->offset, b->offset);
    // Interfaces have no superclass; a superinterface follows its subinterface.
    EXPECT_EQ(a->superclass, 0);
    EXPECT_EQ(b->superclass, 0);
    EXPECT_TRUE(a->interfaces.empty());
    EXPECT_EQ(b->interfaces, std::vector<int64_t>{static_cast<int64_t>(base->offset)});
    EXPECT_LT(b->offset, base->offset);
    // The flag is one bit among the modifiers, so it is masked out; the other bits are left
    // unchecked.
    EXPECT_NE(a->modifiers & 0x0200, 0) << "ACC_INTERFACE";
    EXPECT_NE(a->methodByName("a", "()V"), nullptr);
}

TEST_F(ClassShapesDump, AnArrayClassHasNoSourceNoMethodsAndObjectAsSuperclass) {
    const pldr::Class* array = classNamed(dump(), "[" + shape("Level1"));
    const pldr::Class* object = classNamed(dump(), "Ljava/lang/Object;");
    ASSERT_TRUE(array && object);
    EXPECT_EQ(array->sourceFile, "NoSource");
    // An absent generic signature is a single space, not an empty string.
    EXPECT_EQ(array->generic, " ");
    EXPECT_TRUE(array->methods.empty());
    EXPECT_TRUE(array->instanceFields.empty());
    EXPECT_TRUE(array->staticFields.empty());
    EXPECT_EQ(array->superclass, static_cast<int64_t>(object->offset));
    auto levels = mainLocal("levels");
    ASSERT_TRUE(levels);
    // Declared Object: an object record of the array class, without slots.
    auto o = objectAt(dump(), static_cast<int64_t>(levels->value.offset));
    ASSERT_TRUE(o);
    // The record's class is the array class itself, not the element class Level1.
    EXPECT_EQ(o->classOffset, static_cast<int64_t>(array->offset));
    EXPECT_EQ(o->slotCount, 0u);
}

TEST_F(ClassShapesDump, AClassWithoutDebugInformationHasNoSourceAndEmptyTables) {
    const pldr::Class* none = classNamed(dump(), "Lpeldor/fixtures/nodebug/NoDebug;");
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->sourceFile, "NoSource");
    // This lookup and the one for the constructor make sure the method list is not empty; without
    // them the loop below could pass without checking a method.
    const pldr::MethodInfo* twice = none->methodByName("twice", "(I)I");
    ASSERT_NE(twice, nullptr);
    ASSERT_NE(none->methodByName("<init>", "()V"), nullptr);
    for (const pldr::MethodInfo& m : none->methods) {
        SCOPED_TRACE(std::string(m.name));
        EXPECT_EQ(m.localCount, 0u);
        EXPECT_EQ(m.lineCount, 0u);
    }

    // The counterpart: a class with debug information, read through the same calls, has its tables
    // filled. The zeros above are therefore not just what the reader gives for every class.
    const pldr::Class* with = classNamed(dump(), shape("WithDebug"));
    ASSERT_NE(with, nullptr);
    EXPECT_EQ(with->sourceFile, "ClassShapes.java");
    const pldr::MethodInfo* add = with->methodByName("add", "(II)I");
    ASSERT_NE(add, nullptr);
    std::vector<std::string> locals;
    for (const pldr::LocalVariableInfo& v : with->locals(*add)) {
        locals.push_back(std::string(v.name) + ":" + std::string(v.signature) + ":" +
                         std::to_string(v.slot));
    }
    // The order of a local variable table is not fixed, so both sides are compared sorted. In an
    // instance method slot 0 is "this", and each int takes one slot: a is 1, b is 2 and sum is 3.
    std::sort(locals.begin(), locals.end());
    EXPECT_EQ(locals, (std::vector<std::string>{"a:I:1", "b:I:2", "sum:I:3",
                                                "this:" + shape("WithDebug") + ":0"}));
    // Only a lower bound, because how many line entries a method gets is up to the Java compiler.
    EXPECT_GE(add->lineCount, 2u);
    for (const pldr::LineNumberInfo& line : with->lines(*add)) EXPECT_GT(line.line, 0);
}

TEST_F(ClassShapesDump, GenericSignaturesArePresentAndASpaceWhereAbsent) {
    const pldr::Class* box = classNamed(dump(), shape("Box"));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->generic, "<T:Ljava/lang/Number;>Ljava/lang/Object;");
    const pldr::FieldInfo* value = box->instanceField("value");
    const pldr::FieldInfo* names = box->instanceField("names");
    const pldr::FieldInfo* plain = box->instanceField("plain");
    ASSERT_TRUE(value && names && plain);
    // The signature holds the erased type: T is bounded by Number, so the field's descriptor is
    // Number. The generic signature keeps the variable itself, "TT;", which is a T for type
    // variable, its name and a semicolon.
    EXPECT_EQ(value->signature, "Ljava/lang/Number;");
    EXPECT_EQ(value->generic, "TT;");
    EXPECT_EQ(names->generic, "Ljava/util/List<Ljava/lang/String;>;");
    EXPECT_EQ(plain->generic, " ");
    // Looked up by name alone; the descriptor is checked afterwards, and shows U erased to Object.
    const pldr::MethodInfo* convert = box->methodByName("convert");
    const pldr::MethodInfo* count = box->methodByName("count");
    ASSERT_TRUE(convert && count);
    EXPECT_EQ(convert->signature, "(Ljava/lang/Object;)Ljava/lang/Object;");
    EXPECT_EQ(convert->generic, "<U:Ljava/lang/Object;>(TU;)TU;");
    EXPECT_EQ(count->generic, " ");
    // A local with a generic type carries it; one without carries " ".
    bool sawGenericLocal = false;
    for (const pldr::LocalVariableInfo& v : box->locals(*convert)) {
        if (v.name == "u") {
            EXPECT_EQ(v.generic, "TU;");
            sawGenericLocal = true;
        }
    }
    // Without this flag the loop would pass silently if the table had no local named u.
    EXPECT_TRUE(sawGenericLocal);
    const pldr::Class* two = classNamed(dump(), shape("TwoFaces"));
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(two->generic, " ");
}

TEST_F(ClassShapesDump, StaticFieldsHoldTheirValues) {
    const std::string statics = shape("Statics");
    // A field that isn't found gives a default Value, so the lambda never dereferences an empty
    // optional.
    auto v = [&](const char* name) { return staticValue(dump(), statics, name).value_or(Value{}); };
    EXPECT_EQ(v("b").asByte(), -8);
    // The values are picked to show a wrong width or sign: 0x20ac needs both bytes of a char, -300
    // doesn't fit a byte, and 1 << 40 doesn't fit an int.
    EXPECT_EQ(v("c").asChar(), 0x20ac);
    // -2.5 and 1.25 are exact in binary, so plain equality is right here and no tolerance is
    // needed.
    EXPECT_EQ(v("d").asDouble(), -2.5);
    EXPECT_EQ(v("f").asFloat(), 1.25f);
    EXPECT_EQ(v("i").asInt(), -123456);
    EXPECT_EQ(v("j").asLong(), int64_t{1} << 40);
    EXPECT_EQ(v("s").asShort(), -300);
    EXPECT_EQ(v("z").asBoolean(), true);
    Value text = v("text");
    ASSERT_EQ(text.kind, ValueKind::Object);
    EXPECT_EQ(stringAt(dump(), static_cast<int64_t>(text.offset)), "static text");
    Value array = v("array");
    ASSERT_EQ(array.kind, ValueKind::Array);
    auto a = arrayAt(dump(), static_cast<int64_t>(array.offset));
    ASSERT_TRUE(a);
    ASSERT_EQ(a->length, 3u);
    EXPECT_EQ(a->element(2)->asInt(), 6);
    Value nothing = v("nothing");
    EXPECT_EQ(nothing.kind, ValueKind::Null);
    // A null still has a non-zero offset. Whether a reference is null must be decided by its kind,
    // not by comparing the offset with 0.
    EXPECT_NE(nothing.offset, 0u);
    // The descriptors say which field each slot holds.
    const pldr::Class* c = classNamed(dump(), statics);
    ASSERT_NE(c, nullptr);
    // Eight primitives (b, c, d, f, i, j, s, z) and three references (text, array, nothing) make
    // 11. The values run parallel to the descriptors, so the two sizes must agree.
    EXPECT_EQ(c->staticFields.size(), 11u);
    EXPECT_EQ(c->staticValues.size(), c->staticFields.size());
    EXPECT_TRUE(c->instanceFields.empty());
}

TEST_F(ClassShapesDump, TheBootstrapLoaderHasARecordWithoutObjectListingItsClasses) {
    const pldr::Class* object = classNamed(dump(), "Ljava/lang/Object;");
    const pldr::Class* string = classNamed(dump(), "Ljava/lang/String;");
    ASSERT_TRUE(object && string);
    auto boot = loaderOf(*object);
    ASSERT_TRUE(boot);
    EXPECT_EQ(boot->objectOffset, 0);
    EXPECT_EQ(string->loader, object->loader);
    std::vector<int64_t> slots = classSlots(*boot);
    // A loose lower bound: a JVM loads hundreds of bootstrap classes while starting, and the exact
    // number differs between JDKs.
    EXPECT_GT(slots.size(), 300u);
    EXPECT_NE(std::find(slots.begin(), slots.end(), static_cast<int64_t>(object->offset)),
              slots.end());
    EXPECT_NE(std::find(slots.begin(), slots.end(), static_cast<int64_t>(string->offset)),
              slots.end());
    // Every non-zero slot is a class record of this loader.
    for (int64_t slot : slots) {
        // A zero slot is a class of the loader that has no record, so there is nothing to read
        // back.
        if (slot == 0) continue;
        auto c = dump().classAt(static_cast<uint64_t>(slot));
        ASSERT_TRUE(c) << c.error().message();
        // Checks the link in the other direction: the loader lists the class, and the class must
        // name the same loader record.
        EXPECT_EQ((*c)->loader, static_cast<int64_t>(boot->offset)) << (*c)->signature;
    }
}

TEST_F(ClassShapesDump, TheApplicationAndACustomLoaderHaveRecordsWithTheirClasses) {
    const pldr::Class* shapes = classNamed(dump(), "Lpeldor/fixtures/ClassShapes;");
    const pldr::Class* plugin = classNamed(dump(), "Lpeldor/fixtures/plugin/Plugin;");
    ASSERT_TRUE(shapes && plugin);
    auto app = loaderOf(*shapes);
    auto custom = loaderOf(*plugin);
    ASSERT_TRUE(app && custom);
    EXPECT_NE(app->offset, custom->offset);
    const pldr::Class* appClass = loaderRecordClass(*app);
    const pldr::Class* customClass = loaderRecordClass(*custom);
    ASSERT_TRUE(appClass && customClass);
    EXPECT_EQ(appClass->signature, "Ljdk/internal/loader/ClassLoaders$AppClassLoader;");
    EXPECT_EQ(customClass->signature, shape("FixtureLoader"));
    std::vector<int64_t> appSlots = classSlots(*app);
    std::vector<int64_t> customSlots = classSlots(*custom);
    EXPECT_NE(std::find(appSlots.begin(), appSlots.end(), static_cast<int64_t>(shapes->offset)),
              appSlots.end());
    EXPECT_NE(
        std::find(customSlots.begin(), customSlots.end(), static_cast<int64_t>(plugin->offset)),
        customSlots.end());
    // A class is listed under the loader that defined it, so the plugin must be missing from the
    // application loader's slots.
    EXPECT_EQ(std::find(appSlots.begin(), appSlots.end(), static_cast<int64_t>(plugin->offset)),
              appSlots.end());
    // The loader object held in a static field is the loader record's object.
    auto held = staticValue(dump(), "Lpeldor/fixtures/ClassShapes;", "custom");
    ASSERT_TRUE(held);
    // The same object reached in two ways, through a static field and through the loader record,
    // must lead to one offset.
    EXPECT_EQ(static_cast<int64_t>(held->offset), custom->objectOffset);
    // The plugin instance: its class from the custom loader, its value.
    auto instance = staticValue(dump(), "Lpeldor/fixtures/ClassShapes;", "plugin");
    ASSERT_TRUE(instance);
    EXPECT_EQ(follow(dump(), *instance, {"version"})->asInt(), 3);
}

TEST_F(ClassShapesDump, AFailedInitialiserAndAnUnlinkedClassGetNoRecord) {
    // First makes sure that the initialiser ran and failed in the fixture; otherwise the missing
    // record could simply mean that BadInit was never touched.
    EXPECT_EQ(run_->fact("badInit"), "failed");
    for (const char* name : {"BadInit", "Unlinked"}) {
        SCOPED_TRACE(name);
        auto c = dump().classBySignature(shape(name));
        // The message is evaluated only when the expectation fails, which is when c holds a class,
        // so the dereference is valid there.
        EXPECT_FALSE(c.ok()) << "a class record at " << (*c)->offset;
    }
    std::vector<std::string> lines = run_->dumpLines(0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Invalid class: loading error "), 1)
        << "once, for BadInit; nothing for the unlinked class";
    // Both are classes of the application loader: their slots hold 0.
    const pldr::Class* shapes = classNamed(dump(), "Lpeldor/fixtures/ClassShapes;");
    ASSERT_NE(shapes, nullptr);
    auto app = loaderOf(*shapes);
    ASSERT_TRUE(app);
    std::vector<int64_t> slots = classSlots(*app);
    // At least two, for BadInit and Unlinked; other classes of this loader may lack a record too.
    EXPECT_GE(std::count(slots.begin(), slots.end(), 0), 2);
}

TEST_F(ClassShapesDump, AMirrorMetBeforeItsClassKeepsItsOneObjectRecord) {
    auto local = mainLocal("laterMirror");
    auto again = staticValue(dump(), "Lpeldor/fixtures/ClassShapes;", "mirrorAgain");
    ASSERT_TRUE(local && again);
    ASSERT_EQ(local->value.kind, ValueKind::Object);
    // A local and a static field refer to the same mirror, so equal offsets show that meeting it a
    // second time did not write it again.
    EXPECT_EQ(again->offset, local->value.offset);
    auto mirror = objectAt(dump(), static_cast<int64_t>(local->value.offset));
    ASSERT_TRUE(mirror);
    const pldr::Class* classClass = classOf(*mirror);
    ASSERT_NE(classClass, nullptr);
    EXPECT_EQ(classClass->signature, "Ljava/lang/Class;");
    // The class record was added later, once.
    const pldr::Class* later = classNamed(dump(), shape("Later"));
    ASSERT_NE(later, nullptr);
    // The mirror has the lower offset, which proves that it was written before the class it stands
    // for. The instance below must still lead to that later class record.
    EXPECT_GT(later->offset, mirror->offset);
    auto instance = staticValue(dump(), "Lpeldor/fixtures/ClassShapes;", "later");
    ASSERT_TRUE(instance);
    auto o = objectAt(dump(), static_cast<int64_t>(instance->offset));
    ASSERT_TRUE(o);
    EXPECT_EQ(o->classOffset, static_cast<int64_t>(later->offset));
    EXPECT_EQ(fieldOf(*o, "id")->asInt(), 9);
}

TEST_F(ClassShapesDump, TheFirstMirrorMetBeingAnInterfaceOfClassGivesOneRecordPerClass) {
    auto local = mainLocal("typeMirror");
    ASSERT_TRUE(local);
    ASSERT_EQ(local->value.kind, ValueKind::Object);
    auto mirror = objectAt(dump(), static_cast<int64_t>(local->value.offset));
    ASSERT_TRUE(mirror);
    const pldr::Class* classClass = classOf(*mirror);
    const pldr::Class* shapes = classNamed(dump(), "Lpeldor/fixtures/ClassShapes;");
    ASSERT_TRUE(classClass && shapes);
    EXPECT_EQ(classClass->signature, "Ljava/lang/Class;");
    // java.lang.Class was first met through this mirror (after main's class,
    // before the mirror's own record), and wrote its interfaces then.
    EXPECT_LT(shapes->offset, classClass->offset);
    EXPECT_LT(classClass->offset, mirror->offset);
    const pldr::Class* type = classNamed(dump(), "Ljava/lang/reflect/Type;");
    ASSERT_NE(type, nullptr);
    EXPECT_NE(std::find(classClass->interfaces.begin(), classClass->interfaces.end(),
                        static_cast<int64_t>(type->offset)),
              classClass->interfaces.end());
    // One class record per class, over the whole dump (also checked for every
    // dump by DumpedRun); here for the interfaces of java.lang.Class.
    for (int64_t i : classClass->interfaces) {
        auto c = dump().classAt(static_cast<uint64_t>(i));
        ASSERT_TRUE(c);
        int records = 0;
        // Counts by signature over the whole dump. That identifies a class here because the
        // interfaces of java.lang.Class are JDK classes, whose names an application loader can't
        // define again.
        for (const pldr::Class* other : dump().classes())
            records += other->signature == (*c)->signature;
        EXPECT_EQ(records, 1) << (*c)->signature;
    }
}

TEST_F(ClassShapesDump, AnUninitialisedClassesMirrorHoldsAnIntArrayInComponentType) {
    // HotSpot 17 keeps the initialisation lock of a class, an int[0], in its
    // mirror's componentType until the class is initialised (JDK 25 keeps it
    // elsewhere and the field is null); the dump holds what the field holds,
    // and pldr verify accepts it (DumpedRun checked).
    auto mirror = staticValue(dump(), "Lpeldor/fixtures/ClassShapes;", "uninitialisedMirror");
    ASSERT_TRUE(mirror);
    ASSERT_EQ(mirror->kind, ValueKind::Object);
    auto o = objectAt(dump(), static_cast<int64_t>(mirror->offset));
    ASSERT_TRUE(o);
    const pldr::Class* classClass = classOf(*o);
    ASSERT_NE(classClass, nullptr);
    EXPECT_EQ(classClass->signature, "Ljava/lang/Class;");
    auto component = fieldOf(*o, "componentType");
    ASSERT_TRUE(component);
    // On a JDK after 17 a null ends the test as a pass. On 17 a null goes on and fails at the next
    // line, and a non-null field gets the full check on any JDK.
    if (Jdk::current().feature > 17 && component->kind == ValueKind::Null) return;
    // The kind is Object although the value is an int array: the field is declared as Class, not
    // as an array type. The array shows only in the class of the record, "[I".
    ASSERT_EQ(component->kind, ValueKind::Object) << "tag " << int{component->tag};
    auto lock = objectAt(dump(), static_cast<int64_t>(component->offset));
    ASSERT_TRUE(lock);
    const pldr::Class* lockClass = classOf(*lock);
    ASSERT_NE(lockClass, nullptr);
    EXPECT_EQ(lockClass->signature, "[I");
    // An array met through a non-array type is written without slots, like main's local "levels"
    // above, so this count does not by itself show the array's length.
    EXPECT_EQ(lock->slotCount, 0u);
}

}  // namespace
}  // namespace peldortest
