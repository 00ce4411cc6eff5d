package ostrel.test;

import com.dunmere.lorvik.agent.a.zor.Tally;

import java.util.concurrent.CountDownLatch;

/** Many threads counting on one hook call counter at once. */
public final class TallyThreads {
    private TallyThreads() {}

    /**
     * Each thread counts calls, every second one then takes a quarter of
     * them back; the counter's count once all have ended.
     */
    public static int run(int threads, final int calls) throws InterruptedException {
        final Tally tally = new Tally();
        // All start counting at once, not one after another.
        final CountDownLatch start = new CountDownLatch(1);
        Thread[] all = new Thread[threads];
        for (int t = 0; t < threads; t++) {
            final boolean takesBack = t % 2 == 1;
            all[t] = new Thread(new Runnable() {
                public void run() {
                    try {
                        start.await();
                    } catch (InterruptedException e) {
                        return;
                    }
                    for (int i = 0; i < calls; i++) tally.increment();
                    if (takesBack) {
                        for (int i = 0; i < calls / 4; i++) tally.decrement();
                    }
                }
            });
        }
        for (Thread thread : all) thread.start();
        start.countDown();
        for (Thread thread : all) thread.join();
        return tally.get();
    }
}
