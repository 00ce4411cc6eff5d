package ostrel.layouts.harmony;

/**
 * A map of the layout without "table": entries in "elementData", chained by
 * HashMap$Entry's "next", with key and value in their superclass MapEntry.
 */
public class HashMap {
    static class Entry extends MapEntry {
        Entry next;

        Entry(Object key, Object value, Entry next) {
            super(key, value);
            this.next = next;
        }
    }

    Entry[] elementData = new Entry[4];
    int elementCount;

    /** Bucket i % 4 of the table, in front of its chain. */
    public void put(int i, Object key, Object value) {
        elementData[i % 4] = new Entry(key, value, elementData[i % 4]);
        elementCount++;
    }
}
