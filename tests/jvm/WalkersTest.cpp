// The parallel walk on a real JVM: with many walkers, what a record refers
// to through its slots stands after it in the file, as it does with one,
// and every class gets one class record however the walkers meet it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "DumpedRun.h"
#include "pldr/Diff.h"
#include "pldr/Format.h"
#include "pldr/Graph.h"
#include "pldr/Verify.h"

namespace peldortest {
namespace {

constexpr uint64_t NO_ANCHOR = std::numeric_limits<uint64_t>::max();

// What a reading of every slot of a dump found about the order of its records.
struct Order {
    uint64_t values = 0;   // value records read, each against the record whose slot holds it
    uint64_t objects = 0;  // object records read, each against the records that refer to it
    uint64_t misplaced = 0;
    std::vector<std::string> examples;  // the first few

    void add(const std::string& what) {
        ++misplaced;
        if (examples.size() < 10) examples.push_back(what);
    }
    std::string text() const {
        std::string s;
        for (const std::string& e : examples) s += e + "\n";
        return s;
    }
};

// Reads every slot of every record reached: each object's fields, each
// class's statics, each frame's locals. A value record (a primitive value, a
// null, an array) must stand after the record whose slot holds it. An object
// record, which many slots may share, must stand after one of the records
// that refer to it, the one that met it first: the object, class, frame or
// thread whose slot holds it, or for an element of an array the record whose
// slot holds the array (the elements come before the array record itself).
// Thread objects and loader objects come before their thread and loader
// records by the layout, and count as met by the roots.
Order orderOf(const pldr::Dump& dump) {
    pldr::Graph graph = pldr::Graph::build(dump);
    Order order;
    auto valueAfter = [&](uint64_t holder, int64_t value, const char* what, uint64_t index) {
        if (value <= 0 || value == pldr::UNWRITTEN_REF) return;
        pldr::Expected<uint8_t> tag = dump.tagAt(static_cast<uint64_t>(value));
        if (!tag || *tag == pldr::TAG_OBJECT) return;
        ++order.values;
        if (static_cast<uint64_t>(value) <= holder) {
            order.add(std::string(what) + " " + std::to_string(index) + " of " +
                      std::to_string(holder) + ": value record at " + std::to_string(value));
        }
    };
    std::map<uint64_t, uint64_t> arrayAnchors;
    std::function<uint64_t(const pldr::Referrer&)> anchorOf = [&](const pldr::Referrer& r) {
        switch (r.kind) {
            case pldr::Referrer::ObjectField:
            case pldr::Referrer::StaticField:
            case pldr::Referrer::Local:
            case pldr::Referrer::OwnedMonitor:
            case pldr::Referrer::ContendedMonitor:
                return r.record;
            case pldr::Referrer::ThreadObject:
            case pldr::Referrer::LoaderObject:
                return uint64_t{0};
            case pldr::Referrer::ArrayElement: {
                auto known = arrayAnchors.find(r.record);
                if (known != arrayAnchors.end()) return known->second;
                // An array is written for the one slot that holds it.
                uint64_t anchor = NO_ANCHOR;
                for (uint64_t slot : graph.incoming(r.record)) {
                    pldr::Expected<pldr::Referrer> holder = pldr::referrerOf(dump, graph, slot);
                    if (holder) anchor = std::min(anchor, anchorOf(*holder));
                }
                arrayAnchors.emplace(r.record, anchor);
                return anchor;
            }
            default:
                return NO_ANCHOR;
        }
    };
    for (uint64_t off : graph.records()) {
        pldr::Expected<uint8_t> tag = dump.tagAt(off);
        if (!tag) continue;
        if (*tag == pldr::TAG_OBJECT) {
            pldr::Expected<pldr::Object> object = dump.object(off);
            if (!object) continue;
            for (uint32_t k = 0; k < object->slotCount; ++k) {
                valueAfter(off, object->slot(k), "slot", k);
            }
            ++order.objects;
            uint64_t first = NO_ANCHOR;
            for (uint64_t slot : graph.incoming(off)) {
                pldr::Expected<pldr::Referrer> r = pldr::referrerOf(dump, graph, slot);
                if (r) first = std::min(first, anchorOf(*r));
            }
            if (first >= off) {
                order.add("object " + std::to_string(off) + ": every record that refers to it" +
                          (first == NO_ANCHOR
                               ? " is no slot holder"
                               : " follows it, the first at " + std::to_string(first)));
            }
        } else if (*tag == pldr::TAG_CLASS) {
            pldr::Expected<const pldr::Class*> c = dump.classAt(off);
            if (!c) continue;
            for (size_t i = 0; i < (*c)->staticValues.size(); ++i) {
                valueAfter(off, (*c)->staticValues[i], "static value", i);
            }
        } else if (*tag == pldr::TAG_FRAME) {
            pldr::Expected<pldr::Frame> frame = dump.frame(off);
            if (!frame) continue;
            for (uint32_t i = 0; i < frame->liveCount; ++i) {
                valueAfter(off, frame->entryValue(i), "local", i);
            }
        }
    }
    return order;
}

// A heap of levels wide, narrow and wide again, dumped by fifteen walkers and
// then by the dumping thread alone ("threads 01", as long as "threads 15":
// the console's buffers differ in the digits only).
class WideLevelsDump : public DumpedSuite<WideLevelsDump> {
  public:
    static DumpedRun* makeRun() {
        JvmConfig config;
        config.mainClass = "peldor.fixtures.WideLevels";
        return new DumpedRun(config, 2, {"threads 15=threads 15", "threads 01=threads 01"});
    }
};

TEST_F(WideLevelsDump, FifteenWalkersWriteWhatEverySlotRefersToAfterItsRecord) {
    Order order = orderOf(dump());
    EXPECT_EQ(order.misplaced, 0u) << order.text();
    // Three levels of 5000 nodes with a dozen slots each, the leaves, the map.
    EXPECT_GT(order.values, 200000u);
    EXPECT_GT(order.objects, 40000u);
}

TEST_F(WideLevelsDump, OneWalkerKeepsTheSameOrderAndTheSameContent) {
    Order order = orderOf(run_->dump(1));
    EXPECT_EQ(order.misplaced, 0u) << order.text();
    EXPECT_GT(order.values, 200000u);
    auto c = pldr::compareContent(dump(), run_->dump(1));
    ASSERT_TRUE(c) << c.error().message();
    // The two heaps differ where the commands that set the walker count left
    // their digits: characters 8 and 9 in the console's buffers, and the
    // property's value.
    for (const pldr::ContentDifference& d : c->differences) {
        const bool digit = d.what == "element 8 differs" || d.what == "element 9 differs";
        const bool property = d.where.rfind("class Ljava/lang/System; static props", 0) == 0 &&
                              (d.what == "element 0 differs" || d.what == "element 1 differs");
        if (!digit && !property) ADD_FAILURE() << d.where << ": " << d.what;
    }
    EXPECT_GT(c->objects, 40000u);
}

// The same heap with peldor.arrays=all: the big Object[] held in a field of
// type Object gets its elements, beside its object record, while the typed
// one's are shared out among the walkers; fifteen walkers and one write the
// same content in the same order.
class WideLevelsWithArraysDump : public DumpedSuite<WideLevelsWithArraysDump> {
  public:
    static DumpedRun* makeRun() {
        JvmConfig config;
        config.mainClass = "peldor.fixtures.WideLevels";
        config.jvmArgs.push_back("-Dpeldor.arrays=all");
        return new DumpedRun(config, 2, {"threads 15=threads 15", "threads 01=threads 01"});
    }
};

// The leaves of WideLevels.leaves(): a Leaf of i, null, an int[] {i}, a Leaf of -i.
void expectLeaves(const pldr::Dump& d, const pldr::Value& holder, const char* field) {
    SCOPED_TRACE(field);
    std::optional<pldr::Value> v = follow(d, holder, {field});
    ASSERT_TRUE(v);
    ASSERT_EQ(v->kind, pldr::ValueKind::Array);
    std::optional<pldr::Array> leaves = arrayAt(d, static_cast<int64_t>(v->offset));
    ASSERT_TRUE(leaves);
    ASSERT_EQ(leaves->length, 20000u);
    uint32_t wrong = 0;
    for (uint32_t i = 0; i < leaves->length; ++i) {
        pldr::Expected<pldr::Value> e = leaves->element(i);
        bool ok = static_cast<bool>(e);
        if (ok && i % 4 == 1) ok = e->isNull();
        if (ok && i % 4 == 2) {
            std::optional<pldr::Array> one = e->kind == pldr::ValueKind::Array
                                                 ? arrayAt(d, static_cast<int64_t>(e->offset))
                                                 : std::nullopt;
            ok = one && one->length == 1 && one->element(0)->asInt() == static_cast<int32_t>(i);
        }
        if (ok && (i % 4 == 0 || i % 4 == 3)) {
            std::optional<pldr::Value> value = follow(d, *e, {"value"});
            ok = value && value->asLong() == (i % 4 == 0 ? int64_t{i} : -int64_t{i});
        }
        if (!ok && ++wrong <= 5) ADD_FAILURE() << "element " << i;
    }
    EXPECT_EQ(wrong, 0u);
}

TEST_F(WideLevelsWithArraysDump, TheBigArrayInAnObjectFieldHasEveryElementWithFifteenWalkersOrOne) {
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "fifteen walkers" : "one walker");
        const pldr::Dump& d = run_->dump(i);
        ASSERT_TRUE(d.carriesArrays());
        EXPECT_EQ(d.index().arraysWithoutContents, 0u);
        Order order = orderOf(d);
        EXPECT_EQ(order.misplaced, 0u) << order.text();
        std::optional<pldr::Value> link = staticValue(d, "Lpeldor/fixtures/WideLevels;", "chain");
        ASSERT_TRUE(link);
        std::optional<pldr::Value> six =
            follow(d, *link, {"next", "next", "next", "next", "next", "next"});
        ASSERT_TRUE(six);
        expectLeaves(d, *six, "leaves");
        std::optional<pldr::Value> seven = follow(d, *six, {"next"});
        ASSERT_TRUE(seven);
        expectLeaves(d, *seven, "boxed");
    }
    auto c = pldr::compareContent(dump(), run_->dump(1));
    ASSERT_TRUE(c) << c.error().message();
    for (const pldr::ContentDifference& d : c->differences) {
        const bool digit = d.what == "element 8 differs" || d.what == "element 9 differs";
        const bool property = d.where.rfind("class Ljava/lang/System; static props", 0) == 0 &&
                              (d.what == "element 0 differs" || d.what == "element 1 differs");
        if (!digit && !property) ADD_FAILURE() << d.where << ": " << d.what;
    }
}

// Thousands of classes, each met in one wide level both as the class of an
// object and as a Class object in a field, by fifteen walkers, dump after
// dump. DumpedRun has pldr verify each dump and finds no class twice.
constexpr int RACE_DUMPS = 10;
constexpr int MADE_CLASSES = 3072;

class ManyClassesDumps : public DumpedSuite<ManyClassesDumps> {
  public:
    static DumpedRun* makeRun() {
        JvmConfig config;
        config.mainClass = "peldor.fixtures.ManyClasses";
        config.args = {std::to_string(MADE_CLASSES)};
        config.jvmArgs = {"-Dpeldor.threads=15"};
        return new DumpedRun(config, RACE_DUMPS);
    }
};

TEST_F(ManyClassesDumps, EveryClassHasOneRecordHoweverTheWalkersMeetIt) {
    for (int i = 0; i < RACE_DUMPS; ++i) {
        SCOPED_TRACE("dump " + std::to_string(i));
        const pldr::Dump& d = run_->dump(i);
        std::map<std::string_view, int> made;
        for (const pldr::Class* c : d.classes()) {
            if (c->signature.rfind("Lpeldor/fixtures/made/Small", 0) == 0) ++made[c->signature];
        }
        EXPECT_EQ(made.size(), static_cast<size_t>(MADE_CLASSES));
        for (const auto& [signature, records] : made) {
            EXPECT_EQ(records, 1) << signature;
        }
        // Each holder's object is of its class's one record, and its class
        // object an object of java.lang.Class.
        auto holders = staticValue(d, "Lpeldor/fixtures/ManyClasses;", "holders");
        ASSERT_TRUE(holders && holders->arrayOffset());
        auto array = arrayAt(d, static_cast<int64_t>(*holders->arrayOffset()));
        ASSERT_TRUE(array);
        ASSERT_EQ(array->length, static_cast<uint32_t>(MADE_CLASSES));
        int wrong = 0;
        for (uint32_t k = 0; k < array->length && wrong < 5; ++k) {
            char name[64];
            std::snprintf(name, sizeof name, "Lpeldor/fixtures/made/Small%04u;", k);
            auto instance = fieldOf(d, array->elementOffset(k), "instance");
            auto type = fieldOf(d, array->elementOffset(k), "type");
            auto object = instance && instance->objectOffset()
                              ? objectAt(d, static_cast<int64_t>(*instance->objectOffset()))
                              : std::nullopt;
            auto typeObject = type && type->objectOffset()
                                  ? objectAt(d, static_cast<int64_t>(*type->objectOffset()))
                                  : std::nullopt;
            const pldr::Class* instanceClass = object ? classOf(*object) : nullptr;
            const pldr::Class* typeClass = typeObject ? classOf(*typeObject) : nullptr;
            if (instanceClass == nullptr || instanceClass->signature != name ||
                typeClass == nullptr || typeClass->signature != "Ljava/lang/Class;") {
                ADD_FAILURE() << "holder " << k << " at " << array->elementOffset(k);
                ++wrong;
            }
        }
    }
}

}  // namespace
}  // namespace peldortest
