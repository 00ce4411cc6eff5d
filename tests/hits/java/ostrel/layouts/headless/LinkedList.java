package ostrel.layouts.headless;

/** A list with none of the head fields the encoder knows. */
public class LinkedList {
    static class Node {
        Object item;
        Node next;
    }

    Node head;
    int size;
}
