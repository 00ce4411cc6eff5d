package ostrel.visit;

import com.dunmere.lorvik.agent.a.zor.CH;
import com.dunmere.lorvik.agent.a.zor.EH;
import com.dunmere.lorvik.agent.a.zor.N;

import java.lang.reflect.Field;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.util.ArrayList;
import java.util.List;

/**
 * Runs the rewritten fixtures and prints what the hooks saw, one
 * "key=value" line each.
 */
public class Main {
    static int argNesting = -1;
    static int argStarts = -1;

    static void print(String key, Object value) {
        System.out.println(key + "=" + value);
    }

    static Field threadField(String name) throws Exception {
        return Thread.class.getField(name);
    }

    /** eNCC$ of the current thread; -1 when Thread has no such field. */
    static int threadNesting() {
        try {
            return threadField("eNCC$").getInt(Thread.currentThread());
        } catch (Exception e) {
            return -1;
        }
    }

    static String arg(String s) {
        argNesting = N.nesting.get();
        argStarts = N.EHieNCCCalls.get();
        return s;
    }

    static long exh(Throwable t) throws Exception {
        return Throwable.class.getField("exh$").getLong(t);
    }

    static String brackets(int starts, int ends, int reports) {
        return (N.EHieNCCCalls.get() - starts) + "," + (N.EHdeNCCCalls.get() - ends) + " ctor=" + ProtectedEx.nestingSeen
                + " after=" + N.nesting.get() + " reports=" + (N.EHcHCalls.get() - reports);
    }

    static void throwSites() {
        int before = N.EHhCalls.get();
        List<String> seen = new ArrayList<String>();
        for (int i = 0; i < 2; i++) {
            try {
                Throws.twice(i == 0);
            } catch (RuntimeException e) {
                seen.add(e.getMessage() + ":" + (N.lastThrown == e));
            }
        }
        print("throws", (N.EHhCalls.get() - before) + " " + seen);
    }

    static void constructions() throws Exception {
        int starts = N.EHieNCCCalls.get(), ends = N.EHdeNCCCalls.get(), reports = N.EHcHCalls.get();
        ProtectedEx direct = new ProtectedEx(arg("direct"));
        print("protected.direct", brackets(starts, ends, reports) + " arg=" + argNesting + ","
                + (argStarts - starts));
        starts = N.EHieNCCCalls.get();
        ends = N.EHdeNCCCalls.get();
        reports = N.EHcHCalls.get();
        SubEx sub = new SubEx();
        print("protected.super", brackets(starts, ends, reports));
        reports = N.EHcHCalls.get();
        TwoReturnsEx early = new TwoReturnsEx(true);
        TwoReturnsEx late = new TwoReturnsEx(false);
        print("tworeturns.reports", N.EHcHCalls.get() - reports);
        print("exh.ostrel/visit/ProtectedEx", exh(direct));
        print("exh.ostrel/visit/SubEx", exh(sub));
        print("exh.ostrel/visit/TwoReturnsEx", exh(early) + "," + exh(late) + " tail=" + late.tail);
    }

    static void threads() throws Exception {
        int before = N.CHhTUCalls.get();
        Thread dying = new Thread(new Runnable() {
            public void run() {
                throw new IllegalStateException("uncaught");
            }
        });
        dying.setUncaughtExceptionHandler(new Thread.UncaughtExceptionHandler() {
            public void uncaughtException(Thread t, Throwable e) {}
        });
        dying.start();
        dying.join();
        print("uncaught", (N.CHhTUCalls.get() - before) + " " + N.lastUncaught.getMessage());

        Field stack = threadField("iS$");
        print("stack.new", ((int[]) stack.get(new Thread())).length);
        print("stack.named", ((int[]) stack.get(new Thread(new Runnable() {
            public void run() {}
        }, "named"))).length);
    }

    /** The forwarders added to java.lang.Thread, called the way inserted code calls them. */
    static void forwarders() throws Exception {
        List<String> names = new ArrayList<String>();
        for (Method m : Thread.class.getDeclaredMethods()) {
            int wanted = Modifier.PUBLIC | Modifier.STATIC;
            if (m.isSynthetic() && (m.getModifiers() & wanted) == wanted) {
                names.add(m.getName());
            }
        }
        java.util.Collections.sort(names);
        print("forwarders", names);

        Method ehh = Thread.class.getMethod("EHh", Throwable.class);
        Method ehch = Thread.class.getMethod("EHcH", Throwable.class);
        Method chhcl = Thread.class.getMethod("CHhCL", Throwable.class, int.class);
        Method chhfl = Thread.class.getMethod("CHhFL", Throwable.class, int.class);
        Method start = Thread.class.getMethod("EHieNCC");
        Method end = Thread.class.getMethod("EHdeNCC");
        Field ready = threadField("ie$");
        Throwable x = new Exception("x");

        // Routed code before the agent is ready: nothing reaches the hooks.
        int h = EH.hCalls.get(), n = N.EHhCalls.get();
        try {
            Routed.fail();
        } catch (IllegalStateException e) {
            // expected
        }
        ehh.invoke(null, x);
        ehch.invoke(null, x);
        print("off", (EH.hCalls.get() - h) + "," + EH.cHCalls.get() + " n=" + (N.EHhCalls.get() - n));

        // Protected constructions under the route count on the thread.
        int nStarts = N.EHieNCCCalls.get();
        Routed.build();
        print("routed.nesting", ProtectedEx.threadNestingSeen + " after=" + threadNesting() + " n="
                + (N.EHieNCCCalls.get() - nStarts));

        List<Integer> nesting = new ArrayList<Integer>();
        nesting.add(threadNesting());
        start.invoke(null);
        nesting.add(threadNesting());
        start.invoke(null);
        nesting.add(threadNesting());
        end.invoke(null);
        nesting.add(threadNesting());
        end.invoke(null);
        nesting.add(threadNesting());
        print("ncc", nesting);

        // The catch forwarders skip position -1 whatever "ie$" says.
        int cl = CH.hCLCalls.get(), fl = CH.hFLCalls.get();
        chhcl.invoke(null, x, -1);
        chhfl.invoke(null, x, -1);
        String skipped = (CH.hCLCalls.get() - cl) + "," + (CH.hFLCalls.get() - fl);
        chhcl.invoke(null, x, 7);
        int clPosition = CH.lastPosition;
        chhfl.invoke(null, x, 0);
        print("catch", skipped + " " + (CH.hCLCalls.get() - cl) + "," + (CH.hFLCalls.get() - fl) + " positions="
                + clPosition + "," + CH.lastPosition);

        ready.setBoolean(null, true);
        h = EH.hCalls.get();
        int c = EH.cHCalls.get();
        ehh.invoke(null, x);
        ehch.invoke(null, x);
        try {
            Routed.fail();
        } catch (IllegalStateException e) {
            // expected
        }
        print("on", (EH.hCalls.get() - h) + "," + (EH.cHCalls.get() - c) + " n=" + (N.EHhCalls.get() - n));
        ready.setBoolean(null, false);
    }

    static void loaders() throws Exception {
        ClassLoader parent = Main.class.getClassLoader();
        Loader49 l49 = new Loader49(parent);
        Loader52 l52 = new Loader52(parent);
        ClassLoader[] all = {l49, l52};
        List<?>[] requests = {l49.requests, l52.requests};
        String[] names = {"loader49", "loader52"};
        for (int i = 0; i < all.length; i++) {
            Class<?> agent = all[i].loadClass("com.dunmere.lorvik.agent.a.zor.N");
            print(names[i] + ".agent", (agent == N.class) + " boot=" + (agent.getClassLoader() == null) + " "
                    + requests[i]);
            all[i].loadClass("java.lang.String");
            try {
                all[i].loadClass("com.dunmere.lorvik.agentx.Missing");
            } catch (ClassNotFoundException e) {
                // the loader's own code looked for it
            }
            print(names[i] + ".own", requests[i]);
        }
    }

    public static void main(String[] args) throws Exception {
        throwSites();
        constructions();
        threads();
        forwarders();
        loaders();
        print("done", true);
    }
}
