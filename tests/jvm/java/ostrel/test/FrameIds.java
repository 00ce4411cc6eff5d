package ostrel.test;

import com.dunmere.lorvik.agent.a.zor.f.v2.F;

import java.util.concurrent.CyclicBarrier;

/** Calls of the frame natives the way inserted code makes them. */
public class FrameIds {
    public static int one(int loaderId, String key) {
        return F.gFI(loaderId, key);
    }

    /** The ids that threads asking for one key at the same moment got. */
    public static int[] together(int threads, final int loaderId, final String key) throws InterruptedException {
        final int[] ids = new int[threads];
        final CyclicBarrier start = new CyclicBarrier(threads);
        Thread[] all = new Thread[threads];
        for (int t = 0; t < threads; ++t) {
            final int slot = t;
            all[t] = new Thread(new Runnable() {
                public void run() {
                    try {
                        start.await();
                    } catch (Exception e) {
                        ids[slot] = -100;
                        return;
                    }
                    ids[slot] = F.gFI(loaderId, key);
                }
            }, "frame-ids-" + t);
            all[t].start();
        }
        for (Thread t : all) {
            t.join();
        }
        return ids;
    }

    public static void frameList(boolean hitStatistics, long value) {
        F.fFL2(hitStatistics, value);
    }

    public static void unused() {
        F.rLT("a", null, new Object(), new int[0], 3);
        F.sCHIC();
    }
}
