// The start-up workload: the JVM starts, prints one line and ends.
public final class Hello {
    public static void main(String[] args) {
        System.out.println("hello");
    }
}
