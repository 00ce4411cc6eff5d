package ostrel.chain;

import com.dunmere.lorvik.agent.a.zor.f.v2.LTF;

/** Not a user class (no frame of its own): reads the caller's call site. */
public final class OtherProbe {
    private OtherProbe() {}

    public static int site() {
        return LTF.site();
    }

    /** Not a user class, with a handler: a shadow frame reports the catch. */
    public static String caught() {
        try {
            throw new IllegalStateException("other");
        } catch (IllegalStateException e) {
            return e.getMessage();
        }
    }
}
