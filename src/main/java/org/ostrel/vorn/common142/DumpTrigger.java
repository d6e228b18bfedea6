package org.ostrel.vorn.common142;

import java.io.File;
import java.net.URISyntaxException;
import java.net.URL;
import java.security.CodeSource;
import java.util.Locale;

/**
 * Lets Java code ask for a dump of its own JVM.
 *
 * <p>{@link #sendDumpSignal(int)} raises the event by which the JVM is asked for a data dump
 * (Ctrl-Break on Windows, SIGQUIT to this process on Linux); a JVM that runs the peldor agent then
 * writes the next dump file in its current directory. Without the agent the JVM handles the event
 * in its own way (HotSpot prints a thread dump).
 *
 * <p>The natives live in a library of their own, loaded when this class is initialised: {@code
 * vornvmapi-windows-x86.dll} on 32-bit Windows, {@code libvornvmapi-linux-x86_64.so} on 64-bit
 * Linux. It is taken from the file named by the system property {@value #LIBRARY_PROPERTY} when
 * that is set, otherwise from the folder of the jar that holds this class, otherwise from {@code
 * java.library.path}.
 */
public final class DumpTrigger {

    /** System property that names the trigger library's file by its full path. */
    public static final String LIBRARY_PROPERTY = "peldor.trigger.library";

    static {
        load();
    }

    private DumpTrigger() {}

    /**
     * Returns the operating system's identifier of this process.
     *
     * @return the process identifier
     */
    public static native int getNativeProcessID();

    /**
     * Asks for a dump of this JVM and returns at once, without waiting for the dump; while the
     * agent writes it, the calling thread is suspended like every other Java thread.
     *
     * <p>The result is always {@code true}: it says nothing about whether the event was delivered
     * or a dump was written.
     *
     * @param ignored not used
     * @return {@code true}
     */
    public static native boolean sendDumpSignal(int ignored);

    /**
     * The trigger library's base name for the platform this JVM runs on, for instance {@code
     * vornvmapi-linux-x86_64}.
     */
    static String baseName() {
        String os = System.getProperty("os.name", "").toLowerCase(Locale.ROOT);
        String arch = System.getProperty("os.arch", "").toLowerCase(Locale.ROOT);
        String osPart = os.startsWith("windows") ? "windows" : os.replaceAll("[^a-z0-9]", "");
        String archPart;
        if (arch.equals("amd64") || arch.equals("x86_64")) {
            archPart = "x86_64";
        } else if (arch.equals("x86") || arch.matches("i[3-6]86")) {
            archPart = "x86";
        } else {
            archPart = arch;
        }
        return "vornvmapi-" + osPart + "-" + archPart;
    }

    private static void load() {
        String baseName = baseName();
        String fileName = System.mapLibraryName(baseName);

        String explicit = System.getProperty(LIBRARY_PROPERTY);
        if (explicit != null && !explicit.isEmpty()) {
            try {
                System.load(new File(explicit).getAbsolutePath());
                return;
            } catch (UnsatisfiedLinkError e) {
                throw failure(
                        "cannot load "
                                + explicit
                                + " (named by -D"
                                + LIBRARY_PROPERTY
                                + "): "
                                + e.getMessage(),
                        e);
            }
        }

        File jarFolder = jarFolder();
        if (jarFolder != null) {
            File besideJar = new File(jarFolder, fileName);
            if (besideJar.isFile()) {
                try {
                    System.load(besideJar.getAbsolutePath());
                    return;
                } catch (UnsatisfiedLinkError e) {
                    throw failure(
                            "cannot load " + besideJar.getAbsolutePath() + ": " + e.getMessage(),
                            e);
                }
            }
        }

        try {
            System.loadLibrary(baseName);
        } catch (UnsatisfiedLinkError e) {
            throw failure(
                    "cannot find "
                            + fileName
                            + " (looked in "
                            + (jarFolder != null ? jarFolder.getAbsolutePath() + " and in " : "")
                            + "java.library.path="
                            + System.getProperty("java.library.path", "")
                            + "); put it next to the jar, on java.library.path, or name it with -D"
                            + LIBRARY_PROPERTY
                            + "=/full/path/"
                            + fileName,
                    e);
        }
    }

    private static UnsatisfiedLinkError failure(String message, UnsatisfiedLinkError cause) {
        UnsatisfiedLinkError error = new UnsatisfiedLinkError("DumpTrigger: " + message);
        error.initCause(cause);
        return error;
    }

    /** The folder of the jar (or class folder) this class was loaded from, or null. */
    private static File jarFolder() {
        try {
            CodeSource source = DumpTrigger.class.getProtectionDomain().getCodeSource();
            URL location = source == null ? null : source.getLocation();
            if (location == null || !"file".equals(location.getProtocol())) return null;
            File file = new File(location.toURI());
            return file.isDirectory() ? file : file.getParentFile();
        } catch (SecurityException | URISyntaxException | IllegalArgumentException e) {
            return null;
        }
    }
}
