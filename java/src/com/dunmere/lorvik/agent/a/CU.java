package com.dunmere.lorvik.agent.a;

import java.net.URL;
import java.security.CodeSource;
import java.security.ProtectionDomain;

/** Class utilities that native code calls. */
public final class CU {
    private CU() {}

    /** The code-source location of a class given by internal name and loader; null when unknown. */
    public static String a(String internalName, ClassLoader loader) {
        try {
            Class<?> c = Class.forName(internalName.replace('/', '.'), false, loader);
            ProtectionDomain domain = c.getProtectionDomain();
            CodeSource source = domain != null ? domain.getCodeSource() : null;
            URL location = source != null ? source.getLocation() : null;
            return location != null ? location.toString() : null;
        } catch (Throwable t) {
            return null;
        }
    }

    /** Loads a class by internal or binary name through a loader; null when it cannot. */
    public static Class<?> d(String name, ClassLoader loader) {
        try {
            return Class.forName(name.replace('/', '.'), false, loader);
        } catch (Throwable t) {
            return null;
        }
    }
}
