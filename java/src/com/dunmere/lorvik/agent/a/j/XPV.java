package com.dunmere.lorvik.agent.a.j;

import java.io.File;
import java.net.URI;
import java.util.jar.Attributes;
import java.util.jar.Manifest;

/** Versions of the libraries whose classes the agent hooks. */
public final class XPV {
    private XPV() {}

    /**
     * The version of the library at a code-source location (a URL such as
     * file:/opt/app/lib/log4j-1.2.17.jar): its jar manifest's
     * Implementation-Version, else Bundle-Version, else
     * Specification-Version, else the version in the jar's file name; ""
     * when none is found, null when the location cannot be read at all.
     */
    public static String EV(String location) {
        if (location == null) {
            return null;
        }
        try {
            File file = location.startsWith("file:") ? new File(new URI(location)) : new File(location);
            String fromManifest = manifestVersion(file);
            if (fromManifest != null) {
                return fromManifest;
            }
            return nameVersion(file.getName());
        } catch (Throwable t) {
            return nameVersion(location.substring(location.lastIndexOf('/') + 1));
        }
    }

    private static String manifestVersion(File file) {
        Manifest manifest = JarManifests.of(file);
        if (manifest == null) {
            return null;
        }
        Attributes main = manifest.getMainAttributes();
        for (String key : new String[] {"Implementation-Version", "Bundle-Version", "Specification-Version"}) {
            String value = main.getValue(key);
            if (value != null && !value.trim().isEmpty()) {
                return value.trim();
            }
        }
        return null;
    }

    /** "log4j-1.2.17.jar" gives "1.2.17"; "" when the name holds no version. */
    static String nameVersion(String name) {
        String base = name.endsWith(".jar") ? name.substring(0, name.length() - 4) : name;
        for (int i = 0; i + 1 < base.length(); i++) {
            if (base.charAt(i) == '-' && Character.isDigit(base.charAt(i + 1))) {
                return base.substring(i + 1);
            }
        }
        return "";
    }
}
