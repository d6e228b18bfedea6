// A hand-made dump of a cache that leaks, as a JVM with the agent would write
// it: app.Main holds, in static fields, an Object[] of app.Entry objects whose
// `value` field (of type Object) holds a byte[] payload each, an Object[] of
// app.Old objects, and in an Object field ("box") an Object[] that holds one
// more byte[], and in "fresh" an app.Fresh object when asked. With `arrays` the dump carries the
// arrays reached as objects as peldor.arrays=all writes them: the marker after the thread list and
// each array's record right after its object record of 0 slots.
#pragma once

#include <string>
#include <vector>

#include "DumpWriter.h"

namespace dumptest {

struct CacheShape {
    bool arrays = true;
    std::vector<int32_t> payloads;  // one app.Entry per payload, its byte[] of that length
    int32_t olds = 0;               // app.Old instances
    bool fresh = false;             // an app.Fresh class and one instance of it
    int64_t methodIds = 100;        // the first jmethodID: another JVM run has others
    int64_t created = 1700000000;
};

struct CacheDump {
    explicit CacheDump(int64_t created) : w(created) {}
    DumpWriter w;
    ClassRec object, main, entry, old, fresh, bytes, objects;
    uint64_t entriesArray = 0;          // the Object[] of entries
    std::vector<uint64_t> entries;      // app.Entry object records
    std::vector<uint64_t> payloads;     // the byte[] object records
    std::vector<uint64_t> payloadData;  // the array record beside each (0 without `arrays`)
    uint64_t box = 0, boxData = 0;      // the Object[] reached as an object, its array record
    uint64_t boxed = 0, boxedData = 0;  // the byte[] it holds
};

inline CacheDump makeCacheDump(const CacheShape& shape) {
    CacheDump c(shape.created);
    DumpWriter& w = c.w;
    auto off = [](uint64_t v) { return static_cast<int64_t>(v); };
    uint64_t threadSlot = w.threadList(1);
    if (shape.arrays) {
        const std::string marker = "peldor.arrays=all";
        w.byteArray(std::vector<uint8_t>(marker.begin(), marker.end()));
    }
    const int64_t id = shape.methodIds;
    c.object = w.klass({"Ljava/lang/Object;",
                        "Object.java",
                        0x21,
                        0,
                        {},
                        {{id, "<init>", "()V", 0x1, {}, {}}},
                        {},
                        {}});
    c.main = w.klass({"Lapp/Main;",
                      "Main.java",
                      0x21,
                      off(c.object.offset),
                      {},
                      {{id + 1, "main", "([Ljava/lang/String;)V", 0x9, {}, {{10, 0}}}},
                      {},
                      {{"entries", "[Ljava/lang/Object;", 0x8, 1},
                       {"olds", "[Ljava/lang/Object;", 0x8, 2},
                       {"box", "Ljava/lang/Object;", 0x8, 3},
                       {"fresh", "Ljava/lang/Object;", 0x8, 6}}});
    ThreadRec t = w.thread("main", 0, 5, 0, 0x0005, 0, 1);
    w.patch64(threadSlot, off(t.offset));
    w.patch64(t.contendedSlot, 0);
    uint64_t frame = w.frameHead(id + 1, "main", off(c.main.offset));
    w.u8(34);
    w.patch64(t.frameSlots, off(frame));

    c.entry = w.klass({"Lapp/Entry;",
                       "Entry.java",
                       0x21,
                       off(c.object.offset),
                       {},
                       {{id + 2, "<init>", "()V", 0x1, {}, {}}},
                       {{"value", "Ljava/lang/Object;", 0x2, 4}},
                       {}});
    c.old = w.klass({"Lapp/Old;",
                     "Old.java",
                     0x21,
                     off(c.object.offset),
                     {},
                     {{id + 3, "<init>", "()V", 0x1, {}, {}}},
                     {{"n", "I", 0x2, 5}},
                     {}});
    c.bytes = w.klass({"[B", "NoSource", 0x411, off(c.object.offset), {}, {}, {}, {}});
    c.objects =
        w.klass({"[Ljava/lang/Object;", "NoSource", 0x411, off(c.object.offset), {}, {}, {}, {}});
    std::vector<ClassRec*> classes = {&c.object, &c.main, &c.entry, &c.old, &c.bytes, &c.objects};
    if (shape.fresh) {
        c.fresh = w.klass({"Lapp/Fresh;",
                           "Fresh.java",
                           0x21,
                           off(c.object.offset),
                           {},
                           {{id + 4, "<init>", "()V", 0x1, {}, {}}},
                           {},
                           {}});
        classes.push_back(&c.fresh);
    }

    // A byte[] held through an Object-typed reference: its object record, and
    // with `arrays` its elements right after it.
    auto payload = [&](int32_t length, uint64_t& data) {
        ObjectRec o = w.object(off(c.bytes.offset), 0);
        std::vector<uint8_t> elements(static_cast<size_t>(length));
        for (size_t i = 0; i < elements.size(); ++i) elements[i] = static_cast<uint8_t>(i);
        data = shape.arrays ? w.byteArray(elements) : 0;
        return o.offset;
    };

    // An array of a declared array type follows its elements.
    std::vector<int64_t> entries;
    for (int32_t length : shape.payloads) {
        ObjectRec e = w.object(off(c.entry.offset), 1);
        uint64_t data = 0;
        uint64_t p = payload(length, data);
        w.patch64(e.slot(0), off(p));
        c.entries.push_back(e.offset);
        c.payloads.push_back(p);
        c.payloadData.push_back(data);
        entries.push_back(off(e.offset));
    }
    c.entriesArray = w.objectArray(off(c.objects.offset), entries);
    w.patch64(c.main.staticSlots, off(c.entriesArray));

    std::vector<int64_t> olds;
    for (int32_t i = 0; i < shape.olds; ++i) {
        ObjectRec o = w.object(off(c.old.offset), 1);
        w.patch64(o.slot(0), off(w.intv(i)));
        olds.push_back(off(o.offset));
    }
    w.patch64(c.main.staticSlots + 8, off(w.objectArray(off(c.objects.offset), olds)));

    // The Object[] in an Object field, its one element a byte[] of 3.
    c.box = w.object(off(c.objects.offset), 0).offset;
    if (shape.arrays) {
        c.boxData = w.objectArray(off(c.objects.offset), {PLACEHOLDER});
        c.boxed = payload(3, c.boxedData);
        w.patch64(c.boxData + 13, off(c.boxed));
    }
    w.patch64(c.main.staticSlots + 16, off(c.box));

    w.patch64(c.main.staticSlots + 24,
              shape.fresh ? off(w.object(off(c.fresh.offset), 0).offset) : off(w.null()));
    std::vector<int64_t> offsets;
    for (ClassRec* k : classes) offsets.push_back(off(k->offset));
    uint64_t loader = w.loader(0, offsets);
    for (ClassRec* k : classes) w.patch64(k->loaderSlot, off(loader));
    return c;
}

}  // namespace dumptest
