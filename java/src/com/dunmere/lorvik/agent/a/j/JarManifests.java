package com.dunmere.lorvik.agent.a.j;

import java.io.File;
import java.util.jar.JarFile;
import java.util.jar.Manifest;

/** The manifests of jar files, read without checking signatures. */
final class JarManifests {
    private JarManifests() {}

    /** The jar's manifest; null when the file is no readable jar or has none. */
    static Manifest of(File file) {
        if (!file.isFile()) {
            return null;
        }
        JarFile jar = null;
        try {
            jar = new JarFile(file, false);
            return jar.getManifest();
        } catch (Throwable t) {
            return null;
        } finally {
            if (jar != null) {
                try {
                    jar.close();
                } catch (Throwable t) {
                    // nothing more to do
                }
            }
        }
    }
}
