// pldr locks: who holds and who waits for every lock some thread waits for,
// the chains of waits, deadlock cycles first.
#include <algorithm>
#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

#include "Render.h"
#include "Threads.h"
#include "Verbs.h"
#include "pldr/Graph.h"
#include "pldr/Locks.h"
#include "pldr/Text.h"

namespace pldrcli {
namespace {

using namespace pldr;

// Reports which threads wait for which locks. run opens the dump, analyses its locks with the help
// of an object graph, derives the chains of waits and renders all of it as one model. Threads are
// named by their index in LockAnalysis::threads throughout, in cycles, owners, waiter lists and
// chains, with NO_THREAD for none. Chains are worked out before output, so text and JSON tell the
// same ones.
std::string quoted(const ThreadLocks& t) {
    return "\"" + validUtf8(t.thread.name) + "\"";
}

// Falls back to "?" when the object or its class cannot be read, so one bad record does not stop
// the report.
std::string className(const Dump& d, uint64_t object) {
    Expected<Object> o = d.object(object);
    Expected<const Class*> c = o ? o->klass() : Expected<const Class*>(o.error());
    return c ? (*c)->javaName() : "?";
}

// How a thread waits for a lock: the words of its lock line.
std::string how(const LockAnalysis& a, size_t thread, uint64_t lock) {
    const ThreadLocks& t = a.threads[thread];
    // A thread can only be waiting in its topmost frame, so the lines of frame 0 are enough. A
    // thread without frames has its lines in unplaced.
    const std::vector<LockLine>& lines = t.frames.empty() ? t.unplaced : t.frameLocks[0];
    for (const LockLine& l : lines) {
        if (l.object != lock) continue;
        switch (l.kind) {
            case LockLine::WaitingToLock:
                return "waiting to lock";
            case LockLine::WaitingToRelock:
                return "waiting to re-lock in wait()";
            case LockLine::WaitingOn:
                return "waiting on";
            case LockLine::ParkingFor:
                return "parking to wait for";
            // A thread in Object.wait can have both a locked line and a waiting line for the same
            // object. Holding is not waiting, so this leaves only the switch and the loop looks at
            // the next line.
            case LockLine::Locked:
                break;
        }
    }
    // Reached when no line tells how the thread waits for this lock, so the caller still gets
    // words to print.
    return "waiting for";
}

// The common shape for a lock's owner and for the threads of a chain. A missing tid becomes null,
// so the key is there either way.
void jsonThread(JsonOut& out, const ThreadLocks& t) {
    out.beginObject();
    out.key("name");
    out.str(t.thread.name);
    out.key("record");
    out.unum(t.thread.offset);
    out.key("tid");
    if (t.tid)
        out.num(*t.tid);
    else
        out.null();
    out.endObject();
}

// Threads that wait for a lock someone holds, and are not on a cycle
// already reported: where the chains start.
std::vector<size_t> chainStarts(const LockAnalysis& a) {
    // Indexed like a.threads, which makes the test below a plain lookup.
    std::vector<bool> onCycle(a.threads.size(), false);
    for (const auto& cycle : a.deadlocks)
        for (size_t t : cycle) onCycle[t] = true;
    std::vector<size_t> out;
    // A thread in the middle of another's chain is a start too; chainsFrom deals with the overlap.
    for (size_t i = 0; i < a.threads.size(); ++i)
        if (!onCycle[i] && a.threads[i].waitsForThread != NO_THREAD) out.push_back(i);
    return out;
}

// A chain to tell: from its start, each thread and the one it waits for, up
// to one that waits for nobody, one met again (the chain ends in a deadlock),
// or one whose waits an earlier chain told already (it goes on as above).
// So every wait is told once, however many chains share it.
struct Chain {
    // In the order of waiting. With deadlock set, the last entry repeats an earlier one, to show
    // where the chain closes.
    std::vector<size_t> threads;
    bool deadlock = false;
    bool asAbove = false;
};

// Follows waitsForThread from each start. If A -> B -> C was told first, a later start D that
// waits for B gives D, B and stops there as above. The order of the starts thus decides which
// chain is told in full.
std::vector<Chain> chainsFrom(const LockAnalysis& a, const std::vector<size_t>& starts) {
    std::vector<char> told(a.threads.size(), 0);
    std::vector<Chain> out;
    for (size_t s : starts) {
        Chain c;
        // The threads of this chain only. It is also what ends the walk when the waits run in a
        // circle.
        std::unordered_set<size_t> onIt;
        for (size_t t = s; t != NO_THREAD && t < a.threads.size();
             t = a.threads[t].waitsForThread) {
            c.threads.push_back(t);
            // The thread was added just before this test, so it is listed twice: D waiting for A,
            // with A and B waiting for each other, gives D, A, B, A.
            if (!onIt.insert(t).second) {
                c.deadlock = true;
                break;
            }
            // The start is exempt, or a thread that an earlier chain passed through would end its
            // own chain at once. A told thread that waits for nobody is simply the end, with
            // nothing above to refer to. A second chain into a cycle already told stops here, so
            // it is marked asAbove and not deadlock.
            if (t != s && told[t] && a.threads[t].waitsForThread != NO_THREAD) {
                c.asAbove = true;
                break;
            }
        }
        // Marked after the walk, so that told speaks of earlier chains and onIt of the current
        // one.
        for (size_t t : c.threads) told[t] = 1;
        out.push_back(std::move(c));
    }
    return out;
}

// ---- the model ---------------------------------------------------------------

// The dump's locks: the deadlocks, every lock someone holds or waits for, and
// the chains of waits that start outside a deadlock.
struct Locks {
    // Not owned: it points to the Dump in run, which must outlive the model.
    const Dump* dump;
    LockAnalysis analysis;
    // Their thread numbers are indexes into analysis.threads, so the two must stay together.
    std::vector<Chain> chains;
};

// A deadlock is a finding, not a failure; scripts have to look for it in the output.
int exitStatus(const Locks&) {
    return 0;
}

// ---- as text --------------------------------------------------------------------

void printText(const Locks& m) {
    const Dump& d = *m.dump;
    const LockAnalysis& an = m.analysis;
    if (an.deadlocks.empty()) printLine("no deadlock");
    for (const auto& cycle : an.deadlocks) {
        printLine("deadlock of " + std::to_string(cycle.size()) + " threads:");
        for (size_t t : cycle) {
            const ThreadLocks& tl = an.threads[t];
            // waitsForThread is used as an index without a test for NO_THREAD. That relies on the
            // threads of a cycle waiting for one another, so that each of them has a holder to
            // name.
            printLine("  " + quoted(tl) + " " + how(an, t, tl.waitsForLock) + " " +
                      formatObjectRef(d, tl.waitsForLock) + ", held by " +
                      quoted(an.threads[tl.waitsForThread]));
        }
    }
    for (const LockInfo& li : an.locks) {
        printLine("");
        printLine(formatObjectRef(d, li.object) +
                  (li.synchronizer ? " (synchronizer)" : " (monitor)") + ", " +
                  (li.owner == NO_THREAD ? std::string("held by no thread")
                                         : "held by " + quoted(an.threads[li.owner])));
        // The blocked threads come before the waiting ones. The latter wait for a notification
        // rather than for the holder, and how() gives the words for both.
        for (size_t t : li.blocked)
            printLine("  " + how(an, t, li.object) + ": " + quoted(an.threads[t]));
        for (size_t t : li.waiting)
            printLine("  " + how(an, t, li.object) + ": " + quoted(an.threads[t]));
    }
    if (!m.chains.empty()) {
        printLine("");
        printLine("chains:");
    }
    for (const Chain& c : m.chains) {
        const std::vector<size_t>& chain = c.threads;
        // chain[0] exists because chainsFrom adds the start before it tests anything.
        std::string line = "  " + quoted(an.threads[chain[0]]);
        // The lock between two threads is the one the earlier of them waits for, hence chain[i -
        // 1]: A -> lock of A -> B.
        for (size_t i = 1; i < chain.size(); ++i)
            line += " -> " + formatObjectRef(d, an.threads[chain[i - 1]].waitsForLock) + " -> " +
                    quoted(an.threads[chain[i]]);
        // At most one of the two endings is added, since chainsFrom stops at whichever it meets
        // first.
        if (c.deadlock) line += " (deadlock)";
        if (c.asAbove) line += " -> ... (as above)";
        printLine(line);
    }
}

// ---- as JSON --------------------------------------------------------------------

void writeJson(JsonOut& out, const Locks& m) {
    const Dump& d = *m.dump;
    const LockAnalysis& an = m.analysis;
    out.beginObject();
    out.key("deadlocks");
    out.beginArray();
    for (const auto& cycle : an.deadlocks) {
        out.beginObject();
        out.key("threads");
        out.beginArray();
        for (size_t t : cycle) {
            const ThreadLocks& tl = an.threads[t];
            out.beginObject();
            out.key("name");
            // The raw name is enough here, as JsonOut::str makes it valid UTF-8 and the writer
            // adds quotes and escapes.
            out.str(tl.thread.name);
            out.key("record");
            out.unum(tl.thread.offset);
            out.key("tid");
            if (tl.tid)
                out.num(*tl.tid);
            else
                out.null();
            out.key("waitsFor");
            out.unum(tl.waitsForLock);
            out.key("class");
            out.str(className(d, tl.waitsForLock));
            out.key("how");
            out.str(how(an, t, tl.waitsForLock));
            out.endObject();
        }
        out.endArray();
        out.endObject();
    }
    out.endArray();
    out.key("locks");
    out.beginArray();
    for (const LockInfo& li : an.locks) {
        out.beginObject();
        out.key("object");
        out.unum(li.object);
        out.key("class");
        out.str(className(d, li.object));
        out.key("kind");
        out.str(li.synchronizer ? "synchronizer" : "monitor");
        out.key("owner");
        if (li.owner == NO_THREAD)
            out.null();
        else
            jsonThread(out, an.threads[li.owner]);
        // Both lists have entries of the same shape, so one loop writes them, with the list name
        // also serving as the key.
        for (const char* list : {"blocked", "waiting"}) {
            out.key(list);
            out.beginArray();
            for (size_t t : std::string(list) == "blocked" ? li.blocked : li.waiting) {
                out.beginObject();
                out.key("name");
                out.str(an.threads[t].thread.name);
                out.key("record");
                out.unum(an.threads[t].thread.offset);
                out.key("how");
                out.str(how(an, t, li.object));
                out.endObject();
            }
            out.endArray();
        }
        out.endObject();
    }
    out.endArray();
    out.key("chains");
    out.beginArray();
    for (const Chain& c : m.chains) {
        // A chain that ends in a deadlock lists the thread met again once.
        std::vector<size_t> chain = c.threads;
        // Works on the copy, so the model stays as it was: D, A, B, A is written as D, A, B, and
        // "endsInDeadlock" tells the rest.
        if (c.deadlock) chain.pop_back();
        out.beginObject();
        out.key("threads");
        out.beginArray();
        for (size_t t : chain) jsonThread(out, an.threads[t]);
        out.endArray();
        out.key("locks");
        out.beginArray();
        // 0 means that the thread waits for no lock, which is possible for the last one of a
        // chain. "locks" can therefore be one shorter than "threads".
        for (size_t t : chain)
            if (an.threads[t].waitsForLock) out.unum(an.threads[t].waitsForLock);
        out.endArray();
        out.key("endsInDeadlock");
        out.boolean(c.deadlock);
        out.key("goesOnAsAbove");
        out.boolean(c.asAbove);
        out.endObject();
    }
    out.endArray();
    out.endObject();
}

// ---- the verb ---------------------------------------------------------------------

int run(const Verb& verb, const Args& a) {
    if (a.positional.size() != 1) return usageError(verb, "locks takes one FILE");
    std::optional<Dump> d = openDump(a.positional[0]);
    if (!d) return 2;
    Graph graph = Graph::build(*d, GraphOptions{false});
    Expected<LockAnalysis> la = analyzeLocks(*d, &graph);
    // The dump could be opened but not analysed, so the status is 1 and not 2 as above.
    if (!la) {
        std::fprintf(stderr, "pldr locks: %s\n", la.error().message().c_str());
        return 1;
    }
    // Has to come before the analysis is moved into the model below, which leaves *la without its
    // threads. The chains stay valid after the move because they hold indexes, not pointers.
    std::vector<Chain> chains = chainsFrom(*la, chainStarts(*la));
    // The model takes the address of the Dump inside d, which is valid until run returns, so
    // rendering must be finished by then.
    return render(a, Locks{&*d, std::move(*la), std::move(chains)});
}

}  // namespace

// The verb has no options besides the format. The waiting words in the help are those how()
// returns, and the JSON keys those writeJson writes, so a change there belongs here too.
const Verb LOCKS_VERB = {
    "locks",
    "monitors and synchronizers waited for, their owners, deadlocks",
    "usage: pldr locks [--format=text|json] FILE\n"
    "\n"
    "Every monitor and ownable synchronizer that some thread waits for, who holds\n"
    "it and who waits, the chains of threads waiting for each other, and deadlock\n"
    "cycles first. A thread waits to lock a monitor (BLOCKED), to re-lock it after\n"
    "Object.wait, on it in Object.wait (which waits for a notification, not for its\n"
    "holder), or is parked (Thread.parkBlocker); a parked thread waits for a holder\n"
    "when the blocker is an AbstractOwnableSynchronizer (ReentrantLock, ...) with an\n"
    "exclusiveOwnerThread. The exit status is 0 with or without a deadlock.\n"
    "\n"
    "Text: first \"no deadlock\", or per cycle\n"
    "  deadlock of N threads:\n"
    "    \"A\" waiting to lock java.lang.Object@1234, held by \"B\"\n"
    "    \"B\" parking to wait for java.util.concurrent.locks.ReentrantLock$NonfairSync@5678, "
    "held by \"A\"\n"
    "then, after an empty line, per lock:\n"
    "  CLASS@OFFSET (monitor|synchronizer), held by \"NAME\"|held by no thread\n"
    "    HOW: \"NAME\"            (one per waiting thread: waiting to lock, waiting to\n"
    "                             re-lock in wait(), waiting on, parking to wait for)\n"
    "and last the chains that end outside a cycle:\n"
    "  chains:\n"
    "    \"A\" -> CLASS@OFFSET -> \"B\" -> CLASS@OFFSET -> \"C\"\n"
    "A chain that reaches a thread whose waits an earlier chain told stops there,\n"
    "with \" -> ... (as above)\" (in JSON goesOnAsAbove), so that each wait is told once.\n"
    "\n"
    "JSON (--format=json): one object\n"
    "  {\"deadlocks\": [{\"threads\": [{\"name\", \"record\", \"tid\", \"waitsFor\": OFFSET, "
    "\"class\",\n"
    "                               \"how\"}]}],\n"
    "   \"locks\": [{\"object\": OFFSET, \"class\", \"kind\": \"monitor\"|\"synchronizer\",\n"
    "              \"owner\": {\"name\", \"record\", \"tid\"}|null,\n"
    "              \"blocked\": [{\"name\", \"record\", \"how\"}], \"waiting\": [the same]}],\n"
    "   \"chains\": [{\"threads\": [{\"name\", \"record\", \"tid\"}], \"locks\": [OFFSET],\n"
    "               \"endsInDeadlock\": B, \"goesOnAsAbove\": B}]}\n",
    {},
    {"text", "json"},
    run,
};

}  // namespace pldrcli
