package ostrel.test;

/** Instance fields of every kind, read and written by raw offset. */
public final class Fields {
    public boolean z = true;
    public byte b = -7;
    public char c = '\u00e9';
    public short s = -300;
    public int i = 123456789;
    public long j = -9876543210L;
    public float f = 1.5f;
    public double d = -2.25;
    public Object o = "held";
}
