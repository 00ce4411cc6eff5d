package ostrel.test;

import java.lang.ref.WeakReference;

/** Defines test classes in a loader of their own, so that they can be unloaded. */
public final class IsolatedLoader extends ClassLoader {
    private static WeakReference<ClassLoader> last = new WeakReference<ClassLoader>(null);

    private IsolatedLoader() {
        super(null);
    }

    @Override
    protected Class<?> findClass(String name) throws ClassNotFoundException {
        try {
            byte[] bytes = ClassFiles.read(name.replace('.', '/'));
            if (bytes == null) {
                throw new ClassNotFoundException(name);
            }
            return defineClass(name, bytes, 0, bytes.length);
        } catch (java.io.IOException e) {
            throw new ClassNotFoundException(name, e);
        }
    }

    /** Loads the named class in a new loader, which nothing else keeps. */
    public static Class<?> load(String name) throws ClassNotFoundException {
        IsolatedLoader loader = new IsolatedLoader();
        last = new WeakReference<ClassLoader>(loader);
        return Class.forName(name, true, loader);
    }

    /** Loads the named class in a new loader without linking it: not prepared yet. */
    public static Class<?> loadUnlinked(String name) throws ClassNotFoundException {
        IsolatedLoader loader = new IsolatedLoader();
        last = new WeakReference<ClassLoader>(loader);
        return Class.forName(name, false, loader);
    }

    /** Collects until the last loader is gone (its classes unload with it). */
    public static boolean collectLast() throws InterruptedException {
        for (int i = 0; i < 50 && last.get() != null; i++) {
            System.gc();
            Thread.sleep(20);
        }
        System.gc();
        return last.get() == null;
    }
}
