import java.io.File;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.util.Iterator;
import java.util.List;
import org.graalvm.visualvm.lib.jfluid.heap.FieldValue;
import org.graalvm.visualvm.lib.jfluid.heap.GCRoot;
import org.graalvm.visualvm.lib.jfluid.heap.Heap;
import org.graalvm.visualvm.lib.jfluid.heap.HeapFactory;
import org.graalvm.visualvm.lib.jfluid.heap.Instance;
import org.graalvm.visualvm.lib.jfluid.heap.JavaClass;
import org.graalvm.visualvm.lib.jfluid.heap.JavaFrameGCRoot;
import org.graalvm.visualvm.lib.jfluid.heap.ObjectArrayInstance;
import org.graalvm.visualvm.lib.jfluid.heap.ObjectFieldValue;
import org.graalvm.visualvm.lib.jfluid.heap.PrimitiveArrayInstance;
import org.graalvm.visualvm.lib.jfluid.heap.ThreadObjectGCRoot;

/**
 * Reads an HPROF file with VisualVM's heap library and prints what it found,
 * one fact per line, fields separated by tabs (text escaped: \\ \t \n):
 *
 *   class ID NAME INSTANCES INSTANCE_SIZE SUPER_ID LOADER_ID
 *   static CLASS_ID NAME VALUE
 *   instance ID CLASS_ID SIZE RETAINED REACHABLE   (REACHABLE: 1 when a GC root leads to it)
 *   field ID NAME VALUE              (after its instance, in the library's order)
 *   array ID CLASS_ID SIZE RETAINED REACHABLE LENGTH
 *   element ID INDEX VALUE           (object arrays: the element's ID, 0 for null)
 *   string ID TEXT                   (java.lang.String, decoded from value and coder)
 *   root KIND ID [THREAD_ID FRAME]   (THREAD_ID and FRAME for Java frame roots)
 *   frame THREAD_ID INDEX CLASS METHOD FILE LINE
 *   byclass CLASS_ID RETAINED        (the library's retained size by class)
 *
 * Used by the real-JVM tests as a third party's reading of `pldr hprof`.
 */
public final class HeapOracle {
    private static PrintStream out;

    public static void main(String[] args) throws Exception {
        out = new PrintStream(System.out, false, "UTF-8");
        Heap heap = HeapFactory.createHeap(new File(args[0]));
        for (JavaClass c : heap.getAllClasses()) {
            JavaClass sup = c.getSuperClass();
            Instance loader = c.getClassLoader();
            line("class", c.getJavaClassId(), c.getName(), c.getInstancesCount(), c.getInstanceSize(),
                    sup == null ? 0 : sup.getJavaClassId(), loader == null ? 0 : loader.getInstanceId());
            for (FieldValue v : c.getStaticFieldValues()) {
                line("static", c.getJavaClassId(), v.getField().getName(), value(v));
            }
        }
        Iterator<Instance> it = heap.getAllInstancesIterator();
        while (it.hasNext()) {
            Instance i = it.next();
            long id = i.getInstanceId();
            long cls = i.getJavaClass().getJavaClassId();
            if (i instanceof ObjectArrayInstance) {
                ObjectArrayInstance a = (ObjectArrayInstance) i;
                line("array", id, cls, i.getSize(), i.getRetainedSize(), reachable(i), a.getLength());
                List<Instance> values = a.getValues();
                for (int k = 0; k < values.size(); k++) {
                    Instance e = values.get(k);
                    line("element", id, k, e == null ? 0 : e.getInstanceId());
                }
            } else if (i instanceof PrimitiveArrayInstance) {
                line("array", id, cls, i.getSize(), i.getRetainedSize(), reachable(i),
                        ((PrimitiveArrayInstance) i).getLength());
            } else {
                line("instance", id, cls, i.getSize(), i.getRetainedSize(), reachable(i));
                for (FieldValue v : i.getFieldValues()) {
                    line("field", id, v.getField().getName(), value(v));
                }
                if (i.getJavaClass().getName().equals("java.lang.String")) {
                    String s = text(i);
                    if (s != null) line("string", id, s);
                }
            }
        }
        for (GCRoot r : heap.getGCRoots()) {
            long id = r.getInstance() == null ? 0 : r.getInstance().getInstanceId();
            if (r instanceof JavaFrameGCRoot) {
                JavaFrameGCRoot f = (JavaFrameGCRoot) r;
                line("root", r.getKind(), id, f.getThreadGCRoot().getInstance().getInstanceId(),
                        f.getFrameNumber());
            } else {
                line("root", r.getKind(), id);
            }
            if (r instanceof ThreadObjectGCRoot) {
                StackTraceElement[] trace = ((ThreadObjectGCRoot) r).getStackTrace();
                for (int k = 0; trace != null && k < trace.length; k++) {
                    StackTraceElement e = trace[k];
                    line("frame", id, k, e.getClassName(), e.getMethodName(), e.getFileName(),
                            e.getLineNumber());
                }
            }
        }
        for (JavaClass c : heap.getAllClasses()) {
            line("byclass", c.getJavaClassId(), c.getRetainedSizeByClass());
        }
        out.flush();
    }

    private static int reachable(Instance i) {
        return i.isGCRoot() || i.getNearestGCRootPointer() != null ? 1 : 0;
    }

    private static String value(FieldValue v) {
        if (v instanceof ObjectFieldValue) {
            Instance i = ((ObjectFieldValue) v).getInstance();
            return i == null ? "0" : Long.toString(i.getInstanceId());
        }
        return v.getValue();
    }

    // A String's text from its value array: Latin-1 or UTF-16 (coder), or the older char[].
    private static String text(Instance s) {
        Object value = s.getValueOfField("value");
        if (!(value instanceof PrimitiveArrayInstance)) return null;
        List<String> items = ((PrimitiveArrayInstance) value).getValues();
        Object coder = s.getValueOfField("coder");
        String type = ((PrimitiveArrayInstance) value).getJavaClass().getName();
        StringBuilder b = new StringBuilder();
        if (type.equals("char[]")) {
            for (String c : items) b.append(c.charAt(0));
            return b.toString();
        }
        byte[] bytes = new byte[items.size()];
        for (int k = 0; k < bytes.length; k++) bytes[k] = Byte.parseByte(items.get(k));
        boolean utf16 = coder != null && ((Number) coder).intValue() == 1;
        return new String(bytes, utf16 ? StandardCharsets.UTF_16LE : StandardCharsets.ISO_8859_1);
    }

    private static void line(Object... fields) {
        StringBuilder b = new StringBuilder();
        for (int k = 0; k < fields.length; k++) {
            if (k > 0) b.append('\t');
            String s = String.valueOf(fields[k]);
            b.append(s.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n"));
        }
        out.println(b);
    }
}
