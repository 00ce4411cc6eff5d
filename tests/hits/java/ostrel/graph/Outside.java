package ostrel.graph;

/** Left outside the filters by the test's class filter. */
public class Outside {
    public static void call() {
        int hidden = 1;
        Graph.capture();
    }
}
