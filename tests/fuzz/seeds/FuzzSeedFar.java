// Conditional branches that span many labels: the nops the fuzz target
// inserts after labels push them out of reach, so that they are written as
// the opposite condition over a goto_w, with a frame derived after it. As
// JDK 17's javac compiles it (1386 bytes), the target passes over the start
// label and inserts 4001 nops at each label: the replay of the seeds runs
// the inversion.
public class FuzzSeedFar {
    static long far(int a, String strings, long r, Object[] chain) {
        if (a > 0) {
            for (int i = 0; i < a; i++) r += i;
            for (int i = 0; i < a; i++) r ^= i;
            for (int i = 0; i < a; i++) r -= i * 3L;
            for (int i = 0; i < a; i++) r *= 7;
            for (int i = 0; i < a; i++) r += strings.length();
            for (int i = 0; i < a; i++) r |= i;
            for (int i = 0; i < a; i++) r &= ~i;
            for (int i = 0; i < a; i++) r += chain.length;
            for (int i = 0; i < a; i++) r >>= 1;
            for (int i = 0; i < a; i++) r <<= 2;
        }
        Object o = chain[0];
        do {
            for (int i = 0; i < a; i++) r += i;
            for (int i = 0; i < a; i++) r ^= i;
            for (int i = 0; i < a; i++) r -= i;
            o = chain[(int) (r & 1)];
        } while (o != chain[1] && strings != null && new StringBuilder(strings).append(a > 2 ? strings.length() : -a).length() > 0);
        return r;
    }
}
