package ostrel.visit;

/** Not protected itself; its super-constructor call is. */
public class SubEx extends ProtectedEx {
    public SubEx() {
        super("sub");
    }
}
