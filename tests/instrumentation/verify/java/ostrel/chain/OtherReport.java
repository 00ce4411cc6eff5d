package ostrel.chain;

import com.dunmere.lorvik.agent.a.zor.f.v2.LTF;

/** Not a user class: reports without frames of its own. */
final class OtherReport {
    private OtherReport() {}

    static void print(String key, Object value) {
        System.out.println(key + "=" + value);
    }

    static String balance() {
        return LTF.pushes + "," + LTF.pops + " depth=" + LTF.depth();
    }
}
