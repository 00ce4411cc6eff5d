package ostrel.test;

/** Made through a bound constructor; set has the constructor's parameters but is a plain method. */
public final class Made {
    public int value = -1;
    public boolean constructed;

    public Made(int value) {
        this.value = value;
        constructed = true;
    }

    public void set(int value) { this.value = value; }
}
