import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CountDownLatch;

/**
 * The workloads of production.sh.
 *
 * <pre>
 * ProductionBench monitors T locked|free   T sleeping threads, each holding a
 *                                          monitor of its own (locked) or none
 * ProductionBench heap N                   a HashMap of N entries; "fill" on
 *                                          standard input fills the rest of the
 *                                          heap with 1 MB arrays until an
 *                                          OutOfMemoryError, then answers
 *                                          "filled ms=M" (the fill's time) and
 *                                          lets the arrays go
 * </pre>
 *
 * Each prints "ready" once built and ends at end of input.
 */
public final class ProductionBench {
    static Map<Integer, String> map;

    public static void main(String[] args) throws Exception {
        if (args[0].equals("monitors")) {
            int threads = Integer.parseInt(args[1]);
            boolean locked = args[2].equals("locked");
            CountDownLatch started = new CountDownLatch(threads);
            for (int i = 0; i < threads; i++) {
                Object lock = new Object();
                Thread t = new Thread(() -> {
                    if (locked) {
                        synchronized (lock) {
                            started.countDown();
                            sleep();
                        }
                    } else {
                        started.countDown();
                        sleep();
                    }
                }, "bench-" + i);
                t.setDaemon(true);
                t.start();
            }
            started.await();
        } else {
            int entries = Integer.parseInt(args[1]);
            map = new HashMap<>();
            for (int i = 0; i < entries; i++) map.put(i, "entry-" + i);
        }
        System.out.println("ready");
        System.out.flush();
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
        for (String line; (line = in.readLine()) != null; ) {
            if (!line.equals("fill")) continue;
            List<byte[]> hoard = new ArrayList<>();
            long start = System.nanoTime();
            try {
                while (true) hoard.add(new byte[1 << 20]);
            } catch (OutOfMemoryError e) {
                long ms = (System.nanoTime() - start) / 1_000_000;
                hoard = null;
                System.out.println("filled ms=" + ms);
                System.out.flush();
            }
        }
    }

    static void sleep() {
        try {
            Thread.sleep(Long.MAX_VALUE);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}
