package ostrel.visit;

import java.util.ArrayList;
import java.util.List;

/** A class loader whose own code records every request it serves. */
public class Loader49 extends ClassLoader {
    public final List<String> requests = new ArrayList<String>();

    public Loader49(ClassLoader parent) {
        super(parent);
    }

    @Override
    protected Class<?> loadClass(String name, boolean resolve) throws ClassNotFoundException {
        requests.add(name);
        Class<?> found = super.loadClass(name, resolve);
        return found;
    }
}
