// The console output of pldr's verbs on the hand-made sample dump.
#include <gtest/gtest.h>

#include "Cli.h"
#include "Sample.h"

using namespace dumptest;

namespace {

// Short form for putting record offsets into the expected texts, which would otherwise be mostly
// conversions.
std::string n(uint64_t v) {
    return std::to_string(v);
}

// Compares the whole output, so order, indentation and the empty line after each thread are part
// of the test. The frames cover three forms of position: a file with a line, a native method, and
// a file alone when no line is known.
TEST(Cli, ThreadsShowsFramesLinesAndLocals) {
    Sample s = makeSample();
    PldrRun run = runPldr({"threads", writeTemp(s.w.bytes, "threads.pldr")});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(
        run.out,
        "\"main\" prio=5 daemon=false state=RUNNABLE object=java.lang.Thread@" +
            n(s.mainThreadObject.offset) + " record=" + n(s.mainThread) +
            "\n"
            "  at foo.Main.main(Main.java:12)\n"
            "      args = java.lang.String[1]{\"hi\"}\n"
            "      x = 42\n"
            "      msg = \"h\xc3\xa9llo\"\n"
            "  at foo.Main.sleepy(Native Method)\n"
            // No frame holds the monitor in a local or field: it goes to the bottom frame.
            "  - locked java.lang.Object@" +
            n(s.lock.offset) +
            "\n"
            "\n"
            "\"worker\" prio=10 daemon=true state=BLOCKED (suspended) object=java.lang.Thread@" +
            n(s.workerThreadObject.offset) + " record=" + n(s.workerThread) +
            "\n"
            "  at foo.Base.work(Base.java)\n"
            "  - waiting to lock java.lang.Object@" +
            n(s.lock.offset) +
            "\n"
            "\n");
}

// Goes through the kinds of record that show accepts, by offset and by class name, and then the
// two lookups that find nothing.
TEST(Cli, ShowObjectNamesFieldsAndResolvesValues) {
    Sample s = makeSample();
    std::string path = writeTemp(s.w.bytes, "show.pldr");
    PldrRun run = runPldr({"show", path, n(s.mainInstance.offset)});
    EXPECT_EQ(run.code, 0) << run.err;
    // The values are picked for their edge cases: a long beyond 32 bits, a negative zero whose
    // sign must survive, and a character outside the 16-bit range, which Java holds as two chars
    // and UTF-8 as one sequence of four bytes. The field next refers to the object itself and is
    // printed as a reference, so showing it does not recurse. The int[] inside items appears only
    // by its offset, as its elements are not in the file.
    EXPECT_EQ(run.out,
              "object @" + n(s.mainInstance.offset) + " foo.Main @" + n(s.main.offset) +
                  ", 12 slots\n"
                  "  boolean flag = true\n"
                  "  long big = -9000000000\n"
                  "  double ratio = 1.5\n"
                  "  float f = -0.0\n"
                  "  char c = 'Q'\n"
                  "  short s = -7\n"
                  "  byte b = 100\n"
                  "  java.lang.String name = \"\xce\xb1\xce\xb2\xce\xb3 \xf0\x9f\x98\x80\"\n"
                  "  int[] data = int[3]{1, 2, 3}\n"
                  "  java.lang.Object[] items = java.lang.Object[3]{\"hi\", null, int[]@" +
                  n(s.initLock.offset) +
                  "}\n"
                  "  foo.Main next = foo.Main@" +
                  n(s.mainInstance.offset) +
                  "\n"
                  "  int baseCount = 3\n");

    PldrRun str = runPldr({"show", path, n(s.helloString)});
    EXPECT_EQ(str.code, 0);
    EXPECT_NE(str.out.find("  text = \"h\xc3\xa9llo\"\n"), std::string::npos) << str.out;

    // With a limit of 2 on an array of 3, two elements are printed and the remaining 3 - 2 = 1 is
    // given as a count.
    PldrRun arr = runPldr({"show", "--limit=2", path, n(s.dataArray)});
    EXPECT_EQ(arr.out,
              "array @" + n(s.dataArray) + " int[] length 3\n  [0] = 1\n  [1] = 2\n  ... 1 more\n");

    PldrRun cls = runPldr({"show", path, n(s.main.offset)});
    EXPECT_EQ(cls.code, 0);
    // Only selected lines are checked here. The newline added to each makes the match reach the
    // end of the line, so extra text after it would fail.
    for (const std::string& line : std::vector<std::string>{
             "class @" + n(s.main.offset) + " foo.Main",
             "  superclass: foo.Base @" + n(s.base.offset),
             "  loader: @" + n(s.loader) + " (bootstrap)", "    static int COUNTER = 7",
             "    main([Ljava/lang/String;)V (modifiers 0x0009, id 200, 4 locals, 4 lines)",
             "      local msg Ljava/lang/String; slot 2 from 10 length 10", "      line 12 at 15"})
        EXPECT_NE(cls.out.find(line + "\n"), std::string::npos) << line << "\n" << cls.out;

    // The Java name and the JVM's descriptor form both find the class and must print exactly what
    // its offset printed.
    for (const char* name : {"foo.Main", "Lfoo/Main;"}) {
        PldrRun byName = runPldr({"show", path, name});
        EXPECT_EQ(byName.code, 0);
        EXPECT_EQ(byName.out, cls.out) << name;
    }
    EXPECT_EQ(splitLines(runPldr({"show", path, "int[]"}).out)[0],
              "class @" + n(s.intArray.offset) + " int[]");
    // A name that is well formed but not in the dump exits with 1, unlike the misuse of the
    // command line tested below, which exits with 2.
    PldrRun unknown = runPldr({"show", path, "foo.Nope"});
    EXPECT_EQ(unknown.code, 1);
    EXPECT_EQ(unknown.err, "pldr show: no class named foo.Nope in " + path + "\n");

    PldrRun val = runPldr({"show", path, n(s.xValue)});
    EXPECT_EQ(val.out, "TAG_INT @" + n(s.xValue) + " = 42\n");

    PldrRun frame = runPldr({"show", path, n(s.mainFrame)});
    EXPECT_EQ(frame.out,
              "frame @" + n(s.mainFrame) +
                  " method 200 at foo.Main.main(Main.java:12) location 20\n"
                  "  args = java.lang.String[1]{\"hi\"}\n  x = 42\n  msg = \"h\xc3\xa9llo\"\n");

    PldrRun loader = runPldr({"show", path, n(s.loader)});
    EXPECT_EQ(splitLines(loader.out)[0],
              "class loader @" + n(s.loader) + " (bootstrap), 11 classes");

    // An offset past the end of the file is reported like one where no record starts, with status
    // 1, and is not read.
    PldrRun bad = runPldr({"show", path, n(s.w.bytes.size() + 3)});
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.err, "pldr show: no record reached from the thread list starts at offset " +
                           n(s.w.bytes.size() + 3) + "\n");
}

// The same dump is sorted three ways: by count, which is the default, by name and by bytes.
TEST(Cli, HistogramSortsByCountOrName) {
    Sample s = makeSample();
    std::string path = writeTemp(s.w.bytes, "histo.pldr");
    PldrRun run = runPldr({"histogram", path});
    EXPECT_EQ(run.code, 0);
    std::vector<std::string> lines = splitLines(run.out);
    // The 12 lines are the header, 9 classes, the total and the note on arrays of unknown size.
    ASSERT_EQ(lines.size(), 12u) << run.out;
    // The int[0] held by an Object field has no elements in the file.
    EXPECT_EQ(lines[11],
              "size unknown: 1 arrays held through Object-typed references (their elements are "
              "written under peldor.arrays=all)");
    EXPECT_EQ(lines[0], "     count        bytes  class");
    // The elements make 29 bytes and each of the 5 array records adds 5 more, so 29 + 25 = 54.
    // byte[] stands before String although it has fewer bytes, so an equal count is not ordered by
    // size.
    EXPECT_EQ(lines[1], "         5           54  byte[]");  // 2 + 5 + 4 + 6 + 12 bytes of elements
    // The sum is taken per record: 13 + 24 = 37 bytes, times 5 is 185.
    EXPECT_EQ(lines[2],
              "         5          185  java.lang.String");  // 5 records of 13 + 3 * 8 bytes
    // The int[3] array record and the int[0] reached as a plain object record.
    EXPECT_EQ(lines[3], "         2           30  int[]");
    // An int[3] takes 5 + 12 = 17 bytes and the bare object record 13, together the 30 of int[]
    // above. Two threads of three slots each take 2 * 37 = 74.
    EXPECT_EQ(lines[4], "         2           74  java.lang.Thread");
    EXPECT_EQ(lines[10], "        19          552  (9 classes)");

    PldrRun byName = runPldr({"histogram", "--sort=name", path});
    std::vector<std::string> named = splitLines(byName.out);
    ASSERT_EQ(named.size(), 12u);
    std::vector<std::string> names;
    // The name starts at column 25, after a count of width 10, a size of width 13 and two spaces.
    // The loop leaves out the header and the last two lines, which are the total and the note.
    for (size_t i = 1; i + 2 < named.size(); ++i) names.push_back(named[i].substr(25));
    EXPECT_EQ(names, (std::vector<std::string>{"byte[]", "foo.Main", "int[]", "java.lang.Class",
                                               "java.lang.Object", "java.lang.Object[]",
                                               "java.lang.String", "java.lang.String[]",
                                               "java.lang.Thread"}));
    // By bytes String comes first with 185, where the order by count began with byte[]; --top=1 is
    // applied after the sorting.
    PldrRun top = runPldr({"histogram", "--sort=bytes", "--top=1", path});
    EXPECT_EQ(splitLines(top.out)[1], "         5          185  java.lang.String");
}

// 25 waiting threads with one stack, written in the reverse of their tids and
// one without a tid: the group line names the first 20 by tid, then the count.
TEST(Cli, ThreadsGroupNamesItsFirstThreadsByTidAndCountsTheRest) {
    DumpWriter w;
    // 25 threads with a tid and the one without.
    const int32_t count = 26;
    uint64_t slots = w.threadList(count);
    ClassRec object = w.klass({"Ljava/lang/Object;", "Object.java", 0x21, 0, {}, {}, {}, {}});
    ClassRec thread = w.klass({"Ljava/lang/Thread;",
                               "Thread.java",
                               0x21,
                               static_cast<int64_t>(object.offset),
                               {},
                               {},
                               {{"tid", "J", 0x2, 1}},
                               {}});
    constexpr int32_t WAITING = 0x0191;  // alive, waiting indefinitely, in Object.wait
    for (int32_t i = 0; i < count; ++i) {
        // Runs from 125 down to 101 for the first 25 threads. A group that kept the order of the
        // file would therefore begin with t125, and the test would notice.
        const int64_t tid = 125 - i;
        ObjectRec o = w.object(static_cast<int64_t>(thread.offset), 1);
        // The last thread's object has no tid value.
        w.patch64(o.slot(0), i + 1 < count ? static_cast<int64_t>(w.longv(tid)) : 0);
        std::string name = i + 1 < count ? "t" + std::to_string(tid) : "late";
        // No owned monitors and no frames: all the threads share the same empty stack and the same
        // state, which puts them into one group.
        ThreadRec t = w.thread(name, static_cast<int64_t>(o.offset), 5, 0, WAITING, 0, 0);
        w.patch64(t.contendedSlot, 0);
        w.patch64(slots + 8 * static_cast<uint64_t>(i), static_cast<int64_t>(t.offset));
    }
    uint64_t loader =
        w.loader(0, {static_cast<int64_t>(object.offset), static_cast<int64_t>(thread.offset)});
    // The classes were written before their loader, so their loader slots are filled in
    // afterwards.
    w.patch64(object.loaderSlot, static_cast<int64_t>(loader));
    w.patch64(thread.loaderSlot, static_cast<int64_t>(loader));
    std::string path = writeTemp(w.bytes, "group.pldr");

    PldrRun run = runPldr({"threads", "--group", path});
    EXPECT_EQ(run.code, 0) << run.err;
    std::string names;
    // Builds the names t101 to t120, the 20 lowest tids. Of the 26 threads 6 are left for the
    // count: t121 to t125 and the one without a tid.
    for (int tid = 101; tid <= 120; ++tid) names += (tid > 101 ? ", \"t" : "\"t") + n(tid) + "\"";
    EXPECT_EQ(run.out, "26 threads state=WAITING: " + names + " and 6 more\n\n");

    // JSON lists every one, in the same order, the one without a tid last.
    PldrRun json = runPldr({"threads", "--group", "--format=json", path});
    EXPECT_EQ(json.code, 0) << json.err;
    // Looks for a thread that the text output only counted, to show that JSON does not shorten the
    // list.
    EXPECT_NE(json.out.find("{\"name\":\"t125\",\"tid\":125,"), std::string::npos) << json.out;
    // Positions in the output stand for order: t101 before t125, and the thread whose tid is null
    // after both.
    EXPECT_LT(json.out.find("\"t101\""), json.out.find("\"t125\""));
    EXPECT_LT(json.out.find("\"t125\""), json.out.find("{\"name\":\"late\",\"tid\":null,"));
}

// The whole output is fixed, including the creation time, given both as a UTC date and as the raw
// seconds. The 11 objects and 8 arrays add up to the 19 instances of the histogram, which lists 9
// of the 11 classes because the other two have no instances.
TEST(Cli, SummaryGivesTimeSizeAndCounts) {
    Sample s = makeSample();
    std::string path = writeTemp(s.w.bytes, "summary.pldr");
    PldrRun run = runPldr({"summary", "--top=1", path});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out,
              "file: " + path + "\nsize: " + n(s.w.bytes.size()) +
                  " bytes\ncreated: 2023-11-14 22:13:20 UTC (1700000000)\n"
                  "threads: 2\nframes: 3\nclasses: 11\nloaders: 1\nobjects: 11\narrays: 8\n"
                  "values: 25\nerrors: 0\n"
                  "size unknown: 1 arrays held through Object-typed references (their elements "
                  "are written under peldor.arrays=all)\ntop classes by instances:\n"
                  "     count        bytes  class\n"
                  "         5           54  byte[]\n");
}

TEST(Cli, HelpAndMisuse) {
    // One command line with its exit status and the beginnings of its two outputs. Only the
    // beginnings are given, so that a usage text can grow without changing the table.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string outStart;  // start of stdout
        std::string errStart;  // start of stderr
    };
    // The test writes no x.pldr, so these messages have to come from checking the arguments before
    // the file is opened. The cases cover values joined with = and values given as the next
    // argument, --help after another argument, and -1 taken as the value of -l rather than as an
    // option. The short -r is reported under its long name. The last case has good arguments but
    // no file, which also exits with 2; the text after its path is left open.
    const std::vector<Case> cases = {
        {{"help"}, 0, "usage: pldr VERB", ""},
        {{"--help"}, 0, "usage: pldr VERB", ""},
        {{"help", "threads"},
         0,
         "usage: pldr threads [--name=GLOB] [--state=STATE[,STATE]] [--group] [--no-locals]\n"
         "                    [--retained] [--format=text|json|jstack] FILE\n\n",
         ""},
        {{"--version"}, 0, "pldr 0.1\n", ""},
        {{"help", "hprof"}, 0, "usage: pldr hprof [--force] FILE OUT.hprof\n\n", ""},
        {{"retained", "--help"},
         0,
         "usage: pldr retained [--top=N] [--by=root|class] [--format=text|json] FILE\n\n",
         ""},
        {{"verify", "--help"}, 0, "usage: pldr verify", ""},
        {{"summary", "--help"}, 0, "usage: pldr summary", ""},
        {{"threads", "--help"}, 0, "usage: pldr threads", ""},
        {{"histogram", "--help"}, 0, "usage: pldr histogram", ""},
        {{"show", "--help"}, 0, "usage: pldr show", ""},
        {{"locks", "-h"}, 0, "usage: pldr locks", ""},
        {{"instances", "--help"}, 0, "usage: pldr instances", ""},
        {{"refs", "x.pldr", "--help"}, 0, "usage: pldr refs", ""},
        {{"help", "path"}, 0, "usage: pldr path", ""},
        {{}, 2, "", "pldr: no verb given\nusage: pldr VERB"},
        {{"frobnicate"}, 2, "", "pldr: unknown verb \"frobnicate\"\n"},
        {{"help", "frobnicate"}, 2, "", "pldr: unknown verb \"frobnicate\"\n"},
        {{"verify"}, 2, "", "pldr verify: verify takes one FILE\nusage: pldr verify"},
        {{"verify", "a", "b"}, 2, "", "pldr verify: verify takes one FILE\n"},
        {{"show", "x.pldr"}, 2, "", "pldr show: show takes FILE and OFFSET or CLASS\n"},
        {{"show", "x.pldr", "12abc"},
         2,
         "",
         "pldr show: OFFSET must be a number, not \"12abc\"\nusage: pldr show"},
        {{"histogram", "--sort=size", "x.pldr"},
         2,
         "",
         "pldr histogram: --sort takes count, bytes or name\nusage: pldr histogram"},
        {{"threads", "--color=always", "x.pldr"},
         2,
         "",
         "pldr threads: unknown option --color=always\nusage: pldr threads"},
        {{"threads", "-x", "x.pldr"}, 2, "", "pldr threads: unknown option -x\n"},
        {{"threads", "x.pldr", "--name"}, 2, "", "pldr threads: option --name needs a value\n"},
        {{"threads", "--state=SLEEPY", "x.pldr"},
         2,
         "",
         "pldr threads: --state takes RUNNABLE, BLOCKED, WAITING, TIMED_WAITING, NEW or "
         "TERMINATED, not \"SLEEPY\"\n"},
        {{"threads", "--retained", "--group", "x.pldr"},
         2,
         "",
         "pldr threads: --retained does not go with --group\nusage: pldr threads"},
        {{"threads", "-r", "--format=json", "x.pldr"},
         2,
         "",
         "pldr threads: --retained goes with the text output only\n"},
        {{"retained", "--by", "size", "x.pldr"},
         2,
         "",
         "pldr retained: --by takes root or class, not \"size\"\nusage: pldr retained"},
        {{"hprof", "x.pldr"},
         2,
         "",
         "pldr hprof: hprof takes FILE and OUT.hprof\nusage: pldr hprof"},
        {{"threads", "--format=xml", "x.pldr"},
         2,
         "",
         "pldr threads: --format takes text, json, jstack, not \"xml\"\n"},
        {{"summary", "--top", "many", "x.pldr"}, 2, "", "pldr summary: --top takes a number\n"},
        {{"show", "-l", "-1", "x.pldr", "40"}, 2, "", "pldr show: --limit takes a number\n"},
        {{"instances", "--where=size", "x.pldr", "foo.Main"},
         2,
         "",
         "pldr instances: --where takes FIELD=VALUE, not \"size\"\n"},
        {{"refs", "x.pldr", "0x1g"}, 2, "", "pldr refs: OFFSET must be a number, not \"0x1g\"\n"},
        {{"path", "x.pldr"}, 2, "", "pldr path: path takes FILE and OFFSET\n"},
        {{"locks", "--format=jstack", "x.pldr"},
         2,
         "",
         "pldr locks: --format takes text, json, not \"jstack\"\n"},
        {{"locks", "/nonexistent/x.pldr"}, 2, "", "pldr: /nonexistent/x.pldr: "},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        // Adds the command line to any failure message in this round, since the line number is the
        // same for all the cases.
        SCOPED_TRACE(joined);
        PldrRun run = runPldr(c.args);
        EXPECT_EQ(run.code, c.code);
        // An empty expected start matches any text, so this comparison alone proves nothing for
        // the stream a case leaves blank; the checks on the exit status below cover that one.
        EXPECT_EQ(run.out.substr(0, c.outStart.size()), c.outStart) << run.out;
        EXPECT_EQ(run.err.substr(0, c.errStart.size()), c.errStart) << run.err;
        // Help goes to stdout with nothing on stderr, and errors go to stderr with nothing on
        // stdout, so that a script reading the output does not take a message for data.
        if (c.code == 0) {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_EQ(run.out, "");
        }
    }
}

}  // namespace
