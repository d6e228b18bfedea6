package peldor.trigger;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicReference;
import org.ostrel.vorn.common142.DumpTrigger;

/**
 * Drives DumpTrigger in a real JVM for the trigger tests.
 *
 * <pre>
 * TriggerCheck pid                  getNativeProcessID() against the JVM's own pid
 * TriggerCheck dump CONSOLE_FILE    sendDumpSignal(0) with the agent loaded
 * TriggerCheck nodump CONSOLE_FILE  sendDumpSignal(0) without the agent
 * TriggerCheck load                 only loads the trigger library
 * </pre>
 *
 * CONSOLE_FILE is where the test sends this JVM's standard output: the JVM's own thread dump and
 * the agent's lines are read back from it to know when the dump is done. Exit status 0 when every
 * check held.
 */
public final class TriggerCheck {
    private static final long WAIT_MILLIS = 120_000;

    public static void main(String[] args) throws Exception {
        switch (args[0]) {
            case "pid":
                checkPid(1000, 4);
                break;
            case "dump":
                dump(Paths.get(args[1]), true);
                break;
            case "nodump":
                dump(Paths.get(args[1]), false);
                break;
            case "load":
                System.out.println("loaded, pid " + DumpTrigger.getNativeProcessID());
                break;
            default:
                fail(64, "unknown mode " + args[0]);
        }
        System.exit(0);
    }

    /** Every call, on the main thread and on `threads` others, gives the JVM's own pid. */
    private static void checkPid(int calls, int threads) throws InterruptedException {
        final long expected = ProcessHandle.current().pid();
        final AtomicReference<String> wrong = new AtomicReference<>();
        Runnable caller =
                () -> {
                    for (int i = 0; i < calls; ++i) {
                        int pid = DumpTrigger.getNativeProcessID();
                        if (pid != expected) {
                            wrong.compareAndSet(
                                    null,
                                    "call " + i + " on " + Thread.currentThread().getName()
                                            + " gave " + pid + ", the JVM's pid is " + expected);
                        }
                    }
                };
        List<Thread> others = new ArrayList<>();
        for (int t = 0; t < threads; ++t) {
            Thread thread = new Thread(caller, "caller-" + t);
            others.add(thread);
            thread.start();
        }
        caller.run();
        for (Thread thread : others) thread.join();
        if (wrong.get() != null) fail(1, wrong.get());
        System.out.println(
                "getNativeProcessID() = " + expected + " = ProcessHandle.current().pid() on "
                        + calls * (threads + 1) + " calls");
    }

    private static void dump(Path console, boolean withAgent) throws Exception {
        checkPid(100, 0);
        long start = System.nanoTime();
        boolean result = DumpTrigger.sendDumpSignal(0);
        long micros = (System.nanoTime() - start) / 1000;
        System.out.println("sendDumpSignal(0) returned " + result + " after " + micros + " us");
        if (!result) fail(1, "sendDumpSignal(0) returned false");

        String awaited = withAgent ? "Finished creating dump file" : "Full thread dump";
        long deadline = System.currentTimeMillis() + WAIT_MILLIS;
        while (!consoleHolds(console, awaited)) {
            if (System.currentTimeMillis() > deadline) {
                fail(2, "no \"" + awaited + "\" on the console");
            }
            Thread.sleep(20);
        }
        if (withAgent && !Files.isRegularFile(Paths.get("peldorV0.pldr"))) {
            fail(3, "the agent finished a dump but peldorV0.pldr is not in the working directory");
        }
        checkPid(100, 0);
        System.out.println(
                withAgent ? "still running after the dump" : "still running after the thread dump");
    }

    private static boolean consoleHolds(Path console, String text) throws Exception {
        if (!Files.exists(console)) return false;
        return new String(Files.readAllBytes(console), StandardCharsets.ISO_8859_1).contains(text);
    }

    private static void fail(int status, String message) {
        System.out.println("TriggerCheck failed: " + message);
        System.err.println("TriggerCheck failed: " + message);
        System.exit(status);
    }

    private TriggerCheck() {}
}
