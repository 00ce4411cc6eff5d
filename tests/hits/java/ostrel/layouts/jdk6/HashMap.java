package ostrel.layouts.jdk6;

/** A map with "table" of HashMap$Entry nodes (no HashMap$Node). */
public class HashMap {
    static class Entry {
        Object key;
        Object value;
        Entry next;
    }

    Entry[] table = new Entry[4];
    int size;

    public void put(int i, Object key, Object value) {
        Entry entry = new Entry();
        entry.key = key;
        entry.value = value;
        entry.next = table[i % 4];
        table[i % 4] = entry;
        size++;
    }
}
