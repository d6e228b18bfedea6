import java.util.HashMap;
import java.util.Map;

/**
 * The workloads of idle.sh: what an application does while the agent is
 * loaded and no dump runs. One workload a JVM; it prints one line,
 *
 *     throw ms=45 result=...
 *
 * with the time of the whole workload, warm-up and compilation included, as
 * the application sees it. The result keeps the work from being optimised
 * away and is the same in every configuration.
 *
 *     java -cp bench-idle.jar IdleBench throw|parse|alloc|lock [N]
 */
public final class IdleBench {
    private IdleBench() {}

    /** Thrown every 4th step: no stack trace is filled in, so only the throw costs. */
    private static final RuntimeException PREALLOCATED =
            new RuntimeException("preallocated", null, false, false) {};

    private static long step(long i) {
        if ((i & 3) == 0) throw PREALLOCATED;
        return i;
    }

    /** N iterations (default 10^8), every 4th throwing and catching the preallocated exception. */
    static long throwAndCatch(long n) {
        long sum = 0;
        for (long i = 0; i < n; i++) {
            try {
                sum += step(i);
            } catch (RuntimeException e) {
                sum -= 1;
            }
        }
        return sum;
    }

    /** N Integer.parseInt calls (default 1.5·10^6), every other one failing. */
    static long parse(int n) {
        String[] texts = new String[1024];
        for (int i = 0; i < texts.length; i++) {
            texts[i] = (i & 1) == 0 ? Integer.toString(i * 7919) : "x" + i;
        }
        long sum = 0;
        for (int i = 0; i < n; i++) {
            try {
                sum += Integer.parseInt(texts[i & 1023]);
            } catch (NumberFormatException e) {
                sum -= 1;
            }
        }
        return sum;
    }

    /**
     * N rounds (default 12) of a map of 10^6 boxed keys and short strings,
     * built and dropped: allocation, young collections and promotion.
     */
    static long allocate(int n) {
        long sum = 0;
        for (int round = 0; round < n; round++) {
            Map<Integer, String> map = new HashMap<>();
            for (int i = 0; i < 1_000_000; i++) {
                map.put(i + round, "v" + i);
            }
            for (int i = 0; i < 1_000_000; i += 97) {
                String s = map.get(i + round);
                if (s != null) sum += s.length();
            }
        }
        return sum;
    }

    private static final Object LOCK = new Object();
    private static long counter;

    /**
     * Four threads taking one monitor N times each (default 5·10^6), and each
     * appending N times to a StringBuffer of its own (a lock only it takes).
     */
    static long lock(int n) throws InterruptedException {
        counter = 0;
        Thread[] threads = new Thread[4];
        long[] lengths = new long[threads.length];
        for (int t = 0; t < threads.length; t++) {
            final int index = t;
            threads[t] = new Thread(() -> {
                for (int i = 0; i < n; i++) {
                    synchronized (LOCK) {
                        counter++;
                    }
                }
                StringBuffer buffer = new StringBuffer();
                long length = 0;
                for (int i = 0; i < n; i++) {
                    buffer.append('x');
                    if (buffer.length() == 4096) {
                        length += buffer.length();
                        buffer.setLength(0);
                    }
                }
                lengths[index] = length + buffer.length();
            });
            threads[t].start();
        }
        long sum = 0;
        for (int t = 0; t < threads.length; t++) {
            threads[t].join();
            sum += lengths[t];
        }
        synchronized (LOCK) {
            return sum + counter;
        }
    }

    public static void main(String[] args) throws Exception {
        if (args.length < 1) {
            System.err.println("usage: IdleBench throw|parse|alloc|lock [N]");
            System.exit(2);
        }
        String workload = args[0];
        long start = System.nanoTime();
        long result;
        switch (workload) {
            case "throw":
                result = throwAndCatch(args.length > 1 ? Long.parseLong(args[1]) : 100_000_000L);
                break;
            case "parse":
                result = parse(args.length > 1 ? Integer.parseInt(args[1]) : 1_500_000);
                break;
            case "alloc":
                result = allocate(args.length > 1 ? Integer.parseInt(args[1]) : 12);
                break;
            case "lock":
                result = lock(args.length > 1 ? Integer.parseInt(args[1]) : 5_000_000);
                break;
            default:
                System.err.println("unknown workload " + workload);
                System.exit(2);
                return;
        }
        long ms = (System.nanoTime() - start) / 1_000_000;
        System.out.println(workload + " ms=" + ms + " result=" + result);
    }
}
