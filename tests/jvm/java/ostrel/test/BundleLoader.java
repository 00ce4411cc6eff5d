package ostrel.test;

import java.io.IOException;
import java.util.HashMap;
import java.util.Map;

/**
 * A fresh loader for the classes of a library bundle: it defines the bundle
 * classes itself (from replacement bytes when given, else from the class
 * path) and leaves every other class to the class path's loader, so that
 * the test and the bundle share the hooks' class.
 */
public final class BundleLoader extends ClassLoader {
    private final Map<String, byte[]> own = new HashMap<String, byte[]>();

    private BundleLoader() {
        super(ClassLoader.getSystemClassLoader());
    }

    /** A loader for the named classes (binary names). */
    public static BundleLoader of(String[] names) {
        BundleLoader loader = new BundleLoader();
        for (String name : names) {
            loader.own.put(name, null);
        }
        return loader;
    }

    /** Defines the named class from these bytes instead of the class path's. */
    public void replace(String name, byte[] bytes) {
        own.put(name, bytes);
    }

    @Override
    protected synchronized Class<?> loadClass(String name, boolean resolve) throws ClassNotFoundException {
        if (!own.containsKey(name)) {
            return super.loadClass(name, resolve);
        }
        Class<?> loaded = findLoadedClass(name);
        if (loaded != null) {
            return loaded;
        }
        try {
            byte[] bytes = own.get(name);
            if (bytes == null) {
                bytes = ClassFiles.read(name.replace('.', '/'));
            }
            if (bytes == null) {
                throw new ClassNotFoundException(name);
            }
            return defineClass(name, bytes, 0, bytes.length);
        } catch (IOException e) {
            throw new ClassNotFoundException(name, e);
        }
    }

    /** Loads and links the named class (no initialisation). */
    public Class<?> load(String name) throws ClassNotFoundException {
        return loadClass(name, true);
    }
}
