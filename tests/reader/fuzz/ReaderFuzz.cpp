// libFuzzer target: opens any input as a dump, runs the verify walk, the
// graph walk and the lock analysis, touches every view the tools use,
// computes retained sizes and converts it to HPROF.
// Nothing may crash, hang or leak.
//
// Its mutator, one time in three, makes a count large: it finds a 32-bit
// number from 1 to 4096 (what counts mostly are) after a random place (near
// the start more often than not) and
// writes instead as many as the bytes after it could hold in items of a
// record's smallest sizes (or a few more), a number near a class file's
// limit, or any up to the bytes left, which random byte flips almost never
// make. Work that grows faster than the input then shows as a timeout on
// the corpus's real dump.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>

#include "pldr/Dump.h"
#include "pldr/Graph.h"
#include "pldr/Hprof.h"
#include "pldr/Locks.h"
#include "pldr/Retained.h"
#include "pldr/Text.h"
#include "pldr/Verify.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int seed) {
    std::minstd_rand random(seed);
    if (size < 40 || random() % 3 != 0) return LLVMFuzzerMutate(data, size, maxSize);
    // Places near the start come up far more often: the classes every
    // other one builds on (java.lang.Object, Thread, String) are written first.
    size_t at = 32 + random() % (((size - 36) >> (random() % 16)) + 1);
    for (size_t tried = 0; tried < 65536; ++tried, at = at + 1 < size - 4 ? at + 1 : 32) {
        uint32_t v;
        std::memcpy(&v, data + at, 4);
        if (v >= 1 && v <= 4096) break;
    }
    const uint64_t left = size - at - 4;
    // The smallest items of the counted lists: slots, local entries, line
    // entries, fields, local variable entries, methods; 1 for byte arrays.
    static const uint64_t itemSizes[] = {1, 2, 4, 8, 12, 15, 19, 27};
    uint64_t count;
    switch (random() % 4) {
        case 0:
            count = left / itemSizes[random() % 8];
            break;
        case 1:
            count = left / itemSizes[random() % 8] + 1 + random() % 16;
            break;
        case 2:
            count = 65535 - 2 + random() % 5;
            break;
        default:
            count = random() % (left + 1);
            break;
    }
    const auto value = static_cast<uint32_t>(count > 0x7fffffff ? 0x7fffffff : count);
    std::memcpy(data + at, &value, 4);
    return size;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pldr::Expected<pldr::Dump> d = pldr::Dump::fromBytes(data, size);
    if (!d) return 0;
    pldr::VerifyResult r = pldr::verify(*d);
    (void)r;
    pldr::Expected<std::vector<pldr::Thread>> threads = d->threads();
    if (threads) {
        for (const pldr::Thread& t : *threads) {
            for (int64_t m : t.ownedMonitors())
                if (m > 0) (void)pldr::formatObjectRef(*d, static_cast<uint64_t>(m));
            if (t.objectOffset > 0) {
                pldr::Expected<pldr::Object> o = d->object(static_cast<uint64_t>(t.objectOffset));
                if (o) {
                    pldr::Expected<std::vector<pldr::FieldValue>> fs = o->fields();
                    if (fs)
                        for (const pldr::FieldValue& f : *fs) (void)pldr::formatValue(*d, f.value);
                    (void)o->field("name");
                }
            }
            pldr::Expected<std::vector<pldr::Frame>> frames = t.frames();
            if (!frames) continue;
            for (const pldr::Frame& f : *frames) {
                (void)f.line();
                pldr::Expected<std::vector<pldr::Local>> locals = f.locals();
                if (!locals) continue;
                for (const pldr::Local& l : *locals) {
                    (void)pldr::formatValue(*d, l.value);
                    if (l.value.objectOffset()) (void)d->stringValue(*l.value.objectOffset());
                }
            }
        }
    }
    for (const pldr::Class* c : d->classes()) {
        (void)d->superclassChain(*c);
        (void)d->instanceSlots(*c);
        (void)d->isSubtypeOf(*c, "Ljava/io/Serializable;");
        for (size_t i = 0; i < c->staticValues.size(); ++i) {
            pldr::Expected<pldr::Value> v = d->value(c->staticValues[i]);
            if (v) (void)pldr::formatValue(*d, *v);
        }
    }
    for (const pldr::ClassLoader& l : d->loaders())
        for (uint32_t i = 0; i < l.classCount; ++i) (void)l.classOffset(i);
    (void)d->classBySignature("Ljava/lang/String;");
    pldr::Graph g = pldr::Graph::build(*d);
    for (uint64_t r : g.records()) {
        (void)pldr::recordEnd(*d, r);
        (void)pldr::formatRecordRef(*d, r);
        for (uint64_t slot : g.incoming(r)) {
            pldr::Expected<pldr::Referrer> who = pldr::referrerOf(*d, g, slot);
            if (who) (void)pldr::describeReferrer(*d, *who);
        }
        (void)pldr::shortestPath(*d, g, r);
        (void)g.recordHolding(r + 1);
    }
    pldr::Expected<pldr::LockAnalysis> locks = pldr::analyzeLocks(*d, &g);
    if (locks)
        for (size_t t = 0; t < locks->threads.size(); ++t) (void)locks->chain(t);
    (void)pldr::validUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
    // The record scan of pldr hprof and pldr retained, and what they build on it.
    pldr::Expected<pldr::Retained> retained = pldr::computeRetained(*d);
    if (retained) (void)pldr::retainedByClass(*d, *retained);
    (void)pldr::writeHprof(*d, "/dev/null");
    return 0;
}
