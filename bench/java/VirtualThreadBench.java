import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.lang.reflect.Method;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicLong;

/**
 * Virtual threads for bench/virtual_threads.sh (JDK 21 and later; compiled
 * for release 17, so the virtual thread API is reached through reflection).
 *
 * <pre>
 * java -cp bench-workload.jar VirtualThreadBench start N YIELDS ROUNDS
 *     ROUNDS times: starts N virtual threads, each yielding its carrier YIELDS
 *     times (an unmount and a mount each), and waits for all of them; prints
 *     one line per round: "round R threads=N yields=Y ms=T".
 * java -cp bench-workload.jar VirtualThreadBench hold N
 *     starts N virtual threads that park, each two frames deep with an int,
 *     a long and a String local, prints "ready threads=N pid=P" and waits
 *     for a line on standard input (or is killed).
 * </pre>
 */
public final class VirtualThreadBench {
    static final CountDownLatch RELEASE = new CountDownLatch(1);
    static final AtomicLong sink = new AtomicLong();

    static Object builder;
    static Method start;

    static Thread startVirtual(Runnable body) throws Exception {
        if (builder == null) {
            builder = Thread.class.getMethod("ofVirtual").invoke(null);
            start = Class.forName("java.lang.Thread$Builder").getMethod("start", Runnable.class);
        }
        return (Thread) start.invoke(builder, body);
    }

    static void yielding(int yields) {
        long mine = 0;
        for (int i = 0; i < yields; i++) {
            Thread.yield();
            mine += i;
        }
        sink.addAndGet(mine);
    }

    static void held(int id) {
        String label = "request-" + id;
        long started = System.nanoTime();
        waiting(id, label.length() + started);
    }

    static void waiting(int id, long token) {
        try {
            RELEASE.await();
        } catch (InterruptedException e) {
            return;
        }
        sink.addAndGet(id + token);
    }

    public static void main(String[] args) throws Exception {
        String mode = args[0];
        int n = Integer.parseInt(args[1]);
        if (mode.equals("start")) {
            int yields = Integer.parseInt(args[2]);
            int rounds = Integer.parseInt(args[3]);
            for (int r = 1; r <= rounds; r++) {
                long t0 = System.nanoTime();
                Thread[] threads = new Thread[n];
                for (int i = 0; i < n; i++) threads[i] = startVirtual(() -> yielding(yields));
                for (Thread t : threads) t.join();
                long ms = (System.nanoTime() - t0) / 1_000_000;
                System.out.println("round " + r + " threads=" + n + " yields=" + yields + " ms=" + ms);
                System.out.flush();
            }
            return;
        }
        List<Thread> threads = new ArrayList<>(n);
        for (int i = 0; i < n; i++) {
            final int id = i;
            threads.add(startVirtual(() -> held(id)));
        }
        for (Thread t : threads) {
            while (t.getState() != Thread.State.WAITING) Thread.sleep(1);
        }
        System.out.println("ready threads=" + n + " pid=" + ProcessHandle.current().pid());
        System.out.flush();
        BufferedReader in =
                new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
        if (in.readLine() == null) {
            Thread.sleep(Long.MAX_VALUE);
        }
        RELEASE.countDown();
        for (Thread t : threads) t.join();
    }
}
