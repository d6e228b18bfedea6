import java.io.File;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayDeque;
import java.util.HashSet;
import java.util.Iterator;
import java.util.List;
import java.util.Set;
import org.graalvm.visualvm.lib.jfluid.heap.Field;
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
 *
 * With --graph FILE it prints instead what is reachable in a heap dump that
 * the JVM wrote itself (jcmd GC.heap_dump), for a comparison with our dump of
 * the same JVM. IDs are the file's object IDs; a reference to a java.lang.Class
 * instance is the ID of the class it stands for. Primitive values are text as
 * below, but for char (the UTF-16 code unit as a number) and float and double
 * (the bits of Float.floatToIntBits / Double.doubleToLongBits, NaN made one):
 *
 *   class ID NAME LOADER_ID SUPER_ID
 *   classfield CLASS_ID NAME TYPE         (instance field descriptors)
 *   static CLASS_ID NAME TYPE VALUE       (TYPE "object": VALUE an ID, 0 for null)
 *   thread ID                             (thread objects, from the thread roots)
 *   frame THREAD_ID INDEX CLASS METHOD LINE
 *   local THREAD_ID FRAME ID              (Java frame roots: references a frame holds)
 *   object ID CLASS_ID                    (every instance the statics and roots reach)
 *   field ID DECLARING_CLASS_ID NAME TYPE VALUE
 *   array ID CLASS_ID LENGTH ELEMENTS     (object arrays: element IDs joined by ',')
 *   parray ID CLASS_ID LENGTH VALUES      (primitive arrays: values joined by ',')
 */
public final class HeapOracle {
    private static PrintStream out;

    public static void main(String[] args) throws Exception {
        out = new PrintStream(System.out, false, "UTF-8");
        if (args.length == 2 && args[0].equals("--graph")) {
            graph(HeapFactory.createHeap(new File(args[1])));
            out.flush();
            return;
        }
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

    // The --graph listing: classes, threads and everything reachable from
    // static fields, class loaders and GC roots, breadth first.
    private static void graph(Heap heap) {
        ArrayDeque<Instance> queue = new ArrayDeque<>();
        Set<Long> seen = new HashSet<>();
        for (JavaClass c : heap.getAllClasses()) {
            JavaClass sup = c.getSuperClass();
            Instance loader = c.getClassLoader();
            line("class", c.getJavaClassId(), c.getName(), loader == null ? 0 : loader.getInstanceId(),
                    sup == null ? 0 : sup.getJavaClassId());
            for (Field f : c.getFields()) {
                if (!f.isStatic()) line("classfield", c.getJavaClassId(), f.getName(), f.getType().getName());
            }
            for (FieldValue v : c.getStaticFieldValues()) {
                line("static", c.getJavaClassId(), v.getField().getName(), v.getField().getType().getName(),
                        graphValue(v));
                if (v instanceof ObjectFieldValue) reach(((ObjectFieldValue) v).getInstance(), heap, queue, seen);
            }
            reach(loader, heap, queue, seen);
        }
        for (GCRoot r : heap.getGCRoots()) {
            Instance i = r.getInstance();
            reach(i, heap, queue, seen);
            if (i == null) continue;
            if (r instanceof ThreadObjectGCRoot) {
                line("thread", i.getInstanceId());
                StackTraceElement[] trace = ((ThreadObjectGCRoot) r).getStackTrace();
                for (int k = 0; trace != null && k < trace.length; k++) {
                    StackTraceElement e = trace[k];
                    line("frame", i.getInstanceId(), k, e.getClassName(), e.getMethodName(), e.getLineNumber());
                }
            } else if (r instanceof JavaFrameGCRoot) {
                JavaFrameGCRoot f = (JavaFrameGCRoot) r;
                line("local", f.getThreadGCRoot().getInstance().getInstanceId(), f.getFrameNumber(),
                        i.getInstanceId());
            }
        }
        while (!queue.isEmpty()) {
            Instance i = queue.poll();
            long id = i.getInstanceId();
            long cls = i.getJavaClass().getJavaClassId();
            if (i instanceof ObjectArrayInstance) {
                ObjectArrayInstance a = (ObjectArrayInstance) i;
                StringBuilder b = new StringBuilder();
                for (Instance e : a.getValues()) {
                    if (b.length() > 0) b.append(',');
                    b.append(e == null ? 0 : e.getInstanceId());
                    reach(e, heap, queue, seen);
                }
                line("array", id, cls, a.getLength(), b);
            } else if (i instanceof PrimitiveArrayInstance) {
                PrimitiveArrayInstance a = (PrimitiveArrayInstance) i;
                String type = a.getJavaClass().getName();
                String component = type.substring(0, type.length() - 2);
                StringBuilder b = new StringBuilder();
                for (String v : a.getValues()) {
                    if (b.length() > 0) b.append(',');
                    b.append(primitive(component, v));
                }
                line("parray", id, cls, a.getLength(), b);
            } else {
                line("object", id, cls);
                for (FieldValue v : i.getFieldValues()) {
                    Field f = v.getField();
                    line("field", id, f.getDeclaringClass().getJavaClassId(), f.getName(), f.getType().getName(),
                            graphValue(v));
                    if (v instanceof ObjectFieldValue) reach(((ObjectFieldValue) v).getInstance(), heap, queue, seen);
                }
            }
        }
    }

    // Queues an instance the first time it is met; class objects stand for
    // their class, whose statics are listed with it.
    private static void reach(Instance i, Heap heap, ArrayDeque<Instance> queue, Set<Long> seen) {
        if (i == null || !seen.add(i.getInstanceId())) return;
        if (heap.getJavaClassByID(i.getInstanceId()) != null) return;
        queue.add(i);
    }

    private static String graphValue(FieldValue v) {
        if (v instanceof ObjectFieldValue) return value(v);
        return primitive(v.getField().getType().getName(), v.getValue());
    }

    private static String primitive(String type, String text) {
        switch (type) {
            case "char":
                return Integer.toString(text.charAt(0));
            case "float":
                return Integer.toString(Float.floatToIntBits(Float.parseFloat(text)));
            case "double":
                return Long.toString(Double.doubleToLongBits(Double.parseDouble(text)));
            default:
                return text;
        }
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
