import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.atomic.AtomicLong;

// The exception workload: threads throw and catch at each of the sites of
// ThrowSites in turn, for a warm-up (every site thrown many times, so that
// what an agent learns of each is known) and then for the measured time.
// Prints "measuring" when the measured time starts, then
// "throws <n> wall-ms <ms> cpu-ns <ns>": the throws of the measured
// time, how long it lasted, and the CPU time the throwing threads used in
// it (an agent's work on the throw path runs on the throwing thread).
//   ThrowBench <threads> <warm-up ms> <measured ms>
public final class ThrowBench {
    private static volatile int phase;  // 0 warm-up, 1 measured, 2 done
    private static volatile int sink;

    public static void main(String[] args) throws Exception {
        int threads = Integer.parseInt(args[0]);
        long warmUpMs = Long.parseLong(args[1]);
        long measuredMs = Long.parseLong(args[2]);
        ThreadMXBean mx = ManagementFactory.getThreadMXBean();
        AtomicLong throwsSeen = new AtomicLong();
        AtomicLong cpuNs = new AtomicLong();
        CyclicBarrier measuring = new CyclicBarrier(threads + 1);
        CyclicBarrier finished = new CyclicBarrier(threads + 1);
        Thread[] workers = new Thread[threads];
        for (int t = 0; t < threads; t++) {
            final int first = t * 31;
            workers[t] = new Thread(() -> {
                int v = 0;
                while (phase == 0) v += round(first);
                try {
                    measuring.await();
                    long cpu = mx.getCurrentThreadCpuTime();
                    long count = 0;
                    while (phase == 1) {
                        v += round(first);
                        count += ThrowSites.SITES;
                    }
                    cpuNs.addAndGet(mx.getCurrentThreadCpuTime() - cpu);
                    throwsSeen.addAndGet(count);
                    sink += v;
                    finished.await();
                } catch (Exception e) {
                    throw new IllegalStateException(e);
                }
            });
            workers[t].start();
        }
        Thread.sleep(warmUpMs);
        phase = 1;
        measuring.await();
        // A profiler that counts only the measured time starts here.
        System.out.println("measuring");
        System.out.flush();
        long start = System.nanoTime();
        Thread.sleep(measuredMs);
        phase = 2;
        long wallNs = System.nanoTime() - start;
        finished.await();
        System.out.println("throws " + throwsSeen.get() + " wall-ms " + wallNs / 1_000_000 + " cpu-ns " + cpuNs.get());
    }

    // One throw and catch at every site, starting at a thread's own one.
    private static int round(int first) {
        int v = 0;
        for (int i = 0; i < ThrowSites.SITES; i++) v += ThrowSites.call((first + i) % ThrowSites.SITES, i);
        return v;
    }
}
