import java.io.IOException;

public class FuzzSeedFrames {
    long total;
    double ratio = 0.5;

    int loops(int[] values, String name) {
        int sum = 0;
        for (int i = 0; i < values.length; i++) {
            if (values[i] < 0) continue;
            sum += values[i] > 100 ? 100 : values[i];
        }
        Object o = name == null ? (Object) values : name;
        while (sum > 1000) sum /= 2;
        return o instanceof String ? sum + ((String) o).length() : sum;
    }

    void handlers(java.io.InputStream in) {
        try {
            total += in.read();
        } catch (IOException | RuntimeException e) {
            total = -1;
        } finally {
            synchronized (this) {
                ratio *= 2;
            }
        }
    }

    long[][] arrays(int n) {
        long[][] a = new long[n][n];
        a[0][0] = Long.MAX_VALUE;
        return a;
    }
}
