package ostrel.chain;

import com.dunmere.lorvik.agent.a.zor.N;
import com.dunmere.lorvik.agent.a.zor.f.v2.LTF;

/** Runs the fixtures rewritten with the whole chain; prints key=value lines. */
public final class Main {
    private Main() {}


    public static void main(String[] args) {
        OtherReport.print("start", OtherReport.balance());
        Tracked t = new Tracked(5, 2.5);
        OtherReport.print("ctor", t.total() + " " + OtherReport.balance());
        OtherReport.print("static", Tracked.mix(3, 0.5, 2) + " " + OtherReport.balance());
        OtherReport.print("instance", t.scaled(2, 1.5) + " " + OtherReport.balance() + " last=" + LTF.lastReturn());

        int fl = N.CHhFLCalls.get();
        int cl = N.CHhCLCalls.get();
        int before = LTF.pops;
        String typed = Tracked.typed("t");
        OtherReport.print("typed", typed + " FL=" + (N.CHhFLCalls.get() - fl) + " CL=" + (N.CHhCLCalls.get() - cl)
                + " pops=" + (LTF.pops - before) + " depth=" + LTF.depth());
        fl = N.CHhFLCalls.get();
        cl = N.CHhCLCalls.get();
        String shared = Tracked.shared("s");
        OtherReport.print("shared", shared + " FL=" + (N.CHhFLCalls.get() - fl) + " CL=" + (N.CHhCLCalls.get() - cl)
                + " depth=" + LTF.depth());

        int[] seen = Sites.many();
        OtherReport.print("sites", seen[0] + "," + seen[5] + "," + seen[6] + "," + seen[127] + "," + seen[128] + ","
                + seen[200] + "," + seen[299]);
        boolean inOrder = true;
        for (int i = 0; i < seen.length; i++) inOrder &= seen[i] == i;
        OtherReport.print("sites.inorder", inOrder);

        fl = N.CHhFLCalls.get();
        int gcf = LTF.currentFrameCalls;
        OtherReport.print("other", OtherProbe.caught() + " FL=" + (N.CHhFLCalls.get() - fl) + " gCF="
                + (LTF.currentFrameCalls - gcf) + " position=" + N.lastCatchPosition);
        fl = N.CHhFLCalls.get();
        gcf = LTF.currentFrameCalls;
        OtherReport.print("routed", OtherRouted.caught() + " FL=" + (N.CHhFLCalls.get() - fl) + " gCF="
                + (LTF.currentFrameCalls - gcf));
        OtherReport.print("end", OtherReport.balance());
        OtherReport.print("done", true);
    }
}
