package peldor.demo;

import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.HashMap;
import java.util.Map;
import java.util.concurrent.CountDownLatch;
import org.ostrel.vorn.common142.DumpTrigger;

/**
 * A small program that dumps its own JVM. It starts four threads whose stacks hold something worth
 * seeing, asks for a dump with {@link DumpTrigger#sendDumpSignal(int)} while the main thread holds
 * a monitor, waits until the agent has written peldorV0.pldr in the working directory, and exits.
 *
 * <ul>
 *   <li>{@code worker}: a {@code HashMap} of stock, a customer name, counters, waiting on a latch;
 *   <li>{@code sleeper}: in {@code Thread.sleep}, with the reason and the length of its nap;
 *   <li>{@code waiter}: in {@code Object.wait} on a mailbox;
 *   <li>{@code blocked}: trying to enter the monitor that {@code main} holds.
 * </ul>
 *
 * Run with {@code -agentpath:.../libpeldor-linux-x86_64.so}, {@code dumptrigger.jar} on the class
 * path and the trigger library next to it or on {@code java.library.path}.
 */
public final class Demo {
    private static final long WAIT_MILLIS = 60_000;

    /** Where the waiter waits. */
    static final class Mailbox {
        String letter;
        int deliveries;
    }

    static final CountDownLatch workerReady = new CountDownLatch(1);
    static final CountDownLatch finish = new CountDownLatch(1);
    static final Mailbox mailbox = new Mailbox();
    static final Object ledger = new Object();

    public static void main(String[] args) throws Exception {
        Path dump = Paths.get("peldorV0.pldr");
        Files.deleteIfExists(dump);

        Thread worker = start("worker", Demo::work);
        Thread sleeper = start("sleeper", Demo::nap);
        Thread waiter = start("waiter", Demo::waitForMail);
        workerReady.await();
        Thread blocked;
        synchronized (ledger) {
            blocked = start("blocked", Demo::updateLedger);
            awaitState(sleeper, Thread.State.TIMED_WAITING);
            awaitState(waiter, Thread.State.WAITING);
            awaitState(worker, Thread.State.WAITING);
            awaitState(blocked, Thread.State.BLOCKED);

            int pid = DumpTrigger.getNativeProcessID();
            System.out.println("demo: JVM " + pid + " asks for a dump of itself");
            boolean sent = DumpTrigger.sendDumpSignal(0);
            System.out.println("demo: sendDumpSignal(0) returned " + sent);
            awaitDump(dump);
        }
        System.out.println(
                "demo: " + dump.toAbsolutePath() + " written, " + Files.size(dump) + " bytes");
        finish.countDown();
        synchronized (mailbox) {
            mailbox.letter = "done";
            mailbox.notifyAll();
        }
        sleeper.interrupt();
        for (Thread thread : new Thread[] {worker, sleeper, waiter, blocked}) {
            thread.join(WAIT_MILLIS);
        }
    }

    interface Body {
        void run() throws InterruptedException;
    }

    static Thread start(String name, Body body) {
        Thread thread =
                new Thread(
                        () -> {
                            try {
                                body.run();
                            } catch (InterruptedException e) {
                                Thread.currentThread().interrupt();
                            }
                        },
                        name);
        thread.setDaemon(true);
        thread.start();
        return thread;
    }

    static void work() throws InterruptedException {
        Map<String, Integer> stock = new HashMap<>();
        stock.put("apples", 12);
        stock.put("pears", 7);
        stock.put("plums", 30);
        String customer = "Ada Lovelace";
        int orders = 3;
        double total = 41.5;
        long[] receipts = {1001L, 1002L, 1003L};
        workerReady.countDown();
        finish.await();
        System.out.println(
                "worker: " + customer + ", " + orders + " orders, " + total + ", "
                        + stock.size() + " kinds in stock, " + receipts.length + " receipts");
    }

    static void nap() throws InterruptedException {
        String reason = "waiting for the next batch";
        long millis = 600_000L;
        Thread.sleep(millis);
        System.out.println(reason);
    }

    static void waitForMail() throws InterruptedException {
        Mailbox box = mailbox;
        int checks = 0;
        synchronized (box) {
            while (box.letter == null) {
                ++checks;
                box.wait();
            }
            box.deliveries += checks;
        }
    }

    static void updateLedger() {
        String entry = "pay 41.50 to Ada Lovelace";
        synchronized (ledger) {
            System.out.println("blocked: in the ledger at last: " + entry);
        }
    }

    static void awaitState(Thread thread, Thread.State state) throws InterruptedException {
        long deadline = System.currentTimeMillis() + WAIT_MILLIS;
        while (thread.getState() != state) {
            if (System.currentTimeMillis() > deadline) {
                throw new IllegalStateException(thread.getName() + " is " + thread.getState());
            }
            Thread.sleep(5);
        }
    }

    /**
     * Waits until the dump file is there and finished. The agent creates the file just before it
     * suspends every other Java thread, this one included, and resumes them when the file is
     * written; waiting for the file's size to settle covers the moment between the two.
     */
    static void awaitDump(Path dump) throws Exception {
        long deadline = System.currentTimeMillis() + WAIT_MILLIS;
        while (!Files.exists(dump)) {
            if (System.currentTimeMillis() > deadline) {
                System.out.println(
                        "demo: no " + dump + " after " + WAIT_MILLIS / 1000
                                + " s; is the agent loaded?");
                System.exit(1);
            }
            Thread.sleep(10);
        }
        long size = -1;
        while (size != Files.size(dump)) {
            size = Files.size(dump);
            Thread.sleep(200);
        }
    }

    private Demo() {}
}
