import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.util.HashMap;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.locks.LockSupport;

/**
 * The heap that bench/run.sh dumps: a HashMap of N entries, each value a Node
 * holding an int, a String, an int[4] and a reference to another Node. The map
 * is reachable from a static field and from a local of a waiting thread; a few
 * more threads park deep in a recursion, so the dump has long stacks with
 * locals too.
 *
 * With -Dbench.values=arrays the map's values are byte arrays instead (a
 * byte[64] per entry, held through the map's Object-typed value references,
 * as a cache of buffers holds them), and there are no Nodes.
 *
 * Usage: java -cp bench-workload.jar BenchWorkload N [deepThreads] [depth]
 *
 * Prints "ready" with the object counts once everything is in place, then
 * waits: a line on standard input ends it; at end of input it sleeps until it
 * is killed.
 */
public final class BenchWorkload {
    static final class Node {
        int value;
        String name;
        int[] data;
        Node other;

        Node(int value) {
            this.value = value;
            this.name = "node-" + value;
            this.data = new int[] {value, value + 1, value + 2, value + 3};
        }
    }

    static HashMap<Integer, Object> map;

    private static final Object parkedOn = new Object();
    private static volatile boolean stop;

    public static void main(String[] args) throws Exception {
        if (args.length < 1) {
            System.err.println("usage: BenchWorkload N [deepThreads] [depth]");
            System.exit(2);
        }
        int n = Integer.parseInt(args[0]);
        int deepThreads = args.length > 1 ? Integer.parseInt(args[1]) : 4;
        int depth = args.length > 2 ? Integer.parseInt(args[2]) : 200;

        boolean arrayValues = "arrays".equals(System.getProperty("bench.values"));
        long start = System.nanoTime();
        HashMap<Integer, Object> built = new HashMap<>(Math.max(16, (int) (n / 0.75f) + 1));
        if (arrayValues) {
            for (int i = 0; i < n; ++i) {
                byte[] buffer = new byte[64];
                buffer[0] = (byte) i;
                built.put(i, buffer);
            }
        } else {
            Node[] nodes = new Node[n];
            for (int i = 0; i < n; ++i) {
                nodes[i] = new Node(i);
                built.put(i, nodes[i]);
            }
            // Each node refers to another one, far away in insertion order, so the
            // references cross the map instead of following it.
            for (int i = 0; i < n; ++i) nodes[i].other = nodes[(int) ((i * 7919L + 13) % n)];
        }
        map = built;

        CountDownLatch ready = new CountDownLatch(1 + deepThreads);
        Thread holder = new Thread(() -> hold(built, ready), "map-holder");
        holder.setDaemon(true);
        holder.start();
        for (int t = 0; t < deepThreads; ++t) {
            final int id = t;
            Thread deep = new Thread(() -> descend(id, depth, ready), "deep-" + t);
            deep.setDaemon(true);
            deep.start();
        }
        ready.await();
        System.gc();
        long buildMs = (System.nanoTime() - start) / 1_000_000;

        // Integer.valueOf caches -128..127; the larger keys are boxes of their own.
        long integers = Math.max(0, n - 128);
        long tableLength = tableLength(n);
        // Objects the map holds: the HashMap, its table, and per entry a
        // HashMap.Node, a Node, a String, the String's byte[] and an int[4],
        // plus the Integer boxes outside the cache.
        // With array values: a HashMap.Node and a byte[64] per entry, each array
        // an object record of its own (held through an Object-typed reference).
        long objects = arrayValues ? 2 + 2L * n + integers : 2 + 5L * n + integers;
        long arrays = arrayValues ? 1 + n : 1 + 2L * n; // table, byte[] per String, int[4] per Node
        long records = arrayValues ? objects - 1 : objects - arrays;
        System.out.println("ready entries=" + n + " objects=" + objects + " arrays=" + arrays
                + " nonArrayObjects=" + records + " tableLength=" + tableLength
                + " deepThreads=" + deepThreads + " depth=" + depth + " buildMs=" + buildMs
                + " pid=" + ProcessHandle.current().pid());
        System.out.flush();

        BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
        String line;
        try {
            line = in.readLine();
        } catch (IOException e) {
            line = null;
        }
        if (line == null) {
            while (true) Thread.sleep(Long.MAX_VALUE);
        }
        stop = true;
        System.out.println("bye");
    }

    private static long tableLength(int n) {
        int wanted = Math.max(16, (int) (n / 0.75f) + 1);
        long length = 1;
        while (length < wanted) length <<= 1;
        return length;
    }

    // Keeps the map in a local of a thread that waits.
    private static void hold(HashMap<Integer, Object> local, CountDownLatch ready) {
        int size = local.size();
        Object first = local.get(0);
        ready.countDown();
        synchronized (local) {
            while (!stop) {
                try {
                    local.wait();
                } catch (InterruptedException e) {
                    return;
                }
            }
        }
        if (first != null && size < 0) System.out.println(first);
    }

    // Recurses `depth` frames deep, each frame with a few locals, then parks.
    private static int descend(int id, int depth, CountDownLatch ready) {
        int here = depth;
        long twice = 2L * depth;
        String label = "deep-" + id + "-" + depth;
        if (depth > 0) return descend(id, depth - 1, ready) + here + (int) twice + label.length();
        ready.countDown();
        while (!stop) LockSupport.park(parkedOn);
        return label.length();
    }
}
