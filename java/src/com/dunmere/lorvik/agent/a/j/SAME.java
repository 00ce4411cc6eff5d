package com.dunmere.lorvik.agent.a.j;

import java.io.File;
import java.io.FileInputStream;
import java.io.InputStream;
import java.net.URI;
import java.util.jar.Attributes;
import java.util.jar.Manifest;

/**
 * Source-attach values of a code location, which a build writes into the
 * main section of a jar's manifest so that the collector can show the
 * sources of the jar's frames:
 *
 * <pre>
 * Source-Attach-Repository-Connector-Id: github-main
 * Source-Attach-Repository-Ref: v1.4
 * Source-Attach-Repository-Branch: release
 * Source-Attach-Repository-Commit: 3f2c9e1
 * Source-Attach-Repository-Sources-Root: service/src/main/java
 * </pre>
 *
 * The names are those of the agent's source-attach settings, so one build
 * step can fill either. A directory of classes is read through its
 * META-INF/MANIFEST.MF. The agent chooses among the values (a commit over a
 * branch over a ref) and falls back to its settings when a location gives
 * none.
 */
public final class SAME {
    private SAME() {}

    /** The manifest attribute names, in the order of eSR's answer. */
    static final String[] KEYS = {
        "Source-Attach-Repository-Connector-Id",
        "Source-Attach-Repository-Ref",
        "Source-Attach-Repository-Branch",
        "Source-Attach-Repository-Commit",
        "Source-Attach-Repository-Sources-Root",
    };

    /**
     * The five values for a location (a code-source URL such as
     * file:/opt/app/lib/orders.jar, or a plain path): connector id, ref,
     * branch, commit and sources root, each null where the manifest lacks
     * it or holds only blanks. Null when the location is null, cannot be
     * read, has no manifest, or its manifest names none of the five; never
     * throws, as it runs on the thread that reports classes.
     */
    public static String[] eSR(String location) {
        if (location == null) {
            return null;
        }
        try {
            Manifest manifest = manifestOf(fileOf(location));
            if (manifest == null) {
                return null;
            }
            Attributes main = manifest.getMainAttributes();
            String[] values = new String[KEYS.length];
            boolean any = false;
            for (int i = 0; i < KEYS.length; i++) {
                String value = main.getValue(KEYS[i]);
                if (value != null && !value.trim().isEmpty()) {
                    values[i] = value.trim();
                    any = true;
                }
            }
            return any ? values : null;
        } catch (Throwable t) {
            return null;
        }
    }

    /** The file of a file: URL or a plain path; null for other URLs. */
    private static File fileOf(String location) throws Exception {
        if (location.startsWith("file:")) {
            return new File(new URI(location));
        }
        if (location.indexOf(':') > 1) {
            // jar:, jrt:, http: and the like: not a file of its own.
            return null;
        }
        return new File(location);
    }

    private static Manifest manifestOf(File file) throws Exception {
        if (file == null) {
            return null;
        }
        if (!file.isDirectory()) {
            return JarManifests.of(file);
        }
        File inFolder = new File(new File(file, "META-INF"), "MANIFEST.MF");
        if (!inFolder.isFile()) {
            return null;
        }
        InputStream in = new FileInputStream(inFolder);
        try {
            return new Manifest(in);
        } finally {
            in.close();
        }
    }
}
