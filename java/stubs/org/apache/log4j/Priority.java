package org.apache.log4j;

/**
 * Compile-time stand-in for log4j's Priority, which the recent-log hook's
 * log4j overloads name in their descriptors (the inserted calls pass the
 * Priority through as it is). Only the classes under thread/src are
 * compiled against it; it never ships: the hooks never touch a member of
 * it, so the boot class path never needs the real one.
 */
public class Priority {
    protected Priority() {}
}
