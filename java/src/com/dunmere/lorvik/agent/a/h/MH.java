package com.dunmere.lorvik.agent.a.h;

import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.reflect.Method;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;

/**
 * Custom metrics: the Java side of the agent's metric registry.
 *
 * Code that records metrics declares a client, its metrics and its contexts
 * here (the agent keeps the registry and reports the values with its
 * statistics), then writes values straight into the metric's array of long
 * slots, without calling the agent. A metric's array has headerSize slots,
 * then one block of slotsPerContext slots per context: the slot of context
 * c and value s is headerSize + c * slotsPerContext + s.
 *
 * The arrays live in native memory that the agent allocates (the default)
 * or, in heap mode, in long arrays held here. The agent reads them at every
 * statistics report and sets the slots of the kinds that reset on
 * collection (1 to 6) back to the metric's reset value: in native mode by
 * itself, one atomic exchange per slot; in heap mode by asking gmdh, which
 * copies and resets under the metric's lock.
 *
 * Nothing here throws to its caller: a metric that could not be made has
 * the index -1, and writes to it are dropped.
 */
public final class MH {
    private MH() {}

    /** The client (frameworkId, clientId); its handle, -1 when refused. */
    public static native long cc(String frameworkId, String clientId, boolean independent);

    /** A metric of a client; its index, -1 when refused. */
    public static native int cm(long client, String name, String displayName, String unit, String unitSuffix,
            String unitPluralSuffix, String[] brackets, int type, int headerSize, int maxContexts,
            int slotsPerContext, long resetValue);

    /** A context of a client; its index, -1 when the client has none below limit. */
    public static native int cctx(long client, String name, int limit);

    /**
     * A direct buffer over a native array the agent allocated (null for any
     * other address). The agent registers it when it starts in native mode.
     */
    private static native ByteBuffer db(long address);

    /** One metric's storage and what this side knows of it. */
    private static final class Metric {
        final long[] heapSlots;
        final long address;
        /** The metric's kind; 0 when it was not declared through metric(). */
        final int type;
        private ByteBuffer buffer;
        private boolean bufferTried;

        Metric(long[] heapSlots, long address, int type) {
            this.heapSlots = heapSlots;
            this.address = address;
            this.type = type;
        }

        /** The kinds 7 and 8 (gauges) keep their values when read. */
        boolean resetsOnCollection() {
            return type != 7 && type != 8;
        }

        synchronized ByteBuffer buffer() {
            if (!bufferTried) {
                bufferTried = true;
                try {
                    ByteBuffer b = db(address);
                    buffer = b == null ? null : b.order(ByteOrder.nativeOrder());
                } catch (Throwable t) {
                    buffer = null;
                }
            }
            return buffer;
        }
    }

    private static final Object LOCK = new Object();
    /** Indexed by metric index; replaced, never changed, when it grows. */
    private static volatile Metric[] metrics = new Metric[0];
    /** The kind and reset value of the metric this thread is declaring. */
    private static final ThreadLocal<long[]> DECLARING = new ThreadLocal<long[]>();

    /**
     * Atomic access to native slots through a buffer view (Java 9 and
     * later). Made at the first write to a native slot, not when the agent
     * binds this class at VM start: building the view's method handles is
     * the method-handle machinery's first use in most JVMs, millions of
     * instructions on the main thread before the application starts.
     */
    private static final class Atomics {
        static final MethodHandle GET_AND_ADD;
        static final MethodHandle SET_VOLATILE;

        static {
            MethodHandle add = null;
            MethodHandle set = null;
            try {
                Method view = MethodHandles.class.getMethod("byteBufferViewVarHandle", Class.class,
                        ByteOrder.class);
                Object handle = view.invoke(null, long[].class, ByteOrder.nativeOrder());
                Class<?> varHandle = Class.forName("java.lang.invoke.VarHandle");
                Class<?> modes = Class.forName("java.lang.invoke.VarHandle$AccessMode");
                Method toMethodHandle = varHandle.getMethod("toMethodHandle", modes);
                add = (MethodHandle) toMethodHandle.invoke(handle, mode(modes, "GET_AND_ADD"));
                set = (MethodHandle) toMethodHandle.invoke(handle, mode(modes, "SET_VOLATILE"));
            } catch (Throwable t) {
                // Java 8: writes go through the buffer under the metric's lock.
                add = null;
                set = null;
            }
            GET_AND_ADD = add;
            SET_VOLATILE = set;
        }

        private Atomics() {}
    }

    @SuppressWarnings({"unchecked", "rawtypes"})
    private static Object mode(Class<?> modes, String name) {
        return Enum.valueOf((Class) modes, name);
    }

    // ---- Declarations ----

    /** The client's handle, or -1. */
    public static long client(String frameworkId, String clientId, boolean independent) {
        try {
            return cc(frameworkId, clientId, independent);
        } catch (Throwable t) {
            return -1;
        }
    }

    /**
     * Declares a metric of kind type (1 Min, 2 Max, 3 Count, 4 Latest, 5 Sum,
     * 6 Average, 7 Absolute gauge, 8 Adjustable gauge); its index, or -1.
     * Declaring an existing (client, name, type) gives its index again.
     */
    public static int metric(long client, String name, String displayName, String unit, String unitSuffix,
            String unitPluralSuffix, String[] brackets, int type, int headerSize, int maxContexts,
            int slotsPerContext, long resetValue) {
        DECLARING.set(new long[] {type, resetValue});
        try {
            return cm(client, name, displayName, unit, unitSuffix, unitPluralSuffix, brackets, type, headerSize,
                    maxContexts, slotsPerContext, resetValue);
        } catch (Throwable t) {
            return -1;
        } finally {
            DECLARING.remove();
        }
    }

    /** The context's index, or -1. */
    public static int context(long client, String name, int limit) {
        try {
            return cctx(client, name, limit);
        } catch (Throwable t) {
            return -1;
        }
    }

    // ---- Values ----

    /** Sets one slot of a metric's array. */
    public static void set(int metric, int slot, long value) {
        write(metric, slot, value, false);
    }

    /** Adds delta to one slot of a metric's array (wrapping like long arithmetic). */
    public static void add(int metric, int slot, long delta) {
        write(metric, slot, delta, true);
    }

    /** The value of one slot now (0 when there is none). */
    public static long get(int metric, int slot) {
        Metric m = find(metric);
        if (m == null || slot < 0) {
            return 0;
        }
        if (m.heapSlots != null) {
            synchronized (m) {
                return slot < m.heapSlots.length ? m.heapSlots[slot] : 0;
            }
        }
        ByteBuffer b = m.buffer();
        return b == null || slot >= b.capacity() / 8 ? 0 : b.getLong(slot * 8);
    }

    private static void write(int metric, int slot, long value, boolean add) {
        Metric m = find(metric);
        if (m == null || slot < 0) {
            return;
        }
        if (m.heapSlots != null) {
            synchronized (m) {
                if (slot < m.heapSlots.length) {
                    m.heapSlots[slot] = add ? m.heapSlots[slot] + value : value;
                }
            }
            return;
        }
        ByteBuffer b = m.buffer();
        if (b == null || slot >= b.capacity() / 8) {
            return;
        }
        int at = slot * 8;
        MethodHandle atomic = add ? Atomics.GET_AND_ADD : Atomics.SET_VOLATILE;
        if (atomic != null) {
            try {
                if (add) {
                    long ignored = (long) Atomics.GET_AND_ADD.invokeExact(b, at, value);
                } else {
                    Atomics.SET_VOLATILE.invokeExact(b, at, value);
                }
            } catch (Throwable t) {
                // Dropped, as a write to a metric that could not be made.
            }
            return;
        }
        synchronized (m) {
            b.putLong(at, add ? b.getLong(at) + value : value);
        }
    }

    // ---- Called by the agent ----

    /** Heap mode: a new long array of length slots; its metric index. */
    public static int cmdh(int length) {
        long[] declaring = DECLARING.get();
        long[] slots = new long[length];
        if (declaring != null && declaring[1] != 0) {
            java.util.Arrays.fill(slots, declaring[1]);
        }
        return register(new Metric(slots, 0, declaring == null ? 0 : (int) declaring[0]));
    }

    /** Native mode: the address of the agent's array; its metric index. */
    public static int cmdn(long address) {
        long[] declaring = DECLARING.get();
        return register(new Metric(null, address, declaring == null ? 0 : (int) declaring[0]));
    }

    /** Native mode: the address of a metric's array; 0 for none. */
    public static long gmdn(int index) {
        Metric m = find(index);
        return m == null ? 0 : m.address;
    }

    /**
     * Heap mode: a copy of a metric's array, or null. With reset, a metric
     * whose kind resets on collection has every slot after the header set
     * back to resetValue in the same step, so no write falls between the
     * copy and the reset.
     */
    public static long[] gmdh(int index, boolean reset, int headerSize, long resetValue) {
        Metric m = find(index);
        if (m == null || m.heapSlots == null) {
            return null;
        }
        synchronized (m) {
            long[] copy = m.heapSlots.clone();
            if (reset && m.resetsOnCollection()) {
                for (int i = Math.max(headerSize, 0); i < m.heapSlots.length; i++) {
                    m.heapSlots[i] = resetValue;
                }
            }
            return copy;
        }
    }

    /**
     * Heap mode is on. The agent itself asks for heap arrays (cmdh) or
     * names native ones (cmdn) metric by metric, so nothing here depends on
     * the mode.
     */
    public static void ihm() {}

    private static int register(Metric m) {
        synchronized (LOCK) {
            Metric[] old = metrics;
            Metric[] grown = java.util.Arrays.copyOf(old, old.length + 1);
            grown[old.length] = m;
            metrics = grown;
            return old.length;
        }
    }

    private static Metric find(int index) {
        Metric[] all = metrics;
        return index >= 0 && index < all.length ? all[index] : null;
    }
}
