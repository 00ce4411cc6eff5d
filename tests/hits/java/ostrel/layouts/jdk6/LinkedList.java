package ostrel.layouts.jdk6;

/** A circular list behind a sentinel entry ("header"). */
public class LinkedList {
    static class Entry {
        Object element;
        Entry next;
        Entry previous;
    }

    Entry header = new Entry();
    int size;

    public LinkedList() {
        header.next = header;
        header.previous = header;
    }

    public void add(Object value) {
        Entry entry = new Entry();
        entry.element = value;
        entry.next = header;
        entry.previous = header.previous;
        header.previous.next = entry;
        header.previous = entry;
        size++;
    }
}
