package com.dunmere.lorvik.agent.a.j;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.util.jar.Manifest;

/** Other agents in the JVM, for the agent's start-up report. */
public final class JMP {
    private JMP() {}

    /**
     * The manifest of a Java agent's jar, given by its path as the command
     * line names it, as the manifest file's text; null when the jar cannot be
     * read or has none.
     */
    public static String rFM(String jarPath) {
        if (jarPath == null) {
            return null;
        }
        try {
            Manifest manifest = JarManifests.of(new File(jarPath));
            if (manifest == null) {
                return null;
            }
            ByteArrayOutputStream text = new ByteArrayOutputStream();
            manifest.write(text);
            return new String(text.toByteArray(), "UTF-8");
        } catch (Throwable t) {
            return null;
        }
    }
}
