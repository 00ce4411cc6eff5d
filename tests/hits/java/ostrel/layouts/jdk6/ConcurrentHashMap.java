package ostrel.layouts.jdk6;

/**
 * A concurrent map of segments, each with its own table and count; segments
 * are made on first use, so most are null.
 */
public class ConcurrentHashMap {
    static final class HashEntry {
        final Object key;
        volatile Object value;
        final HashEntry next;

        HashEntry(Object key, Object value, HashEntry next) {
            this.key = key;
            this.value = value;
            this.next = next;
        }
    }

    static final class Segment {
        transient volatile HashEntry[] table = new HashEntry[2];
        transient int count;
    }

    final Segment[] segments = new Segment[16];

    /** Into segment s, bucket i % 2. */
    public void put(int s, int i, Object key, Object value) {
        if (segments[s] == null) segments[s] = new Segment();
        Segment segment = segments[s];
        segment.table[i % 2] = new HashEntry(key, value, segment.table[i % 2]);
        segment.count++;
    }
}
