package ostrel.visit;

import com.dunmere.lorvik.agent.a.zor.N;

/** The protected exception class: records the nesting seen in its constructor. */
public class ProtectedEx extends RuntimeException {
    public static int nestingSeen = -1;
    public static int threadNestingSeen = -1;

    public ProtectedEx(String message) {
        super(message);
        nestingSeen = N.nesting.get();
        threadNestingSeen = Main.threadNesting();
    }
}
