// libFuzzer target: opens any input as a dump, runs the verify walk, the
// graph walk and the lock analysis, touches every view the tools use,
// computes retained sizes and converts it to HPROF.
// Nothing may crash, hang or leak.
#include <cstddef>
#include <cstdint>

#include "pldr/Dump.h"
#include "pldr/Graph.h"
#include "pldr/Hprof.h"
#include "pldr/Locks.h"
#include "pldr/Retained.h"
#include "pldr/Text.h"
#include "pldr/Verify.h"

// The bytes may be anything, so each Expected is tested before it is dereferenced. Zero goes back
// for refused and accepted inputs alike, since a refused dump is an ordinary outcome here.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pldr::Expected<pldr::Dump> d = pldr::Dump::fromBytes(data, size);
    if (!d) return 0;
    // The verdict stops nothing: a dump with diagnostics still goes through the walks below, which
    // therefore meet inconsistent records too.
    pldr::VerifyResult r = pldr::verify(*d);
    (void)r;
    pldr::Expected<std::vector<pldr::Thread>> threads = d->threads();
    if (threads) {
        for (const pldr::Thread& t : *threads) {
            // The numbers are signed and only positive ones are cast: -1 would turn into the
            // offset 18446744073709551615.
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
            // Only this thread is given up; the next ones are still visited.
            if (!frames) continue;
            for (const pldr::Frame& f : *frames) {
                (void)f.line();
                pldr::Expected<std::vector<pldr::Local>> locals = f.locals();
                if (!locals) continue;
                for (const pldr::Local& l : *locals) {
                    (void)pldr::formatValue(*d, l.value);
                    // The object is tried as a string whatever its class, so stringValue also
                    // meets offsets of other objects.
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
    // Built once and shared by the record loop and analyzeLocks.
    pldr::Graph g = pldr::Graph::build(*d);
    // The last call asks with the offset one past the record's start, so the look-up cannot rely
    // on being given an exact start.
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
    // Grouping by class needs the computed sizes, while writeHprof takes the dump alone and runs
    // even when they could not be computed. Its output is discarded, so repeated runs leave no
    // files.
    if (retained) (void)pldr::retainedByClass(*d, *retained);
    (void)pldr::writeHprof(*d, "/dev/null");
    return 0;
}
