package ostrel.diri;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.InputStream;
import java.lang.reflect.Method;
import java.net.URL;
import java.net.URLClassLoader;

/**
 * A class loader over the given jars and folders whose classes come first
 * (its parent is the boot loader): a class defined here from rewritten bytes
 * before anything asks for it is the one the others link against.
 */
public final class HookLoader extends URLClassLoader {
    public HookLoader(String[] paths) throws Exception {
        super(urls(paths), null);
    }

    private static URL[] urls(String[] paths) throws Exception {
        URL[] out = new URL[paths.length];
        for (int i = 0; i < paths.length; i++) {
            out[i] = new File(paths[i]).toURI().toURL();
        }
        return out;
    }

    /** The class file of an internal name as the jars hold it; null when none does. */
    public byte[] bytesOf(String internalName) throws Exception {
        InputStream in = getResourceAsStream(internalName + ".class");
        if (in == null) {
            return null;
        }
        try {
            ByteArrayOutputStream out = new ByteArrayOutputStream();
            byte[] buffer = new byte[8192];
            for (int n; (n = in.read(buffer)) > 0; ) {
                out.write(buffer, 0, n);
            }
            return out.toByteArray();
        } finally {
            in.close();
        }
    }

    /** Defines and links (verifies) a class. */
    public Class<?> define(String internalName, byte[] bytes) throws Exception {
        Class<?> c = defineClass(internalName.replace('/', '.'), bytes, 0, bytes.length);
        Class.forName(c.getName(), true, this);
        return c;
    }

    /** Runs a class's static main(String[]) with the arguments. */
    public void runMain(String className, String[] args) throws Exception {
        Method main = Class.forName(className, true, this).getMethod("main", String[].class);
        main.invoke(null, (Object) args);
    }
}
