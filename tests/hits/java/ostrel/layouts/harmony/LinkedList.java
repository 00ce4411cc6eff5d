package ostrel.layouts.harmony;

/** A circular list behind a sentinel link ("voidLink"). */
public class LinkedList {
    static class Link {
        Object data;
        Link previous;
        Link next;
    }

    int size;
    Link voidLink = new Link();

    public LinkedList() {
        voidLink.previous = voidLink;
        voidLink.next = voidLink;
    }

    public void add(Object value) {
        Link link = new Link();
        link.data = value;
        link.previous = voidLink.previous;
        link.next = voidLink;
        voidLink.previous.next = link;
        voidLink.previous = link;
        size++;
    }
}
