// pldr threads: every thread with its frames, lock lines and live locals, as
// text, JSON or in the layout of the JVM's own thread dump.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Render.h"
#include "Threads.h"
#include "Verbs.h"
#include "pldr/Graph.h"
#include "pldr/Provenance.h"
#include "pldr/Retained.h"
#include "pldr/Text.h"

namespace pldrcli {

using namespace pldr;

namespace {

// Offsets here are signed, so both special cases are settled before the cast: a negative one
// turned into uint64_t would become a huge offset, and 0 stands for an object that has no record.
std::string objectRef(const Dump& d, int64_t off) {
    if (off == 0) return "<no record>";
    if (off < 0) return "<bad offset " + std::to_string(off) + ">";
    return formatObjectRef(d, static_cast<uint64_t>(off));
}

// Reading the object and then its class can each fail. Either failure gives "?", so one unreadable
// object costs a name in the output and not the whole report.
std::string className(const Dump& d, uint64_t object) {
    Expected<Object> o = d.object(object);
    if (!o) return "?";
    Expected<const Class*> c = o->klass();
    return c ? (*c)->javaName() : "?";
}

// These words serve the text, the jstack layout and, through writeLockJson, the "kind" values of
// the JSON. Changing one changes all three formats and has to be matched in the help text below.
// With no default case, a compiler can warn about a new Kind that has no words.
const char* lockWords(LockLine::Kind k) {
    switch (k) {
        case LockLine::Locked:
            return "locked";
        case LockLine::WaitingToLock:
            return "waiting to lock";
        case LockLine::WaitingOn:
            return "waiting on";
        case LockLine::WaitingToRelock:
            return "waiting to re-lock in wait()";
        case LockLine::ParkingFor:
            return "parking to wait for";
    }
    // Reached only by a value outside the kinds listed above.
    return "?";
}

// Cuts the joined details back into single strings for the JSON array. "parked, interrupted" has
// its comma at 6, which gives "parked"; the scan resumes at 8, gives "interrupted" and ends. An
// empty text never enters the loop and gives an empty array, not one empty string.
std::vector<std::string> stateDetails(int32_t state) {
    std::vector<std::string> out;
    std::string s = threadStateDetails(state);
    for (size_t at = 0; at < s.size();) {
        size_t comma = s.find(", ", at);
        out.push_back(s.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        at = comma == std::string::npos ? s.size() : comma + 2;
    }
    return out;
}

// ---- the layout of the JVM's thread dump -----------------------------------

std::string address(uint64_t off) {
    // "0x", sixteen digits and the final zero take 19 bytes, so every 64-bit value fits. Offset
    // 1234 comes out as 0x00000000000004d2.
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(off));
    return buf;
}

// The first matching bit decides, in the order object wait, parked, sleeping. A waiting thread
// with none of these bits keeps the bare state name, as do RUNNABLE, NEW and TERMINATED.
std::string jstackState(int32_t s) {
    std::string name = threadStateName(s);
    if (name == "BLOCKED") return "BLOCKED (on object monitor)";
    if (name == "WAITING" || name == "TIMED_WAITING") {
        if (s & THREAD_STATE_IN_OBJECT_WAIT) return name + " (on object monitor)";
        if (s & THREAD_STATE_PARKED) return name + " (parking)";
        if (s & THREAD_STATE_SLEEPING) return name + " (sleeping)";
    }
    return name;
}

// The order of the tests matters. BLOCKED comes first, so a blocked thread that also has the
// object-wait bit shows as waiting for monitor entry. The wait bit comes before the WAITING names,
// which would otherwise turn every Object.wait() into "waiting on condition". NEW and TERMINATED
// get an empty text.
std::string jstackStatus(int32_t s) {
    std::string name = threadStateName(s);
    if (name == "BLOCKED") return "waiting for monitor entry";
    if (s & THREAD_STATE_IN_OBJECT_WAIT) return "in Object.wait()";
    if (name == "WAITING" || name == "TIMED_WAITING") return "waiting on condition";
    if (name == "RUNNABLE") return "runnable";
    return "";
}

// Lock lines and the list of ownable synchronizers both write objects this way, so one object has
// the same address wherever it appears and a reader of the dump can match holder and waiter by it.
std::string jstackObject(const Dump& d, uint64_t off) {
    return "<" + address(off) + "> (a " + className(d, off) + ")";
}

std::string jstackLock(const Dump& d, const LockLine& l) {
    // The JVM's own text has two spaces after "parking to wait for".
    std::string words = l.kind == LockLine::ParkingFor ? "parking to wait for " : lockWords(l.kind);
    // Adds one space after the words; the second one for ParkingFor is already part of its words.
    return "\t- " + words + " " + jstackObject(d, l.object);
}

// Locks that belong to no frame come first, then each frame with its own locks right under it.
// t.frameLocks runs parallel to t.frames and needs an entry, even an empty one, for every frame.
// The deadlock section prints its stacks through here too.
void printJstackFrames(const Dump& d, const ThreadLocks& t) {
    for (const LockLine& l : t.unplaced) printLine(jstackLock(d, l));
    for (size_t i = 0; i < t.frames.size(); ++i) {
        printLine("\t" + frameLine(t.frames[i], true));
        for (const LockLine& l : t.frameLocks[i]) printLine(jstackLock(d, l));
    }
}

// The JVM's deadlock section, after the threads: each cycle with what every
// thread of it waits for and who holds that, then the stacks of its threads.
// A monitor has no address of its own in the file: the object's stands for it.
void printJstackDeadlocks(const Dump& d, const LockAnalysis& a) {
    for (const std::vector<size_t>& cycle : a.deadlocks) {
        printLine("Found one Java-level deadlock:");
        printLine("=============================");
        for (size_t t : cycle) {
            const ThreadLocks& tl = a.threads[t];
            // waitsForThread is an index into a.threads, so every thread of a cycle must have a
            // holder there. It fits the full list of the analysis only, not a filtered one.
            const ThreadLocks& holder = a.threads[tl.waitsForThread];
            printLine("\"" + validUtf8(tl.thread.name) + "\":");
            const std::string object = address(tl.waitsForLock);
            const std::string cls = className(d, tl.waitsForLock);
            // The thread records only the object it waits for; whether that is a monitor or a
            // synchronizer stands in a.locks. An object not found there is worded as a monitor.
            bool synchronizer = false;
            for (const LockInfo& li : a.locks)
                if (li.object == tl.waitsForLock) synchronizer = li.synchronizer;
            if (synchronizer) {
                printLine("  waiting for ownable synchronizer " + object + ", (a " + cls + "),");
            } else {
                printLine("  waiting to lock monitor " + object + " (object " + object + ", a " +
                          cls + "),");
            }
            printLine("  which is held by \"" + validUtf8(holder.thread.name) + "\"");
            printLine("");
        }
        printLine("Java stack information for the threads listed above:");
        printLine("===================================================");
        // A second pass over the same cycle, since the layout wants all the waits of a cycle
        // listed before the first stack.
        for (size_t t : cycle) {
            printLine("\"" + validUtf8(a.threads[t].thread.name) + "\":");
            printJstackFrames(d, a.threads[t]);
        }
        printLine("");
    }
    // Without a cycle the loop has printed nothing, and returning here keeps a "Found 0
    // deadlocks." line out.
    if (a.deadlocks.empty()) return;
    const size_t n = a.deadlocks.size();
    printLine("Found " + std::to_string(n) + (n == 1 ? " deadlock." : " deadlocks."));
    printLine("");
}

void printJstackThread(const Dump& d, const ThreadLocks& t) {
    const Thread& th = t.thread;
    std::string head = "\"" + validUtf8(th.name) + "\"";
    if (t.tid) head += " #" + std::to_string(*t.tid);
    // As the JVM's own dump of all threads (Thread.dump_to_file) marks them.
    if (th.isVirtual()) head += " virtual";
    if (th.isDaemon()) head += " daemon";
    // The fields are written out even though their values are fixed, so that the line keeps the
    // shape a parser expects. The two spaces before the bracket stay when the status is empty, as
    // for a NEW thread.
    head += " prio=" + std::to_string(th.priority) +
            " os_prio=0 cpu=0.00ms elapsed=0.00s tid=" + address(0) + " nid=0x0 " +
            jstackStatus(th.state) + "  [" + address(0) + "]";
    printLine(head);
    printLine("   java.lang.Thread.State: " + jstackState(th.state));
    printJstackFrames(d, t);
    printLine("");
    printLine("   Locked ownable synchronizers:");
    // The section is printed for each thread, also one that owns nothing: then this line stands
    // alone and the loop below adds none.
    if (t.ownableSynchronizers.empty()) printLine("\t- None");
    for (uint64_t s : t.ownableSynchronizers) printLine("\t- " + jstackObject(d, s));
    printLine("");
}

// ---- selection and grouping -------------------------------------------------

bool knownState(const std::string& s) {
    // The comparison is exact, so the caller has to upper-case its input first. run later compares
    // the accepted names with those of threadStateName, so the spelling here must agree with that
    // function.
    static const char* const names[] = {"RUNNABLE",      "BLOCKED", "WAITING",
                                        "TIMED_WAITING", "NEW",     "TERMINATED"};
    for (const char* n : names)
        if (s == n) return true;
    return false;
}

// The threads a group's line names; the JSON form lists them all.
constexpr size_t GROUP_NAMES_SHOWN = 20;

// Virtual and platform threads never share a group.
std::string stackKey(const ThreadLocks& t) {
    // The key holds the state's name and not its raw bits, so threads that differ only in details
    // such as "interrupted" still meet in one group. Locks and locals play no part either. Line
    // numbers do: the same method at Main.java:12 and at Main.java:13 makes two groups.
    std::string key = (t.thread.isVirtual() ? "virtual " : "platform ") +
                      std::string(threadStateName(t.thread.state));
    for (const Frame& f : t.frames) key += "\n" + frameLine(f);
    return key;
}

// ---- the models ------------------------------------------------------------

// The threads asked for, in the dump's order, with their locks.
struct ThreadList {
    // The pointers in this struct are borrowed from locals of run, which must outlive it.
    const Dump* dump;
    std::string file;
    // The analysis of the whole dump, whatever the filters left in `threads`; the deadlock section
    // needs it unfiltered.
    const LockAnalysis* locks;
    std::vector<const ThreadLocks*> threads;
    ThreadForm form;
    bool attachedWithoutLocals;
};

// The same threads by stack: one group per state and stack.
struct ThreadGroups {
    const Dump* dump;
    // No group is ever empty, since one is created only together with its first member. The
    // printers below rely on this when they take g[0] to speak for the group.
    std::vector<std::vector<const ThreadLocks*>> groups;
};

// Groups come out in the order in which their first thread stands in the list, not in the order of
// the keys: the map only finds the index of a group.
ThreadGroups groupsOf(const ThreadList& list) {
    ThreadGroups m{list.dump, {}};
    std::map<std::string, size_t> byKey;
    for (const ThreadLocks* t : list.threads) {
        // Offers the index a new group would get; for a known key emplace leaves the old index in
        // place. With the keys A, B, A the first two get 0 and 1, and the third offers 2 but finds
        // 0, so its thread joins the first group.
        auto [it, fresh] = byKey.emplace(stackKey(*t), m.groups.size());
        if (fresh) m.groups.emplace_back();
        m.groups[it->second].push_back(t);
    }
    // Members in the order the JVM numbered them, those without a tid last.
    for (auto& g : m.groups) {
        std::stable_sort(g.begin(), g.end(), [](const ThreadLocks* x, const ThreadLocks* y) {
            // Two threads without a tid compare as equal, which keeps the ordering strict as the
            // sort demands, and the stable sort leaves them in list order. Tids 5, none, 3 become
            // 3, 5, none.
            if (!x->tid || !y->tid) return x->tid.has_value() && !y->tid.has_value();
            return *x->tid < *y->tid;
        });
    }
    return m;
}

// The result does not depend on the model: a list that the filters left empty gives 0 as well.
int exitStatus(const ThreadList&) {
    return 0;
}

int exitStatus(const ThreadGroups&) {
    return 0;
}

// ---- as text, JSON and jstack ----------------------------------------------------

void printText(const ThreadList& m) {
    if (m.attachedWithoutLocals) {
        printLine(ATTACHED_NOTE);
        printLine("");
    }
    for (const ThreadLocks* t : m.threads) {
        printThreadText(*m.dump, *t, m.form);
        printLine("");
    }
}

void writeJson(JsonOut& out, const ThreadList& m) {
    out.beginObject();
    out.key("attachedWithoutLocals");
    // Written whether true or false, while the text form prints its note only when it is true.
    out.boolean(m.attachedWithoutLocals);
    out.key("threads");
    out.beginArray();
    for (const ThreadLocks* t : m.threads) writeThreadJson(out, *m.dump, *t, m.form);
    out.endArray();
    out.endObject();
}

// As the JVM's own thread dump (jcmd Thread.print -l) lays it out.
void printJstack(const ThreadList& m) {
    // The time is broken down as UTC, so the same file gives the same first line in every time
    // zone. If the value cannot be converted, buf keeps its "?".
    auto created = static_cast<time_t>(m.dump->header().created);
    struct tm tmv;
    char buf[64] = "?";
    if (gmtime_r(&created, &tmv)) std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv);
    printLine(buf);
    printLine("Full thread dump (pldr, from the dump " + m.file + "):");
    printLine("");
    for (const ThreadLocks* t : m.threads) printJstackThread(*m.dump, *t);
    // Takes the full analysis and not m.threads, because the cycles and waitsForThread hold
    // positions in the analysis's own list.
    printJstackDeadlocks(*m.dump, *m.locks);
}

void printText(const ThreadGroups& m) {
    for (const auto& g : m.groups) {
        // Kind, state and frame lines are all part of the grouping key, so the first member can
        // answer for the whole group.
        const bool isVirtual = g[0]->thread.isVirtual();
        std::string names;
        // Thousands of parked virtual threads make one group: its line names the first.
        const size_t shown = std::min(g.size(), GROUP_NAMES_SHOWN);
        for (size_t i = 0; i < shown; ++i) {
            const ThreadLocks* t = g[i];
            // An empty string marks the first name reliably, since even an unnamed thread adds its
            // two quotes or its tid.
            if (!names.empty()) names += ", ";
            // Virtual threads are mostly unnamed: those go by their tid.
            if (isVirtual && t->thread.name.empty() && t->tid)
                names += "#" + std::to_string(*t->tid);
            else
                names += "\"" + validUtf8(t->thread.name) + "\"";
        }
        // A group of 25 names 20 threads and ends with " and 5 more"; the count at the start of
        // the line is still 25.
        if (shown < g.size()) names += " and " + std::to_string(g.size() - shown) + " more";
        printLine(std::to_string(g.size()) + (isVirtual ? " virtual" : "") +
                  (g.size() == 1 ? " thread" : " threads") +
                  " state=" + threadStateName(g[0]->thread.state) + ": " + names);
        for (const Frame& f : g[0]->frames) printLine("  " + frameLine(f));
        printLine("");
    }
}

void writeJson(JsonOut& out, const ThreadGroups& m) {
    out.beginObject();
    out.key("groups");
    out.beginArray();
    for (const auto& g : m.groups) {
        out.beginObject();
        out.key("state");
        out.str(threadStateName(g[0]->thread.state));
        out.key("virtual");
        out.boolean(g[0]->thread.isVirtual());
        out.key("threads");
        out.beginArray();
        for (const ThreadLocks* t : g) {
            out.beginObject();
            out.key("name");
            out.str(t->thread.name);
            out.key("tid");
            if (t->tid)
                out.num(*t->tid);
            else
                out.null();
            out.key("record");
            out.unum(t->thread.offset);
            out.endObject();
        }
        out.endArray();
        out.key("frames");
        out.beginArray();
        // Locks and locals differ from thread to thread, so a group's frames go without them. The
        // "record" of each frame is that of the first member, the one with the lowest tid if any
        // has one; the frame's text holds for all of them.
        for (const Frame& f : g[0]->frames) writeFrameJson(out, *m.dump, f, nullptr, false);
        out.endArray();
        out.endObject();
    }
    out.endArray();
    out.endObject();
}

// ---- the verb ---------------------------------------------------------------------

int run(const Verb& verb, const Args& a) {
    // An empty set means no filter on the state.
    std::set<std::string> states;
    if (a.has("state")) {
        std::string list = a.get("state");
        // The bound is <= so that an empty piece at the end is seen and refused. For "WAITING,"
        // the comma is at 7 and the next start is 8, equal to the size: one more round yields ""
        // and a usage error. With < the stray comma would pass unnoticed.
        for (size_t at = 0; at <= list.size();) {
            size_t comma = list.find(',', at);
            std::string s =
                list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
            // Makes --state=waiting work. The inner cast is needed because toupper is undefined
            // for negative values, which a plain char can have for bytes outside ASCII.
            for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            if (!knownState(s))
                return usageError(verb,
                                  "--state takes RUNNABLE, BLOCKED, WAITING, TIMED_WAITING, "
                                  "NEW or TERMINATED, not \"" +
                                      s + "\"");
            states.insert(s);
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
    }
    // Options that do not go together are refused before the dump is opened, so a wrong command
    // line fails without the cost of reading and analysing a file.
    bool group = a.has("group");
    if (group && a.format == "jstack")
        return usageError(verb, "--group does not go with --format=jstack");
    bool retained = a.has("retained");
    if (retained && group) return usageError(verb, "--retained does not go with --group");
    if (retained && a.format != "text")
        return usageError(verb, "--retained goes with the text output only");
    ThreadForm form;
    form.locals = !a.has("no-locals") && !group;
    if (a.positional.size() != 1) return usageError(verb, "threads takes one FILE");
    std::optional<Dump> d = openDump(a.positional[0]);
    // 2 stands for a file that could not be opened; the analyses below return 1 when they fail.
    if (!d) return 2;
    std::optional<Retained> sizes;
    if (retained) {
        Expected<Retained> r = computeRetained(*d);
        if (!r) {
            std::fprintf(stderr, "pldr threads: %s\n", r.error().message().c_str());
            return 1;
        }
        sizes.emplace(std::move(*r));
        // form holds only a pointer, so `sizes` is declared outside this block to live until the
        // output is done. This also has to happen before form is copied into the list.
        form.retained = &*sizes;
    }
    Graph graph = Graph::build(*d, GraphOptions{false});
    Expected<LockAnalysis> locks = analyzeLocks(*d, &graph);
    if (!locks) {
        std::fprintf(stderr, "pldr threads: %s\n", locks.error().message().c_str());
        return 1;
    }
    std::vector<const ThreadLocks*> chosen;
    // Filtering comes after the analysis, so a thread left out still counts as a holder or as part
    // of a deadlock. A thread must pass both filters. The chosen pointers lead into
    // locks->threads, which must not change from here on.
    for (const ThreadLocks& t : locks->threads) {
        // The pattern is matched against the name as it is printed, with invalid bytes already
        // escaped, so a name copied from the output finds its thread.
        if (a.has("name") && !globMatch(a.get("name"), validUtf8(t.thread.name))) continue;
        if (!states.empty() && !states.count(threadStateName(t.thread.state))) continue;
        chosen.push_back(&t);
    }

    ThreadList list{&*d,  a.positional[0],          &*locks, std::move(chosen),
                    form, attachedWithoutLocals(*d)};
    if (group) return render(a, groupsOf(list));
    // The jstack layout exists only for the plain list and is printed directly; the other formats
    // go through render.
    if (a.format == "jstack") {
        printJstack(list);
        return 0;
    }
    return render(a, list);
}

}  // namespace

std::string frameLine(const Frame& f, bool jvmNames) {
    // If the class cannot be read, these defaults give "at ?.method(Unknown Source)", or (Native
    // Method) for a native frame. The frame is still listed.
    std::string cls = "?", source;
    Expected<const Class*> c = f.declaringClass();
    if (c) {
        cls = (*c)->javaName();
        // The one '.' of a hidden class's signature stands before its suffix.
        if (jvmNames && (*c)->signature.find('.') != std::string_view::npos) {
            // The test looks at the signature because there packages are separated by '/', whereas
            // in the Java name nearly every class has a '.'. The last '.' is the one before the
            // suffix: pkg.Main$$Lambda.0x10 becomes pkg.Main$$Lambda/0x10. This needs javaName to
            // keep that '.'.
            cls[cls.rfind('.')] = '/';
        }
        // "NoSource" is a marker and not a file name; leaving source empty leads to (Unknown
        // Source) below.
        if ((*c)->sourceFile != "NoSource") source = validUtf8((*c)->sourceFile);
    }
    std::string where;
    if (f.isNative()) {
        where = "Native Method";
    } else {
        Expected<int32_t> line = f.line();
        // A failed lookup and a negative line are treated alike: the file name is shown without a
        // number. Main.java with 12 gives (Main.java:12), with -1 it gives (Main.java).
        int32_t ln = line ? *line : -1;
        if (source.empty())
            where = "Unknown Source";
        else if (ln >= 0)
            where = source + ":" + std::to_string(ln);
        else
            where = source;
    }
    return "at " + validUtf8(cls) + "." + validUtf8(f.methodName) + "(" + where + ")";
}

// Returns the line without indentation; the caller adds its own.
std::string lockLineText(const Dump& d, const LockLine& l) {
    return std::string("- ") + lockWords(l.kind) + " " + formatObjectRef(d, l.object);
}

// The tid, "virtual=true" and the details appear only when there is something to say, while daemon
// is always written as true or false. A parser therefore has to go by the keys and not by
// position.
std::string threadHeader(const Dump& d, const ThreadLocks& t) {
    const Thread& th = t.thread;
    std::string head = "\"" + validUtf8(th.name) + "\"";
    if (t.tid) head += " tid=" + std::to_string(*t.tid);
    if (th.isVirtual()) head += " virtual=true";
    head += " prio=" + std::to_string(th.priority) +
            " daemon=" + (th.isDaemon() ? "true" : "false") + " state=" + threadStateName(th.state);
    std::string details = threadStateDetails(th.state);
    if (!details.empty()) head += " (" + details + ")";
    head += " object=" + objectRef(d, th.objectOffset) + " record=" + std::to_string(th.offset);
    return head;
}

void printFrameLocals(const Dump& d, const Frame& f, const char* indent) {
    Expected<std::vector<Local>> locals = f.locals();
    if (!locals) {
        // The error takes the place of the locals, so the remaining frames of the thread are still
        // printed.
        printLine(std::string(indent) + "<error: " + locals.error().message() + ">");
        return;
    }
    for (const Local& l : *locals) {
        // Without a variable entry there is no name to show, so the slot number stands in, as in
        // "slot3".
        std::string name = l.variable ? validUtf8(l.name) : "slot" + std::to_string(l.slot);
        printLine(std::string(indent) + name + " = " + formatValue(d, l.value));
    }
}

void printThreadText(const Dump& d, const ThreadLocks& t, const ThreadForm& form) {
    printLine(threadHeader(d, t));
    for (const LockLine& l : t.unplaced) printLine("  " + lockLineText(d, l));
    // The thread claims frames but none were collected. They are read again here only to obtain
    // the error message, so that a damaged stack does not look like an empty one.
    if (t.frames.empty() && t.thread.frameCount > 0) {
        Expected<std::vector<Frame>> frames = t.thread.frames();
        if (!frames) printLine("  <error: " + frames.error().message() + ">");
    }
    for (size_t i = 0; i < t.frames.size(); ++i) {
        printLine("  " + frameLine(t.frames[i]));
        for (const LockLine& l : t.frameLocks[i]) printLine("  " + lockLineText(d, l));
        if (form.locals) printFrameLocals(d, t.frames[i], "      ");
        // Independent of form.locals: with --no-locals and --retained together, each frame still
        // gets its line for the biggest local.
        if (form.retained) {
            std::string biggest = biggestRetainedLocal(d, *form.retained, t.frames[i]);
            if (!biggest.empty()) printLine("      " + biggest);
        }
    }
    if (!t.ownableSynchronizers.empty()) {
        printLine("  Locked ownable synchronizers:");
        for (uint64_t s : t.ownableSynchronizers) printLine("  - " + formatObjectRef(d, s));
    }
}

void writeLockJson(JsonOut& out, const Dump& d, const LockLine& l) {
    out.beginObject();
    out.key("kind");
    out.str(lockWords(l.kind));
    out.key("object");
    out.unum(l.object);
    out.key("class");
    out.str(className(d, l.object));
    out.endObject();
}

// A null `locks` leaves the key out altogether, while an empty vector writes an empty array.
// Groups use the first, single threads the second.
void writeFrameJson(JsonOut& out, const Dump& d, const Frame& f, const std::vector<LockLine>* locks,
                    bool locals) {
    out.beginObject();
    out.key("record");
    out.unum(f.offset);
    Expected<const Class*> c = f.declaringClass();
    out.key("class");
    // An unreadable class is null here, although "text" further down shows it as "?".
    if (c)
        out.str((*c)->javaName());
    else
        out.null();
    out.key("method");
    out.str(f.methodName);
    out.key("source");
    if (c && (*c)->sourceFile != "NoSource")
        out.str((*c)->sourceFile);
    else
        out.null();
    Expected<int32_t> line = f.line();
    out.key("line");
    // As in frameLine, a failed lookup and a negative number both mean that the line is unknown.
    if (line && *line >= 0)
        out.num(*line);
    else
        out.null();
    out.key("native");
    out.boolean(f.isNative());
    out.key("text");
    out.str(frameLine(f));
    if (locks) {
        out.key("locks");
        out.beginArray();
        for (const LockLine& l : *locks) writeLockJson(out, d, l);
        out.endArray();
    }
    if (locals) {
        out.key("locals");
        out.beginArray();
        // The array is already open at this point, so locals that cannot be read give an empty
        // array and the JSON stays well formed. The error message appears in the text form only.
        Expected<std::vector<Local>> ls = f.locals();
        if (ls)
            for (const Local& l : *ls) {
                out.beginObject();
                out.key("name");
                if (l.variable)
                    out.str(l.name);
                else
                    out.null();
                out.key("slot");
                out.num(l.slot);
                out.key("signature");
                if (l.variable)
                    out.str(l.signature);
                else
                    out.null();
                out.key("value");
                writeValue(out, d, l.value);
                out.endObject();
            }
        out.endArray();
    }
    out.endObject();
}

void writeThreadJson(JsonOut& out, const Dump& d, const ThreadLocks& t, const ThreadForm& form) {
    const Thread& th = t.thread;
    out.beginObject();
    out.key("name");
    out.str(th.name);
    out.key("tid");
    if (t.tid)
        out.num(*t.tid);
    else
        out.null();
    out.key("record");
    out.unum(th.offset);
    out.key("object");
    // objectOffset is signed and may stand for a missing record, so it goes through offset() and
    // not through unum() like the record offsets.
    out.offset(th.objectOffset);
    out.key("virtual");
    out.boolean(th.isVirtual());
    out.key("priority");
    out.num(th.priority);
    out.key("daemon");
    out.boolean(th.isDaemon());
    out.key("state");
    out.str(threadStateName(th.state));
    out.key("stateBits");
    // The raw bits go out beside the name and the details, which are both derived from them.
    out.num(th.state);
    out.key("details");
    out.beginArray();
    for (const std::string& s : stateDetails(th.state)) out.str(s);
    out.endArray();
    out.key("locks");
    out.beginArray();
    // Only the locks that no frame could take; the others are written inside their frames.
    for (const LockLine& l : t.unplaced) writeLockJson(out, d, l);
    out.endArray();
    out.key("frames");
    out.beginArray();
    for (size_t i = 0; i < t.frames.size(); ++i)
        writeFrameJson(out, d, t.frames[i], &t.frameLocks[i], form.locals);
    out.endArray();
    out.key("ownableSynchronizers");
    out.beginArray();
    for (uint64_t s : t.ownableSynchronizers) {
        out.beginObject();
        out.key("object");
        out.unum(s);
        out.key("class");
        out.str(className(d, s));
        out.endObject();
    }
    out.endArray();
    out.endObject();
}

// Runs the analysis of the whole dump and picks the thread by its record offset. The result is a
// copy, since the analysis ends with this function. If the analysis fails or does not list the
// thread, the fallback still gives the frames, but no lock lines.
ThreadLocks locksOfThread(const Dump& d, const Thread& thread, const Graph* graph) {
    Expected<LockAnalysis> a = analyzeLocks(d, graph);
    if (a)
        for (const ThreadLocks& t : a->threads)
            if (t.thread.offset == thread.offset) return t;
    ThreadLocks t;
    t.thread = thread;
    Expected<std::vector<Frame>> frames = thread.frames();
    // When the frames cannot be read they stay empty, and printThreadText then reports the error
    // by way of frameCount.
    if (frames) t.frames = *frames;
    // Gives every frame an empty list of locks. The printers index frameLocks by frame number
    // without a check and would read past its end otherwise.
    t.frameLocks.resize(t.frames.size());
    return t;
}

// The help text repeats by hand what the functions above print, including the limit of 20 names
// per group, the lock words and the JSON keys, so a change there needs one here. The option names
// and formats in the tables at the end must match the strings that run tests for.
const Verb THREADS_VERB = {
    "threads",
    "every thread with its frames, lock lines and live locals",
    "usage: pldr threads [--name=GLOB] [--state=STATE[,STATE]] [--group] [--no-locals]\n"
    "                    [--retained] [--format=text|json|jstack] FILE\n"
    "\n"
    "Options: -n/--name GLOB keeps the threads whose name matches (* ? [...]);\n"
    "-s/--state keeps the threads in these states; -g/--group lists threads with\n"
    "the same state and frames once, with their names; --no-locals leaves the\n"
    "locals out; -r/--retained adds to each frame the local that retains most (text\n"
    "only, not with --group).\n"
    "\n"
    "Text: first, for a dump with no local variables at all (see `pldr help summary`),\n"
    "the line \"attached to a running JVM: no local variables\" and an empty line;\n"
    "then for each thread in list order, a block followed by an empty line:\n"
    "  \"NAME\" tid=TID[ virtual=true] prio=P daemon=true|false state=STATE[ (DETAILS)] "
    "object=CLASS@OFFSET record=OFFSET\n"
    "    TID is Thread.tid; virtual=true marks a virtual thread (its thread object is a\n"
    "    java.lang.VirtualThread); STATE is RUNNABLE, BLOCKED, WAITING, TIMED_WAITING, NEW or\n"
    "    TERMINATED; DETAILS lists sleeping, in Object.wait, parked, suspended,\n"
    "    interrupted, in native\n"
    "  at pkg.Class.method(Source.java:LINE) (one per frame, the top of the stack first;\n"
    "                                         (Native Method), (Source.java), (Unknown Source))\n"
    "  - locked CLASS@OFFSET                 (lock lines of the frame, as a thread dump:\n"
    "  - waiting to lock CLASS@OFFSET         blocked entering a monitor,\n"
    "  - waiting on CLASS@OFFSET              in Object.wait,\n"
    "  - waiting to re-lock in wait() CLASS@OFFSET   notified, blocked re-entering,\n"
    "  - parking to wait for CLASS@OFFSET     parked, from Thread.parkBlocker)\n"
    "      NAME = VALUE                      (one per live local, in table order)\n"
    "      biggest retained: NAME = VALUE, BYTES bytes retained\n"
    "                                        (--retained: of the frames with object or\n"
    "                                         array locals; see `pldr help retained`)\n"
    "  Locked ownable synchronizers:         (when the thread holds any: the\n"
    "  - CLASS@OFFSET                         AbstractOwnableSynchronizers it owns)\n"
    "The file does not say which frame took a monitor, nor how often: a monitor is\n"
    "shown at every frame that is a synchronized method of it (its `this`), so that one\n"
    "re-entered by such methods shows at each; else at the topmost frame that holds it\n"
    "in a live local, else at the bottommost frame whose `this` or class holds it in a\n"
    "field, else at the bottom frame. A frame that took it again in a synchronized\n"
    "block, or as a static synchronized method, cannot be told and shows none.\n"
    "Values: true, -9000000000, 1.5, NaN, -0.0, 'Q', \"text\", int[3]{1, 2, 3},\n"
    "pkg.Foo@1234 (class and object record offset), null, <no record>; enum constants\n"
    "as Type.NAME, boxed and atomic numbers by their value, class NAME for a\n"
    "java.lang.Class, java.util.ArrayList(size=3)@1234 for collections and maps.\n"
    "\n"
    "--group: \"N threads state=STATE: \\\"NAME\\\", \\\"NAME\\\"\" then the frames; virtual\n"
    "threads are grouped apart from platform threads, \"N virtual threads state=STATE: ...\",\n"
    "an unnamed one by its tid (#TID); a group names its first 20 threads by tid, then\n"
    "\"and N more\".\n"
    "\n"
    "--format=jstack: the layout of the JVM's own thread dump (jcmd Thread.print -l),\n"
    "for tools that read those; object addresses are record offsets, and cpu,\n"
    "elapsed, tid, nid and os_prio, which the dump does not hold, are 0. After the\n"
    "threads, every deadlock `pldr locks` finds, as the JVM prints it (\"Found one\n"
    "Java-level deadlock:\", the threads of the cycle with what each waits for and\n"
    "who holds it, their stacks, then \"Found N deadlocks.\"), all threads' deadlocks\n"
    "whatever --name and --state keep; a monitor's address there is its object's.\n"
    "\n"
    "JSON (--format=json): {\"attachedWithoutLocals\": B, \"threads\": [THREAD]} with\n"
    "  THREAD = {\"name\": S, \"tid\": N|null, \"record\": OFFSET, \"object\": OFFSET|null,\n"
    "            \"virtual\": B,\n"
    "            \"priority\": N, \"daemon\": B, \"state\": STATE, \"stateBits\": N,\n"
    "            \"details\": [S], \"locks\": [LOCK] (of a thread without frames),\n"
    "            \"frames\": [FRAME], \"ownableSynchronizers\": [{\"object\": OFFSET, "
    "\"class\": S}]}\n"
    "  FRAME  = {\"record\": OFFSET, \"class\": S|null, \"method\": S, \"source\": S|null,\n"
    "            \"line\": N|null, \"native\": B, \"text\": \"at ...\", \"locks\": [LOCK],\n"
    "            \"locals\": [{\"name\": S|null, \"slot\": N, \"signature\": S|null, \"value\": "
    "VALUE}]}\n"
    "            (no \"locals\" with --no-locals)\n"
    "  LOCK   = {\"kind\": \"locked\"|\"waiting to lock\"|\"waiting on\"|\n"
    "            \"waiting to re-lock in wait()\"|\"parking to wait for\", \"object\": OFFSET, "
    "\"class\": S}\n"
    "  VALUE  = {\"kind\": \"none\"|\"null\"|\"boolean\"|\"byte\"|\"char\"|\"short\"|\"int\"|"
    "\"long\"|\n"
    "            \"float\"|\"double\"|\"object\"|\"array\", \"offset\": OFFSET (objects, "
    "arrays),\n"
    "            \"class\": S (objects, arrays), \"length\": N (arrays), \"value\": the "
    "primitive\n"
    "            or the text of a java.lang.String, \"text\": the value as the text shows "
    "it}\n"
    "  With --group: {\"groups\": [{\"state\": STATE, \"virtual\": B,\n"
    "                  \"threads\": [{\"name\": S, \"tid\": N|null, \"record\": OFFSET}],\n"
    "                  \"frames\": [FRAME without locks and locals]}]}\n"
    "Texts are UTF-8; bytes of the dump that are not valid UTF-8 appear as \\xNN.\n",
    {{"name", 'n', true},
     {"state", 's', true},
     {"group", 'g', false},
     {"no-locals", 0, false},
     {"retained", 'r', false}},
    {"text", "json", "jstack"},
    run,
};

}  // namespace pldrcli
