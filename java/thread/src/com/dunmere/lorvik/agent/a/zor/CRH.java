package com.dunmere.lorvik.agent.a.zor;

import com.dunmere.lorvik.agent.a.h.DH;
import java.lang.reflect.Method;
import java.util.Arrays;
import java.util.UUID;
import org.apache.log4j.Priority;

/**
 * Each thread's recent log messages. The agent puts a call of one of the
 * log overloads at the start of the logger methods of log4j
 * (Category.debug/info/warn/error/fatal/log), log4j 2
 * (AbstractLogger.logIfEnabled) and logback (Logger.filterAndLog_*): each
 * gets the logger, the call's arguments and the level's integer. A message
 * at or above the configured minimum level goes into the thread's ring, in
 * fields the agent adds to java.lang.Thread:
 * <ul>
 * <li>"crb$": per position {message, logger name, long[]{time, level}},
 * each position's holders reused when it is written again;</li>
 * <li>"crpi$": per position the provider (1 log4j, 2 log4j 2, 3 logback);</li>
 * <li>"crbi$": the next position to write; "crcc$": the ring's length;</li>
 * <li>"crsid1$", "crsid2$": the two halves of the ring's stream id, new with
 * each ring; "crsi$": the transaction the ring holds messages of, when
 * per-transaction logs are on ("crti$" is the thread's current one);</li>
 * <li>"pRET$": the agent's own code at work on the thread, set by its
 * native code around its calls into Java and here while a message is kept
 * (a field read, where a thread-local flag costs a map look-up on every
 * message kept): a message logged meanwhile is passed over, and what is
 * thrown meanwhile (a parameter's toString that fails, a reflective look-up)
 * is the agent's, which the throw hooks leave unreported
 * (ThrowReports).</li>
 * </ul>
 * When a hit is built, the agent has the thread's ring copied into its
 * arrays (render, through CH.r).
 *
 * Messages are kept whatever the logger's own level: the ring is the
 * thread's recent history, up to the configured minimum level. A hook runs
 * inside the application's logging call, so nothing here ever throws into
 * it, and a message logged while this thread is already keeping one (a
 * toString that logs, say) is not kept. Neither is what a framework's own
 * status logger logs (LoggerClasses): the ring holds the application's
 * lines.
 */
public final class CRH {
    private CRH() {}

    static final byte LOG4J = 1;
    static final byte LOG4J2 = 2;
    static final byte LOGBACK = 3;

    /** render's statuses. */
    static final int RENDERED = 0;
    static final int NO_MESSAGES = 1;
    static final int NO_PROVIDER = 3;
    static final int EXCEPTION = 4;
    static final int NOT_SUPPORTED = 6;

    /** The ring's length; nothing is kept until the agent sets it. */
    private static volatile int count;
    /** The lowest level kept, 0 (trace) to 5 (fatal). */
    private static volatile int minLevel;
    /** A hooked logger method has run in this JVM. */
    private static volatile boolean hooked;

    private static final ClassValue<LoggerClass> LOGGERS = new LoggerClasses();
    private static final ClassValue<Method> FORMATTED = new PublicGetter("getFormattedMessage");

    /** The ring's length and the lowest level kept (the agent's settings). */
    public static void configure(int messagesCount, int minLogLevel) {
        configureMinLevel(minLogLevel);
        configureCount(messagesCount);
    }

    public static void configureCount(int messagesCount) {
        count = messagesCount;
    }

    public static void configureMinLevel(int minLogLevel) {
        minLevel = minLogLevel;
    }

    static int count() {
        return count;
    }

    // ------------------------------------------------------------ logback

    /** filterAndLog_0_Or3Plus(fqcn, marker, level, format, params, t). */
    public static void log(Object logger, String fqcn, Object marker, Object level, String format, Object[] params,
            Throwable t, int levelInt) {
        int scale = XMH.tenThousands(levelInt);
        if (wanted(scale)) {
            keep(LOGBACK, scale, logger, format, params, params == null ? 0 : params.length, null);
        }
    }

    /** filterAndLog_1(fqcn, marker, level, format, param, t). */
    public static void log(Object logger, String fqcn, Object marker, Object level, String format, Object param,
            Throwable t, int levelInt) {
        int scale = XMH.tenThousands(levelInt);
        if (wanted(scale)) {
            keep(LOGBACK, scale, logger, format, new Object[] {param}, 1, null);
        }
    }

    /** filterAndLog_2(fqcn, marker, level, format, param1, param2, t). */
    public static void log(Object logger, String fqcn, Object marker, Object level, String format, Object param1,
            Object param2, Throwable t, int levelInt) {
        int scale = XMH.tenThousands(levelInt);
        if (wanted(scale)) {
            keep(LOGBACK, scale, logger, format, new Object[] {param1, param2}, 2, null);
        }
    }

    // ------------------------------------------------------------ log4j

    /** debug/info/warn/error/fatal(message): the fixed priority. */
    public static void log(Object category, Object message, Priority priority, int levelInt) {
        int scale = XMH.tenThousands(levelInt);
        if (wanted(scale)) {
            keep(LOG4J, scale, category, null, null, 0, message);
        }
    }

    /** debug/info/warn/error/fatal(message, t): the fixed priority. */
    public static void log(Object category, Object message, Throwable t, Priority priority, int levelInt) {
        log(category, message, priority, levelInt);
    }

    /** log(fqcn, priority, message, t). */
    public static void log(Object category, String fqcn, Priority priority, Object message, Throwable t,
            int levelInt) {
        log(category, message, priority, levelInt);
    }

    /** log(priority, message, t). */
    public static void log(Object category, Priority priority, Object message, Throwable t, int levelInt) {
        log(category, message, priority, levelInt);
    }

    /** log(priority, message). */
    public static void log(Object category, Priority priority, Object message, int levelInt) {
        log(category, message, priority, levelInt);
    }

    // ------------------------------------------------------------ log4j 2

    /** intLevel 100 (fatal) to 600 (trace) on the agent's scale. */
    static int hundreds(int intLevel) {
        return intLevel <= 100 ? 5 : intLevel <= 200 ? 4 : intLevel <= 300 ? 3 : intLevel <= 400 ? 2
                : intLevel <= 500 ? 1 : 0;
    }

    /** logIfEnabled(fqcn, level, marker, message, t): a Message or any Object. */
    public static void log(Object logger, String fqcn, Object level, Object marker, Object message, Throwable t,
            int intLevel) {
        int scale = hundreds(intLevel);
        if (wanted(scale)) {
            keep(LOG4J2, scale, logger, null, null, 0, message);
        }
    }

    /** logIfEnabled(fqcn, level, marker, message). */
    public static void log(Object logger, String fqcn, Object level, Object marker, String message, int intLevel) {
        int scale = hundreds(intLevel);
        if (wanted(scale)) {
            keep(LOG4J2, scale, logger, null, null, 0, message);
        }
    }

    /** logIfEnabled(fqcn, level, marker, format, params). */
    public static void log(Object logger, String fqcn, Object level, Object marker, String format, Object[] params,
            int intLevel) {
        int scale = hundreds(intLevel);
        if (wanted(scale)) {
            keep(LOG4J2, scale, logger, format, params, params == null ? 0 : params.length, null);
        }
    }

    /** logIfEnabled(fqcn, level, marker, message, t). */
    public static void log(Object logger, String fqcn, Object level, Object marker, String message, Throwable t,
            int intLevel) {
        log(logger, fqcn, level, marker, message, intLevel);
    }

    /** logIfEnabled(fqcn, level, marker, message, t) with a CharSequence. */
    public static void log(Object logger, String fqcn, Object level, Object marker, CharSequence message,
            Throwable t, int intLevel) {
        int scale = hundreds(intLevel);
        if (wanted(scale)) {
            keep(LOG4J2, scale, logger, null, null, 0, message);
        }
    }

    public static void log(Object logger, String fqcn, Object level, Object marker, String format, Object p0,
            int intLevel) {
        params(logger, format, intLevel, p0);
    }

    public static void log(Object logger, String fqcn, Object level, Object marker, String format, Object p0,
            Object p1, int intLevel) {
        params(logger, format, intLevel, p0, p1);
    }

    public static void log(Object logger, String fqcn, Object level, Object marker, String format, Object p0,
            Object p1, Object p2, int intLevel) {
        params(logger, format, intLevel, p0, p1, p2);
    }

    public static void log(Object logger, String fqcn, Object level, Object marker, String format, Object p0,
            Object p1, Object p2, Object p3, int intLevel) {
        params(logger, format, intLevel, p0, p1, p2, p3);
    }

    public static void log(Object logger, String fqcn, Object level, Object marker, String format, Object p0,
            Object p1, Object p2, Object p3, Object p4, int intLevel) {
        params(logger, format, intLevel, p0, p1, p2, p3, p4);
    }

    public static void log(Object logger, String fqcn, Object level, Object marker, String format, Object p0,
            Object p1, Object p2, Object p3, Object p4, Object p5, int intLevel) {
        params(logger, format, intLevel, p0, p1, p2, p3, p4, p5);
    }

    public static void log(Object logger, String fqcn, Object level, Object marker, String format, Object p0,
            Object p1, Object p2, Object p3, Object p4, Object p5, Object p6, int intLevel) {
        params(logger, format, intLevel, p0, p1, p2, p3, p4, p5, p6);
    }

    public static void log(Object logger, String fqcn, Object level, Object marker, String format, Object p0,
            Object p1, Object p2, Object p3, Object p4, Object p5, Object p6, Object p7, int intLevel) {
        params(logger, format, intLevel, p0, p1, p2, p3, p4, p5, p6, p7);
    }

    public static void log(Object logger, String fqcn, Object level, Object marker, String format, Object p0,
            Object p1, Object p2, Object p3, Object p4, Object p5, Object p6, Object p7, Object p8, int intLevel) {
        params(logger, format, intLevel, p0, p1, p2, p3, p4, p5, p6, p7, p8);
    }

    public static void log(Object logger, String fqcn, Object level, Object marker, String format, Object p0,
            Object p1, Object p2, Object p3, Object p4, Object p5, Object p6, Object p7, Object p8, Object p9,
            int intLevel) {
        params(logger, format, intLevel, p0, p1, p2, p3, p4, p5, p6, p7, p8, p9);
    }

    /** The log4j 2 forms with 1 to 10 parameters: the level is tested before the array is made. */
    private static void params(Object logger, String format, int intLevel, Object... params) {
        int scale = hundreds(intLevel);
        if (wanted(scale)) {
            keep(LOG4J2, scale, logger, format, params, params.length, null);
        }
    }

    // ------------------------------------------------------------ the ring

    /** Whether a message of this level is kept (and, so, formatted at all). */
    private static boolean wanted(int scale) {
        if (!hooked) {
            // Written once: every logging thread writing it would share its cache line.
            hooked = true;
        }
        return count > 0 && scale >= minLevel;
    }

    /**
     * Formats the message (format with its first n params, or message as
     * text) and writes it at the thread's next position.
     */
    private static void keep(byte provider, int scale, Object logger, String format, Object[] params, int n,
            Object message) {
        Thread thread;
        try {
            thread = Thread.currentThread();
            // Keeping one already (a toString that logs), or the agent's own
            // native code calling Java on this thread.
            if (thread.pRET$) {
                return;
            }
            thread.pRET$ = true;
        } catch (Throwable t) {
            // A JVM without the agent's fields: nothing is kept.
            return;
        }
        try {
            LoggerClass loggerClass = logger != null ? LOGGERS.get(logger.getClass()) : null;
            if (loggerClass == LoggerClass.STATUS) {
                return;
            }
            String text = format != null ? format(format, params, n) : text(message);
            if (text == null) {
                return;
            }
            write(thread, provider, scale, loggerName(loggerClass, logger), text, System.currentTimeMillis());
        } catch (Throwable t) {
            // A toString that threw: not kept.
        } finally {
            thread.pRET$ = false;
        }
    }

    static void write(Thread thread, byte provider, int level, String loggerName, String text, long time) {
        int n = count;
        if (n <= 0) {
            return;
        }
        Object[][] ring = thread.crb$;
        byte[] providers = thread.crpi$;
        if (ring == null || providers == null || ring.length != n || providers.length != n) {
            ring = new Object[n][];
            providers = new byte[n];
            startStream(thread, ring, providers);
        } else if (DH.perTransactionLogs && thread.crsi$ != thread.crti$) {
            // A new transaction of the thread: its hits show its messages only.
            Arrays.fill(ring, null);
            startStream(thread, ring, providers);
        }
        int at = thread.crbi$;
        if (at < 0 || at >= n) {
            at = 0;
        }
        Object[] slot = ring[at];
        if (slot == null) {
            slot = new Object[] {null, null, new long[2]};
            ring[at] = slot;
        }
        long[] numbers = (long[]) slot[2];
        slot[0] = text;
        slot[1] = loggerName;
        numbers[0] = time;
        numbers[1] = level;
        providers[at] = provider;
        thread.crbi$ = at + 1 == n ? 0 : at + 1;
    }

    private static void startStream(Thread thread, Object[][] ring, byte[] providers) {
        UUID stream = UUID.randomUUID();
        thread.crsid1$ = stream.getMostSignificantBits();
        thread.crsid2$ = stream.getLeastSignificantBits();
        thread.crsi$ = thread.crti$;
        thread.crcc$ = ring.length;
        thread.crbi$ = 0;
        thread.crpi$ = providers;
        thread.crb$ = ring;
    }

    /**
     * Copies the current thread's ring into the arrays, position for
     * position (an empty position gives a null message), and answers a
     * status: 0 rendered, 1 no ring on this thread, 3 no hooked logger has
     * run in this JVM, 4 an exception, 6 arrays missing or of different
     * lengths. It never throws.
     */
    public static int render(byte[] providers, long[] times, int[] levels, String[] messages, String[] names) {
        try {
            if (providers == null || times == null || levels == null || messages == null || names == null) {
                return NOT_SUPPORTED;
            }
            int n = providers.length;
            if (times.length != n || levels.length != n || messages.length != n || names.length != n) {
                return NOT_SUPPORTED;
            }
            if (!hooked) {
                return NO_PROVIDER;
            }
            Thread thread = Thread.currentThread();
            Object[][] ring = thread.crb$;
            byte[] ringProviders = thread.crpi$;
            if (ring == null || ringProviders == null) {
                return NO_MESSAGES;
            }
            int m = Math.min(n, Math.min(ring.length, ringProviders.length));
            for (int i = 0; i < m; i++) {
                Object[] slot = ring[i];
                if (slot == null || !(slot[0] instanceof String)) {
                    continue;
                }
                long[] numbers = (long[]) slot[2];
                providers[i] = ringProviders[i];
                times[i] = numbers[0];
                levels[i] = (int) numbers[1];
                messages[i] = (String) slot[0];
                names[i] = (String) slot[1];
            }
            return RENDERED;
        } catch (Throwable t) {
            return EXCEPTION;
        }
    }

    // ------------------------------------------------------------ texts

    /**
     * The pattern with each "{}" replaced by the next parameter, as SLF4J and
     * log4j 2 do; "\{}" stays a literal "{}". Parameters beyond the
     * placeholders are left out (a last Throwable is the call's exception).
     */
    static String format(String pattern, Object[] params, int n) throws Exception {
        if (params == null || n == 0 || pattern.indexOf("{}") < 0) {
            return pattern;
        }
        StringBuilder out = new StringBuilder(pattern.length() + 16 * n);
        int from = 0;
        int next = 0;
        while (from < pattern.length()) {
            int at = pattern.indexOf("{}", from);
            if (at < 0) {
                break;
            }
            if (at > 0 && pattern.charAt(at - 1) == '\\') {
                out.append(pattern, from, at - 1).append("{}");
            } else if (next < n) {
                out.append(pattern, from, at).append(text(params[next++]));
            } else {
                out.append(pattern, from, at + 2);
            }
            from = at + 2;
        }
        return out.append(pattern, from, pattern.length()).toString();
    }

    /** A message object as text: a log4j 2 Message's formatted text, an array's elements, else toString. */
    static String text(Object message) throws Exception {
        if (message == null) {
            return "null";
        }
        if (message instanceof String) {
            return (String) message;
        }
        Method formatted = FORMATTED.get(message.getClass());
        if (formatted != null) {
            Object text = formatted.invoke(message);
            return text != null ? text.toString() : null;
        }
        if (message instanceof Object[]) {
            return Arrays.deepToString((Object[]) message);
        }
        return message.toString();
    }

    private static String loggerName(LoggerClass loggerClass, Object logger) {
        try {
            Method name = loggerClass != null ? loggerClass.name : null;
            Object value = name != null ? name.invoke(logger) : null;
            return value instanceof String ? (String) value : null;
        } catch (Throwable t) {
            return null;
        }
    }

    // ------------------------------------------------------------ logger classes

    /** What a logger's class gives the ring: the logger's name getter, or STATUS. */
    static final class LoggerClass {
        /** A logging framework's own status logger: its messages are not kept. */
        static final LoggerClass STATUS = new LoggerClass(null);

        /** The public getName(), or null. */
        final Method name;

        LoggerClass(Method name) {
            this.name = name;
        }
    }

    /**
     * Each logger class's LoggerClass, decided once per class. log4j 2's
     * StatusLogger is an AbstractLogger like the application's loggers, so
     * the hook in AbstractLogger.logIfEnabled sees the framework's reports
     * on its own configuration: some thirty debug lines each time even a
     * small file is read, made also under status="WARN", which prints none
     * of them. They are the framework's, not the application's. The hook
     * stays on the one shared class; the logger's class is told here, by the
     * look-up the logger's name needs anyway, so a kept message costs
     * nothing more and a message below the minimum level never comes this
     * far. (logback's status messages and log4j 1.2's LogLog never pass
     * through a logger.)
     */
    static final class LoggerClasses extends ClassValue<LoggerClass> {
        static final String LOG4J2_STATUS_LOGGER = "org.apache.logging.log4j.status.StatusLogger";

        @Override
        protected LoggerClass computeValue(Class<?> type) {
            for (Class<?> c = type; c != null; c = c.getSuperclass()) {
                if (c.getName().equals(LOG4J2_STATUS_LOGGER)) {
                    return LoggerClass.STATUS;
                }
            }
            return new LoggerClass(PublicGetter.of(type, "getName"));
        }
    }
}
