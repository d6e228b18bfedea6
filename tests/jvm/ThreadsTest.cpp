// The thread section, frames and live locals on a real JVM: ThreadStates'
// threads read back through the reader and compared with what the Java
// program set; FrameDepths' stacks with and without a frame depth limit.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "DumpedRun.h"
#include "pldr/Format.h"

namespace peldortest {
namespace {

using pldr::Value;
using pldr::ValueKind;

// The tests share one run of the ThreadStates program and look its threads up by name. They only
// read the dump, the console lines and the facts of that run, so none depends on another having
// run before it.
class ThreadStatesDump : public DumpedSuite<ThreadStatesDump> {
  public:
    // The caller takes over the DumpedRun allocated here.
    static DumpedRun* makeRun() {
        JvmConfig config;
        config.mainClass = "peldor.fixtures.ThreadStates";
        return new DumpedRun(config);
    }

  protected:
    // Reads the int field "id" of the object at this offset, which is how a test tells one monitor
    // from another. The result is empty when the field cannot be found, so callers compare the
    // optional or replace it with a value that no monitor has.
    static std::optional<int> monitorId(int64_t offset) {
        auto id = fieldOf(dump(), offset, "id");
        if (!id) return std::nullopt;
        return id->asInt();
    }
};

TEST_F(ThreadStatesDump, ANamedThreadHoldsItsLiveLocalsThreeFramesDeep) {
    auto t = threadNamed(dump(), "peldor-locals");
    ASSERT_TRUE(t);
    std::vector<pldr::Frame> frames = framesOf(*t);
    // run -> level1 -> level2 -> level3, callers after callees.
    std::vector<std::string> names;
    for (const pldr::Frame& f : frames) names.emplace_back(f.methodName);
    auto level3 = std::find(names.begin(), names.end(), "level3");
    ASSERT_NE(level3, names.end());
    // Guards the three dereferences below: level3 and the three entries after it must exist before
    // level3 + 3 is read.
    ASSERT_GE(names.end() - level3, 4);
    EXPECT_EQ(*(level3 + 1), "level2");
    EXPECT_EQ(*(level3 + 2), "level1");
    EXPECT_EQ(*(level3 + 3), "run");
    // run is the bottom frame, so exactly four entries remain from level3 on and nothing is listed
    // below it.
    EXPECT_EQ(level3 + 4, names.end());

    // names was filled in the order of frames, so a position in one is valid in the other. The
    // reference points into frames, which must stay unchanged while it is used.
    const pldr::Frame& frame = frames[static_cast<size_t>(level3 - names.begin())];
    EXPECT_EQ(frame.localsTag, pldr::TAG_LOCALS);
    // A local that is missing yields a default Value instead of a dereferenced empty optional, so
    // the checks after it still run and report their own failures.
    auto local = [&](const char* name) {
        auto l = localNamed(frame, name);
        return l ? l->value : Value{};
    };
    // The negative byte, short and long check that the sign survives. The char lies above 0xff and
    // the long outside the 32-bit range, so a value cut to fewer bytes would show.
    EXPECT_EQ(local("b").asByte(), -12);
    EXPECT_EQ(local("s").asShort(), -1234);
    EXPECT_EQ(local("c").asChar(), 0x03a9);
    EXPECT_EQ(local("i").asInt(), 123456789);
    EXPECT_EQ(local("l").asLong(), -9876543210LL);
    // 3.5 and -0.125 are exact in binary floating point, so comparing with == is sound here.
    // Replacement values should be exact too.
    EXPECT_EQ(local("f").asFloat(), 3.5f);
    EXPECT_EQ(local("d").asDouble(), -0.125);
    EXPECT_EQ(local("z").asBoolean(), true);
    EXPECT_EQ(local("depth").asInt(), 9);
    Value text = local("text");
    ASSERT_EQ(text.kind, ValueKind::Object);
    EXPECT_EQ(stringAt(dump(), static_cast<int64_t>(text.offset)), "local text");
    Value numbers = local("numbers");
    ASSERT_EQ(numbers.kind, ValueKind::Array);
    auto a = arrayAt(dump(), static_cast<int64_t>(numbers.offset));
    ASSERT_TRUE(a);
    std::vector<int32_t> values;
    for (uint32_t k = 0; k < a->length; ++k) values.push_back(*a->element(k)->asInt());
    EXPECT_EQ(values, (std::vector<int32_t>{3, 1, 4, 1, 5}));
    Value nothing = local("nothing");
    EXPECT_EQ(nothing.kind, ValueKind::Null);
    // A null reference still carries an offset other than 0, so null is recognised by the kind and
    // not by a zero offset.
    EXPECT_NE(nothing.offset, 0u);
    Value self = local("this");
    ASSERT_EQ(self.kind, ValueKind::Object);
    // The this of level3 and the thread's own entry must lead to the same offset, because the
    // frame runs on the thread object itself.
    EXPECT_EQ(static_cast<int64_t>(self.offset), t->objectOffset) << "this is the thread object";
    // The values have the types of their table entries.
    for (const pldr::Local& l : localsOf(frame)) {
        ASSERT_NE(l.variable, nullptr) << "slot " << l.slot;
        // Only primitive signatures are one character long, such as "I" for an int. References and
        // arrays, such as "[I", are longer and are skipped, since their tag does not follow from
        // the signature's first letter alone.
        if (l.signature.size() == 1) {
            EXPECT_EQ(l.value.tag, pldr::primitiveTag(l.signature[0])) << l.name;
        }
    }
}

TEST_F(ThreadStatesDump, AFramesMethodIsInItsClassesListAndItsLocationGivesTheSourceLine) {
    auto t = threadNamed(dump(), "peldor-locals");
    ASSERT_TRUE(t);
    auto frame = frameOf(*t, "level3");
    ASSERT_TRUE(frame);
    // The frame carries a method id and a declaring class. The checks below confirm that the
    // method found through them has the same id, and the name and signature of the Java method:
    // "(I)V" takes one int and returns nothing.
    auto method = frame->method();
    ASSERT_TRUE(method) << method.error().message();
    EXPECT_EQ((*method)->id, frame->methodId);
    EXPECT_EQ((*method)->name, "level3");
    EXPECT_EQ((*method)->signature, "(I)V");
    EXPECT_EQ((*frame->declaringClass())->signature, "Lpeldor/fixtures/ThreadStates$LocalsThread;");
    auto line = frame->line();
    ASSERT_TRUE(line);
    // The expected line number is a fact taken from the run, not a constant kept here.
    EXPECT_EQ(*line, run_->factNumber("locals.line"));
    // Every frame of every thread names a method of its declaring class.
    auto threads = dump().threads();
    ASSERT_TRUE(threads);
    for (const pldr::Thread& thread : *threads) {
        for (const pldr::Frame& f : framesOf(thread)) {
            auto m = f.method();
            // The assertion ends the test at the first frame whose method is not found, because
            // the next line dereferences the result.
            ASSERT_TRUE(m) << thread.name << ": " << m.error().message();
            EXPECT_EQ((*m)->name, f.methodName) << thread.name;
        }
    }
}

TEST_F(ThreadStatesDump, ANativeFrameAndAFrameWithoutDebugInformationHaveNoLocals) {
    // main waits in FileInputStream.readBytes, a native method.
    auto main = threadNamed(dump(), "main");
    ASSERT_TRUE(main);
    std::vector<pldr::Frame> mainFrames = framesOf(*main);
    ASSERT_FALSE(mainFrames.empty());
    // Index 0 is the top of the stack, the method executing when the thread was suspended.
    EXPECT_EQ(mainFrames[0].methodName, "readBytes");
    EXPECT_EQ(mainFrames[0].localsTag, pldr::TAG_NO_LOCATION);
    // The record must end right after its fixed parts and the method name, which leaves no room
    // for locals. For "readBytes", 9 characters long, that is 9 + 9 + 1 + 8 + 1 = 28 bytes after
    // the frame's offset.
    EXPECT_EQ(mainFrames[0].end,
              mainFrames[0].offset + 9 + mainFrames[0].methodName.size() + 1 + 8 + 1);
    // A method of a class compiled with -g:none.
    auto t = threadNamed(dump(), "peldor-nodebug");
    ASSERT_TRUE(t);
    auto hold = frameOf(*t, "hold");
    ASSERT_TRUE(hold);
    // Both frames lack locals but carry different tags: the native one has no location, while this
    // one has only its locals missing. Its size follows the same sum, 9 + 4 + 1 + 8 + 1 = 23 bytes
    // for "hold".
    EXPECT_EQ(hold->localsTag, pldr::TAG_NO_LOCALS);
    EXPECT_EQ(hold->end, hold->offset + 9 + hold->methodName.size() + 1 + 8 + 1);
    EXPECT_EQ((*hold->declaringClass())->signature, "Lpeldor/fixtures/nodebug/NoDebug;");
}

TEST_F(ThreadStatesDump, PrioritiesAndDaemonFlagsAreThoseTheProgramSet) {
    struct Case {
        const char* name;
        int priority;
        bool daemon;
    };
    // Priority 5 appears with both daemon values, so a flag derived from the priority, or a
    // default written for every thread, would fail one of the cases.
    for (const Case& c : {Case{"peldor-locals", 9, false}, Case{"peldor-nodebug", 3, true},
                          Case{"main", 5, false}, Case{"peldor-sleeping", 5, true}}) {
        SCOPED_TRACE(c.name);
        auto t = threadNamed(dump(), c.name);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->priority, c.priority);
        EXPECT_EQ(t->isDaemon(), c.daemon);
        // Checks the stored field itself beside the accessor: it must be exactly 1 or 0, not just
        // some nonzero value.
        EXPECT_EQ(t->daemon, c.daemon ? 1 : 0);
    }
}

TEST_F(ThreadStatesDump, ThreadStatesCarryTheJvmtiBits) {
    using namespace pldr;
    // The bits that say what a thread is doing. Masking with them makes the comparison below
    // exact, so an extra bit such as RUNNABLE on a sleeping thread fails, while bits outside the
    // mask, such as the suspension, do not disturb it.
    constexpr int32_t kind = THREAD_STATE_ALIVE | THREAD_STATE_RUNNABLE | THREAD_STATE_WAITING |
                             THREAD_STATE_BLOCKED_ON_MONITOR_ENTER |
                             THREAD_STATE_WAITING_INDEFINITELY | THREAD_STATE_WAITING_WITH_TIMEOUT |
                             THREAD_STATE_SLEEPING | THREAD_STATE_IN_OBJECT_WAIT;
    struct Case {
        const char* name;
        int32_t bits;
    };
    for (const Case& c :
         {Case{"peldor-runnable", THREAD_STATE_ALIVE | THREAD_STATE_RUNNABLE},
          Case{"peldor-sleeping", THREAD_STATE_ALIVE | THREAD_STATE_WAITING |
                                      THREAD_STATE_WAITING_WITH_TIMEOUT | THREAD_STATE_SLEEPING},
          Case{"peldor-waiting", THREAD_STATE_ALIVE | THREAD_STATE_WAITING |
                                     THREAD_STATE_WAITING_INDEFINITELY |
                                     THREAD_STATE_IN_OBJECT_WAIT},
          Case{"peldor-blocked", THREAD_STATE_ALIVE | THREAD_STATE_BLOCKED_ON_MONITOR_ENTER}}) {
        SCOPED_TRACE(c.name);
        auto t = threadNamed(dump(), c.name);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->state & kind, c.bits) << std::hex << t->state;
        // Suspended by the agent for the dump.
        EXPECT_NE(t->state & THREAD_STATE_SUSPENDED, 0) << std::hex << t->state;
    }
}

TEST_F(ThreadStatesDump, AnOwnerOfTwoMonitorsAndAThreadWaitingToEnterOne) {
    auto owner = threadNamed(dump(), "peldor-owner");
    auto blocked = threadNamed(dump(), "peldor-blocked");
    ASSERT_TRUE(owner && blocked);
    std::vector<int64_t> owned = owner->ownedMonitors();
    ASSERT_EQ(owned.size(), 2u);
    // In the order GetOwnedMonitorInfo reports them, which on HotSpot (17
    // and 25) is the order they were entered: FIRST, then SECOND.
    std::vector<int> ids;
    // A monitor whose id cannot be read becomes -1, which fails the comparison below and keeps the
    // position of the others.
    for (int64_t m : owned) ids.push_back(monitorId(m).value_or(-1));
    EXPECT_EQ(ids, (std::vector<int>{1, 2}));
    // An offset of 0 stands for no contended monitor.
    EXPECT_EQ(owner->contendedMonitor, 0);
    // The blocked thread owns nothing and waits for SECOND: the owner's record.
    EXPECT_EQ(blocked->ownedMonitorCount, 0u);
    ASSERT_NE(blocked->contendedMonitor, 0);
    EXPECT_EQ(monitorId(blocked->contendedMonitor), 2);
    // The contended monitor is compared by offset, not just by id: the blocked thread must refer
    // to the very record that the owner lists.
    EXPECT_NE(std::find(owned.begin(), owned.end(), blocked->contendedMonitor), owned.end());
    // Both monitors are the objects of ThreadStates' static fields.
    auto first = staticValue(dump(), "Lpeldor/fixtures/ThreadStates;", "FIRST");
    auto second = staticValue(dump(), "Lpeldor/fixtures/ThreadStates;", "SECOND");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(static_cast<int64_t>(second->offset), blocked->contendedMonitor);
    EXPECT_NE(std::find(owned.begin(), owned.end(), static_cast<int64_t>(first->offset)),
              owned.end());
    // A thread that waits in Object.wait owns nothing and contends for nothing
    // until it is notified.
    auto waiting = threadNamed(dump(), "peldor-waiting");
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->ownedMonitorCount, 0u);
}

TEST_F(ThreadStatesDump, AThreadObjectThatIsAnotherThreadsMonitorHasOneRecord) {
    auto sleeping = threadNamed(dump(), "peldor-sleeping");
    auto holder = threadNamed(dump(), "peldor-lockholder");
    ASSERT_TRUE(sleeping && holder);
    ASSERT_EQ(holder->ownedMonitorCount, 1u);
    // The sleeping thread's object is reached in two ways, as a thread and as a monitor held by
    // another thread. Equal offsets show that it was not written twice.
    EXPECT_EQ(holder->ownedMonitor(0), sleeping->objectOffset);
    // Reading the name through that record shows that it is the full object with its fields, not a
    // mere placeholder for a monitor.
    auto name = fieldOf(dump(), sleeping->objectOffset, "name");
    ASSERT_TRUE(name);
    EXPECT_EQ(stringAt(dump(), static_cast<int64_t>(name->offset)), "peldor-sleeping");
}

TEST_F(ThreadStatesDump, TheConsoleNamesEveryThreadWithItsFrameCount) {
    auto threads = dump().threads();
    ASSERT_TRUE(threads);
    std::vector<std::string> lines = run_->dumpLines(0);
    // The count line comes first and its trailing space is part of the text. The lines after it
    // follow the order of the thread section.
    std::vector<std::string> expected{std::to_string(threads->size()) + " threads "};
    for (const pldr::Thread& t : *threads) {
        expected.push_back("Thread " + std::string(t.name) + " Number of frames " +
                           std::to_string(t.frameCount));
    }
    std::vector<std::string> printed;
    for (const std::string& line : lines) {
        // regex_match needs the whole line to fit, so other console output between the thread
        // lines is dropped before the comparison.
        if (std::regex_match(line, std::regex("[0-9]+ threads |Thread .* Number of frames [0-9]+")))
            printed.push_back(line);
    }
    // Comparing whole vectors also catches a thread that is printed twice, left out or out of
    // order.
    EXPECT_EQ(printed, expected);
    // Every thread object is written before the first thread record.
    uint64_t firstRecord = UINT64_MAX;
    for (const pldr::Thread& t : *threads) firstRecord = std::min(firstRecord, t.offset);
    for (const pldr::Thread& t : *threads) {
        EXPECT_LT(static_cast<uint64_t>(t.objectOffset), firstRecord) << t.name;
    }
}

// Stacks of 19, 20 and 45 frames with no frame depth limit: the frame buffer
// of 20 doubles while a stack fills it. The frames the JVM's Object.wait
// adds differ between JDKs, so a first dump measures them on a probe thread.
class FrameBufferGrowth : public ::testing::Test {};

// Runs two dumps in one JVM. The first measures how many frames the wait adds on this JDK; from
// that the recursion is computed that gives each new thread an exact stack height, and the second
// dump is then checked against those heights.
TEST_F(FrameBufferGrowth, DoublesOnlyForStacksThatFillTheBuffer) {
    constexpr int PROBE_RECURSION = 10;
    JvmConfig config;
    config.mainClass = "peldor.fixtures.FrameDepths";
    config.args = {"depth-probe:" + std::to_string(PROBE_RECURSION)};
    JvmProcess jvm(config);
    ASSERT_TRUE(jvm.waitForReady());
    std::string probePath = jvm.dumpWithJcmd();
    ASSERT_FALSE(probePath.empty());
    int waitFrames = 0;
    {
        auto probeDump = pldr::Dump::open(probePath);
        ASSERT_TRUE(probeDump) << probeDump.error().message();
        auto probe = threadNamed(*probeDump, "depth-probe");
        ASSERT_TRUE(probe);
        // The wait's frames, down(10) .. down(0), run().
        waitFrames = static_cast<int>(probe->frameCount) - (PROBE_RECURSION + 1) - 1;
        ASSERT_GE(waitFrames, 1);
        // The upper bound also keeps the recursion below positive: the smallest stack, 19, still
        // leaves 19 - 10 - 2 = 7.
        ASSERT_LE(waitFrames, 10);
    }
    for (int total : {19, 20, 45}) {
        // A recursion of n gives n + 1 frames of down() and one of run(), hence the 2. With 3 wait
        // frames, a total of 19 needs a recursion of 14: 3 + 15 + 1 = 19.
        int recursion = total - waitFrames - 2;
        // Each "ok" is awaited before the next step, so the dump is requested only after the
        // program has answered for all three threads.
        ASSERT_TRUE(jvm.command(
            "stack depth-" + std::to_string(total) + " " + std::to_string(recursion), "ok"));
    }
    std::string path = jvm.dumpWithJcmd();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(jvm.stop(), 0);
    expectVerifyClean(path);
    auto dump = pldr::Dump::open(path);
    ASSERT_TRUE(dump) << dump.error().message();

    // The second dump's console, line by line.
    std::vector<std::string> lines = splitLines(jvm.out());
    // The first dump's output lies before this line. Searching from here keeps its thread lines
    // and doublings out of the checks.
    auto start = std::find(lines.begin(), lines.end(), "Creating dump file peldorV1.pldr");
    ASSERT_NE(start, lines.end());
    const std::string doubling =
        "Had to double frame buffer, recommend limiting stack depth current buffer size: ";
    struct Case {
        int frames;
        std::vector<std::string> doublings;  // the lines right before the thread's line
    };
    // 19 frames fit; 20 fill the buffer to the last entry and already cause a doubling, to 40; 45
    // need 20, 40, then 80. The 40 is expected again for the third thread, so the buffer must be
    // back at 20 for each thread.
    for (const Case& c : {Case{19, {}}, Case{20, {doubling + "40"}},
                          Case{45, {doubling + "40", doubling + "80"}}}) {
        const std::string name = "depth-" + std::to_string(c.frames);
        SCOPED_TRACE(name);
        auto t = threadNamed(*dump, name);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->frameCount, static_cast<uint32_t>(c.frames));
        auto line = std::find(start, lines.end(),
                              "Thread " + name + " Number of frames " + std::to_string(c.frames));
        ASSERT_NE(line, lines.end());
        std::vector<std::string> before;
        // Walks upwards from the thread's line while the line above is a doubling message, and
        // stops at the first other line or at the start of this dump. Inserting at the front
        // restores the printed order.
        for (auto l = line; l != start && (l - 1)->rfind(doubling, 0) == 0; --l) {
            before.insert(before.begin(), *(l - 1));
        }
        EXPECT_EQ(before, c.doublings);
        // The bottom frame is run(), the one above it the first down().
        std::vector<pldr::Frame> frames = framesOf(*t);
        ASSERT_EQ(frames.size(), static_cast<size_t>(c.frames));
        EXPECT_EQ(frames.back().methodName, "run");
        EXPECT_EQ(frames[frames.size() - 2].methodName, "down");
    }
}

// Frame depth 5: the five most recent frames of a stack of more than 100.
class FrameDepthLimit : public DumpedSuite<FrameDepthLimit> {
  public:
    static DumpedRun* makeRun() {
        JvmConfig config;
        config.mainClass = "peldor.fixtures.FrameDepths";
        // The first number is the frame depth and the second the reference depth, as the banner
        // checked in the test repeats them.
        config.agentOptions = "5,0";
        config.args = {"depth-100:100"};
        return new DumpedRun(config);
    }

  protected:
};

TEST_F(FrameDepthLimit, KeepsTheFiveMostRecentFramesTopFirst) {
    ASSERT_TRUE(run_->ok()) << run_->problems();
    // Position 0 means that the banner must be the very first console output, not just appear
    // somewhere.
    EXPECT_EQ(run_->console().find("PELDOR v0.1 \nFrame Depth 5 ReferenceDepth 0 \n"), 0u);
    auto t = threadNamed(run_->dump(), "depth-100");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->frameCount, 5u);
    std::vector<pldr::Frame> frames = framesOf(*t);
    ASSERT_EQ(frames.size(), 5u);
    // Slot 0 is the frame executing now, inside Object.wait (a native method).
    EXPECT_TRUE(frames[0].isNative()) << frames[0].methodName;
    // Below the wait's frames: down(0), down(1), ... the most recent first.
    size_t first = 0;
    while (first < frames.size() && frames[first].methodName != "down") ++first;
    // Without at least one down() among the five frames, the loop below would check nothing and
    // pass.
    ASSERT_LT(first, frames.size());
    for (size_t i = first; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i].methodName, "down");
        auto k = localNamed(frames[i], "k");
        ASSERT_TRUE(k);
        // k grows by one with each older call. If the wait took 3 frames, frames[3] would hold k =
        // 0 and frames[4] k = 1.
        EXPECT_EQ(k->value.asInt(), static_cast<int32_t>(i - first));
    }
    // Every thread has at most five frames, and the buffer never grows.
    auto threads = run_->dump().threads();
    ASSERT_TRUE(threads);
    for (const pldr::Thread& thread : *threads) EXPECT_LE(thread.frameCount, 5u) << thread.name;
    EXPECT_EQ(run_->console().find("Had to double frame buffer"), std::string::npos);
}

// Virtual threads (JDK 21 and later): parked ones and one mounted on its
// carrier, spinning, while two dumps run.
TEST(VirtualThreads, DumpsSoundlyAndTheVirtualThreadsRunOn) {
    if (Jdk::current().feature < 21) GTEST_SKIP() << "no virtual threads before JDK 21";
    constexpr int PARKED = 20;
    JvmConfig config;
    config.mainClass = "peldor.fixtures.VirtualThreads";
    config.args = {std::to_string(PARKED)};
    JvmProcess jvm(config);
    ASSERT_TRUE(jvm.waitForReady());
    // A braced list is evaluated from left to right, so the jcmd dump comes first and the SIGQUIT
    // dump second.
    std::vector<std::string> paths{jvm.dumpWithJcmd(), jvm.dumpWithSigquit()};
    // Must be asked after both dumps and before the stop, since it is the running program that
    // reports whether its threads went on.
    EXPECT_TRUE(jvm.command("progress", "progress yes"));
    EXPECT_EQ(jvm.stop(), 0);
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        ASSERT_FALSE(path.empty());
        expectVerifyClean(path);
        auto dump = pldr::Dump::open(path);
        ASSERT_TRUE(dump) << dump.error().message();
        // The virtual threads are objects of the heap, each with its name.
        auto list = staticValue(*dump, "Lpeldor/fixtures/VirtualThreads;", "threads");
        ASSERT_TRUE(list);
        // The size is read separately because the array behind an ArrayList may be longer than the
        // list. The loop below goes by the number of threads, not by the array's length.
        auto size = follow(*dump, *list, {"size"});
        auto data = follow(*dump, *list, {"elementData"});
        ASSERT_TRUE(size && data);
        ASSERT_EQ(size->asInt(), PARKED + 1);
        auto a = arrayAt(*dump, static_cast<int64_t>(data->offset));
        ASSERT_TRUE(a);
        // The bound is inclusive: indexes 0 to 19 are the parked threads and index 20 is the
        // spinning one, 21 in all.
        for (int i = 0; i <= PARKED; ++i) {
            auto t = objectAt(*dump, a->elementOffset(static_cast<uint32_t>(i)));
            ASSERT_TRUE(t);
            const pldr::Class* c = classOf(*t);
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(c->signature, "Ljava/lang/VirtualThread;");
            auto name = fieldOf(*t, "name");
            ASSERT_TRUE(name);
            EXPECT_EQ(stringAt(*dump, static_cast<int64_t>(name->offset)),
                      i < PARKED ? "peldor-virtual-" + std::to_string(i)
                                 : std::string("peldor-virtual-spinning"));
        }
        // Their carriers are platform threads of the thread list.
        auto threads = dump->threads();
        ASSERT_TRUE(threads);
        int carriers = 0;
        for (const pldr::Thread& t : *threads) {
            auto o = objectAt(*dump, t.objectOffset);
            ASSERT_TRUE(o);
            const pldr::Class* c = classOf(*o);
            ASSERT_NE(c, nullptr);
            // The comparison adds 1 for a carrier thread and 0 for any other.
            carriers += c->signature == "Ljdk/internal/misc/CarrierThread;";
        }
        // The spinning thread stays mounted, so at least one carrier must exist. How many more
        // there are is up to the JDK's scheduler, so no exact count is expected.
        EXPECT_GE(carriers, 1);
    }
}

}  // namespace
}  // namespace peldortest
