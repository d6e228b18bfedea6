// The JNI function table and the JavaVM of the fake JVM. A JNI function has
// no error code: an injected failure makes it answer null or 0.
#include <cstdarg>
#include <cstddef>
#include <cstring>

#include "fakeJvm.h"

namespace fake {

namespace {

// The mask keeps bits 28 to 30, where a version number holds its interface type. JVMTI's
// 0x30010166 gives 0x30000000 and matches, while JNI's 0x00010001 gives 0.
bool isJvmtiVersion(jint version) {
    return (version & 0x70000000) == 0x30000000;
}

// ---- JavaVM ------------------------------------------------------------------

jint JNICALL GetEnv(JavaVM* vm, void** env, jint version) {
    Jvm& jvm = Jvm::of(vm);
    // Recorded before the first check, so a refused request also appears in envVersions.
    jvm.envVersions.push_back(version);
    if (isJvmtiVersion(version)) {
        // GetEnv can return a code, so an injected failure reaches the caller unchanged, unlike in
        // the functions further down. JVMTI and JNI requests are entered under separate names, so
        // a test can refuse one and not the other. A refusal leaves *env unwritten.
        if (int injected = jvm.enter("GetEnv(JVMTI)")) return injected;
        // Both numbers carry the same type bits, so a plain comparison orders them: with
        // 0x30010000 as the newest, a request for 0x30010166 gets JNI_EVERSION.
        if (version > jvm.newestJvmtiVersion) return JNI_EVERSION;
        *env = jvm.newJvmtiEnv();
        return JNI_OK;
    }
    if (int injected = jvm.enter("GetEnv(JNI)")) return injected;
    // The bounds are fixed, from JNI 1.1 to JNI 21 (0x15 is 21), and do not depend on
    // jvm.jniVersion.
    if (version < JNI_VERSION_1_1 || version > 0x00150000) return JNI_EVERSION;
    *env = jvm.jniEnvironment();
    return JNI_OK;
}

JNIInvokeInterface_ makeInvokeTable() {
    JNIInvokeInterface_ t;
    // Every entry but GetEnv stays null, so code that starts to use another JavaVM function needs
    // its entry set here first.
    std::memset(&t, 0, sizeof t);
    t.GetEnv = GetEnv;
    return t;
}

// ---- references and frames -------------------------------------------------------

jint JNICALL PushLocalFrame(JNIEnv* env, jint capacity) {
    Jvm& jvm = Jvm::of(env);
    // Any injected code becomes JNI_ERR. Both early returns leave no frame pushed, so the caller
    // must not pop one after them.
    if (jvm.enter("PushLocalFrame") != 0) return JNI_ERR;
    if (capacity <= 0) return JNI_ERR;
    return jvm.pushFrame();
}

jobject JNICALL PopLocalFrame(JNIEnv* env, jobject result) {
    Jvm& jvm = Jvm::of(env);
    // The call is entered but an injected failure is ignored: the frame is popped regardless,
    // which keeps pushes and pops paired.
    jvm.enter("PopLocalFrame");
    return jvm.popFrame(result);
}

void JNICALL DeleteLocalRef(JNIEnv* env, jobject object) {
    Jvm& jvm = Jvm::of(env);
    // As in PopLocalFrame, the answer of enter is dropped, because a void function has no way to
    // report a failure; the reference is deleted in either case.
    jvm.enter("DeleteLocalRef", jvm.target(object));
    jvm.deleteRef(object, "DeleteLocalRef");
}

jobject JNICALL NewGlobalRef(JNIEnv* env, jobject object) {
    Jvm& jvm = Jvm::of(env);
    // The handle is resolved before enter because enter takes the object. The lookup therefore
    // happens even when a failure is injected.
    Object* o = jvm.resolve(object, "NewGlobalRef");
    if (jvm.enter("NewGlobalRef", o) != 0) return nullptr;
    return jvm.newGlobalRef(o);
}

void JNICALL DeleteGlobalRef(JNIEnv* env, jobject object) {
    Jvm& jvm = Jvm::of(env);
    jvm.enter("DeleteGlobalRef", jvm.target(object));
    jvm.deleteRef(object, "DeleteGlobalRef");
}

jint JNICALL EnsureLocalCapacity(JNIEnv* env, jint capacity) {
    Jvm& jvm = Jvm::of(env);
    if (jvm.enter("EnsureLocalCapacity") != 0) return JNI_ERR;
    // Zero is accepted here, while PushLocalFrame refuses it. The upper bound is inclusive: 65536
    // passes, 65537 and -1 give JNI_ERR. Nothing is reserved.
    return capacity >= 0 && capacity <= 65536 ? JNI_OK : JNI_ERR;
}

jboolean JNICALL IsSameObject(JNIEnv* env, jobject a, jobject b) {
    Jvm& jvm = Jvm::of(env);
    jvm.enter("IsSameObject");
    // Compares the objects behind the handles, not the handles, so two different references to one
    // object are the same, and so are two that both resolve to null.
    return jvm.resolve(a, "IsSameObject") == jvm.resolve(b, "IsSameObject") ? JNI_TRUE : JNI_FALSE;
}

jboolean JNICALL ExceptionCheck(JNIEnv* env) {
    Jvm::of(env).enter("ExceptionCheck");
    // The fake never has an exception pending, not even after an injected failure made a function
    // answer null. Callers have to judge by the result itself.
    return JNI_FALSE;
}

void JNICALL ExceptionClear(JNIEnv* env) {
    Jvm::of(env).enter("ExceptionClear");
}

jint JNICALL GetVersion(JNIEnv* env) {
    Jvm& jvm = Jvm::of(env);
    jvm.enter("GetVersion");
    return jvm.jniVersion;
}

// JNI 21's IsVirtualThread, one entry past the end of JDK 17's table.
jboolean JNICALL IsVirtualThread(JNIEnv* env, jobject object) {
    Jvm& jvm = Jvm::of(env);
    Object* o = jvm.resolve(object, "IsVirtualThread");
    if (jvm.enter("IsVirtualThread", o) != 0) return JNI_FALSE;
    // 0x00150000 is JNI 21. On an older model a real table would end before this entry, so the
    // call is reported as a violation; the answer is still worked out afterwards.
    if (jvm.jniVersion < 0x00150000) {
        jvm.violation("IsVirtualThread read past the end of a JNI table before JNI 21");
    }
    // The cast gives null for a null object and for one that is no Thread, so both answer
    // JNI_FALSE without a violation.
    auto* t = dynamic_cast<Thread*>(o);
    return t != nullptr && t->isVirtual ? JNI_TRUE : JNI_FALSE;
}

// ---- Thread.currentThread(), the one Java method the agent calls ---------------------

// The one method identifier the fake hands out through JNI.
jmethodID currentThreadMethod() {
    // Only the address matters: it is unique, not null and the same for the whole run, so
    // CallStaticObjectMethodV can recognise the identifier by comparison. The byte is never read.
    static char id;
    return reinterpret_cast<jmethodID>(&id);
}

jclass JNICALL FindClass(JNIEnv* env, const char* name) {
    Jvm& jvm = Jvm::of(env);
    // enter stands first in the condition so that a call with a null name is entered too.
    if (jvm.enter("FindClass") != 0 || name == nullptr) return nullptr;
    // The name has to be in JNI's slash form without L and semicolon. Any other class is answered
    // with null, as if it did not exist.
    if (std::strcmp(name, "java/lang/Thread") != 0) return nullptr;
    return static_cast<jclass>(jvm.newRef(&jvm.threadClass()));
}

jmethodID JNICALL GetStaticMethodID(JNIEnv* env, jclass klass, const char* name,
                                    const char* signature) {
    Jvm& jvm = Jvm::of(env);
    Class* c = jvm.klass(klass, "GetStaticMethodID");
    if (jvm.enter("GetStaticMethodID", c) != 0) return nullptr;
    // A null class fails the first comparison, so the strings are not looked at then; for the
    // Thread class both must be non-null. An unknown method only gives null here, whereas calling
    // one is a violation.
    if (c != &jvm.threadClass() || std::strcmp(name, "currentThread") != 0 ||
        std::strcmp(signature, "()Ljava/lang/Thread;") != 0) {
        return nullptr;
    }
    return currentThreadMethod();
}

// The variadic CallStaticObjectMethod of the C++ JNIEnv packs its arguments and calls this entry,
// so the one function serves both forms.
jobject JNICALL CallStaticObjectMethodV(JNIEnv* env, jclass klass, jmethodID method,
                                        va_list /*args*/) {
    Jvm& jvm = Jvm::of(env);
    Class* c = jvm.klass(klass, "CallStaticObjectMethodV");
    if (jvm.enter("CallStaticObjectMethodV", c) != 0) return nullptr;
    if (c != &jvm.threadClass() || method != currentThreadMethod()) {
        jvm.violation("CallStaticObjectMethodV of a method the fake does not know");
        return nullptr;
    }
    // Each call makes a new reference, which the caller has to delete or leave to its local frame.
    return jvm.newRef(jvm.currentThread());
}

// ---- classes and objects -------------------------------------------------------------

jclass JNICALL GetSuperclass(JNIEnv* env, jclass sub) {
    Jvm& jvm = Jvm::of(env);
    Class* c = jvm.klass(sub, "GetSuperclass");
    if (jvm.enter("GetSuperclass", c) != 0 || c == nullptr) return nullptr;
    // A class at the top of the chain has a null super, which goes to newRef like any other.
    return static_cast<jclass>(jvm.newRef(c->super));
}

jclass JNICALL GetObjectClass(JNIEnv* env, jobject object) {
    Jvm& jvm = Jvm::of(env);
    Object* o = jvm.resolve(object, "GetObjectClass");
    if (jvm.enter("GetObjectClass", o) != 0 || o == nullptr) return nullptr;
    return static_cast<jclass>(jvm.newRef(o->klass));
}

// Field reads check what -Xcheck:jni would: the field belongs to the
// object's class chain, is static or not as the getter says, and has the
// getter's type.
bool fieldOfChain(const Class* klass, const Field* field) {
    // Starts at the class itself and climbs through super, so an inherited field is accepted on an
    // object of a subclass. Classes are compared by address.
    for (const Class* c = klass; c != nullptr; c = c->super) {
        if (field->owner == c) return true;
    }
    return false;
}

bool typeMatches(char getter, const Field& field) {
    char type = field.signature[0];
    // The object getter also takes arrays: a field of type "[I" is read with 'L'. A primitive
    // getter needs its exact letter, so 'I' does not fit a "J" field.
    return getter == 'L' ? (type == 'L' || type == '[') : type == getter;
}

const Value* instanceValue(Jvm& jvm, jobject object, jfieldID id, char getter,
                           const char* function) {
    Object* o = jvm.resolve(object, function);
    Field* f = jvm.field(id);
    // The injected failure is tested before the arguments, so no violation is reported from here
    // on when one is set. Null thus means either a failure or a misuse, and the callers turn it
    // into 0 or a null reference.
    if (jvm.enter(function, f) != 0) return nullptr;
    if (o == nullptr || f == nullptr) {
        jvm.violation(std::string(function) + " without an object or a field");
        return nullptr;
    }
    // Relies on the null check above, since both the object and the field are dereferenced.
    if (f->isStatic() || !fieldOfChain(o->klass, f) || !typeMatches(getter, *f)) {
        jvm.violation(std::string(function) + " of field " + f->name + " (" + f->signature +
                      ") does not fit the object or the getter");
        return nullptr;
    }
    // A field that was never given a value reads as zero, Java's default. The constant is static
    // because its address is returned.
    static const Value zero{};
    auto it = o->values.find(f);
    return it == o->values.end() ? &zero : &it->second;
}

const Value* staticValue(Jvm& jvm, jclass klass, jfieldID id, char getter, const char* function) {
    Class* c = jvm.klass(klass, function);
    Field* f = jvm.field(id);
    if (jvm.enter(function, f) != 0) return nullptr;
    if (c == nullptr || f == nullptr) {
        jvm.violation(std::string(function) + " without a class or a field");
        return nullptr;
    }
    if (!f->isStatic() || !fieldOfChain(c, f) || !typeMatches(getter, *f)) {
        jvm.violation(std::string(function) + " of field " + f->name + " (" + f->signature +
                      ") does not fit the class or the getter");
        return nullptr;
    }
    // The value lives in the field, not in the class passed in, so reading an inherited static
    // through a subclass gives the same value.
    return &f->staticValue;
}

template <typename T>
T primitiveOf(const Value* value) {
    T result{};
    // Copies the first sizeof(T) bytes of bits without conversion, so a float or double keeps its
    // exact bit pattern. Whoever fills bits must have stored the value at its start. A null value
    // leaves the result zero.
    if (value != nullptr) std::memcpy(&result, &value->bits, sizeof(T));
    return result;
}

// One traits type per primitive type: its JNI type, descriptor letter and the
// names under which its functions are counted.
#define FAKE_PRIMITIVE(Name, JType, Letter, ArrayType)                          \
    struct Name##Type {                                                         \
        using T = JType;                                                        \
        using Array = ArrayType;                                                \
        static constexpr char letter = Letter;                                  \
        static constexpr const char* field = "Get" #Name "Field";               \
        static constexpr const char* staticField = "GetStatic" #Name "Field";   \
        static constexpr const char* elements = "Get" #Name "ArrayElements";    \
        static constexpr const char* release = "Release" #Name "ArrayElements"; \
    };

// The first argument is pasted into the function names, so it must be spelled as JNI spells it:
// Boolean gives "GetBooleanField" and "ReleaseBooleanArrayElements", the names passed to enter.
// The letters are those of JVM descriptors, hence Z for boolean and J for long.
FAKE_PRIMITIVE(Boolean, jboolean, 'Z', jbooleanArray)
FAKE_PRIMITIVE(Byte, jbyte, 'B', jbyteArray)
FAKE_PRIMITIVE(Char, jchar, 'C', jcharArray)
FAKE_PRIMITIVE(Short, jshort, 'S', jshortArray)
FAKE_PRIMITIVE(Int, jint, 'I', jintArray)
FAKE_PRIMITIVE(Long, jlong, 'J', jlongArray)
FAKE_PRIMITIVE(Float, jfloat, 'F', jfloatArray)
FAKE_PRIMITIVE(Double, jdouble, 'D', jdoubleArray)
#undef FAKE_PRIMITIVE

template <typename P>
typename P::T JNICALL getField(JNIEnv* env, jobject object, jfieldID id) {
    // A field holding 0, an injected failure and a rejected read all return 0; only the last of
    // them adds a violation.
    return primitiveOf<typename P::T>(instanceValue(Jvm::of(env), object, id, P::letter, P::field));
}

template <typename P>
typename P::T JNICALL getStaticField(JNIEnv* env, jclass klass, jfieldID id) {
    return primitiveOf<typename P::T>(
        staticValue(Jvm::of(env), klass, id, P::letter, P::staticField));
}

jobject JNICALL GetObjectField(JNIEnv* env, jobject object, jfieldID id) {
    Jvm& jvm = Jvm::of(env);
    const Value* value = instanceValue(jvm, object, id, 'L', "GetObjectField");
    // A null pointer means the read failed, whereas a field holding null still yields a value,
    // whose null ref goes to newRef.
    return value != nullptr ? jvm.newRef(value->ref) : nullptr;
}

jobject JNICALL GetStaticObjectField(JNIEnv* env, jclass klass, jfieldID id) {
    Jvm& jvm = Jvm::of(env);
    const Value* value = staticValue(jvm, klass, id, 'L', "GetStaticObjectField");
    return value != nullptr ? jvm.newRef(value->ref) : nullptr;
}

// ---- arrays ------------------------------------------------------------------------

Object* arrayOf(Jvm& jvm, jobject handle, const char* function) {
    // Null comes back both for a handle that resolves to null and for an object that is no array;
    // only the second is reported here. Callers must check for null before they touch the
    // elements.
    Object* o = jvm.resolve(handle, function);
    if (o != nullptr && !o->isArray) {
        jvm.violation(std::string(function) + " of an object that is no array");
        return nullptr;
    }
    return o;
}

jsize JNICALL GetArrayLength(JNIEnv* env, jarray array) {
    Jvm& jvm = Jvm::of(env);
    Object* a = arrayOf(jvm, array, "GetArrayLength");
    if (jvm.enter("GetArrayLength", a) != 0 || a == nullptr) return 0;
    return static_cast<jsize>(a->elements.size());
}

jobject JNICALL GetObjectArrayElement(JNIEnv* env, jobjectArray array, jsize index) {
    Jvm& jvm = Jvm::of(env);
    Object* a = arrayOf(jvm, array, "GetObjectArrayElement");
    if (jvm.enter("GetObjectArrayElement", a) != 0 || a == nullptr) return nullptr;
    // The sign is tested before the cast, which would turn -1 into a huge number. In an array of
    // 3, index 2 is the last valid one. As no exception is ever pending, a bad index is reported
    // as a violation instead.
    if (index < 0 || static_cast<std::size_t>(index) >= a->elements.size()) {
        jvm.violation("GetObjectArrayElement beyond the array");
        return nullptr;
    }
    return jvm.newRef(a->elements[static_cast<std::size_t>(index)].ref);
}

template <typename P>
typename P::T* JNICALL getArrayElements(JNIEnv* env, typename P::Array array, jboolean* isCopy) {
    Jvm& jvm = Jvm::of(env);
    Object* a = arrayOf(jvm, array, P::elements);
    if (jvm.enter(P::elements, a) != 0 || a == nullptr) return nullptr;
    // The signature must be exactly '[' and the letter: "[I" suits the int getter, while "[[I" and
    // "[Ljava/lang/String;" are too long and "[J" has another letter.
    if (a->klass->signature.size() != 2 || a->klass->signature[1] != P::letter) {
        jvm.violation(std::string(P::elements) + " of a " + a->klass->signature);
        return nullptr;
    }
    // The block holds the elements packed at their JNI size, so 3 longs take 24 bytes. It has to
    // go back through the matching release function, which hands it to releaseElements.
    auto* elements = static_cast<typename P::T*>(
        jvm.allocateElements(a->elements.size() * sizeof(typename P::T)));
    for (std::size_t i = 0; i < a->elements.size(); ++i) {
        elements[i] = primitiveOf<typename P::T>(&a->elements[i]);
    }
    // What the caller gets is always a copy, so writing to it does not by itself change the array.
    if (isCopy != nullptr) *isCopy = JNI_TRUE;
    return elements;
}

template <typename P>
void JNICALL releaseArrayElements(JNIEnv* env, typename P::Array array, typename P::T* elements,
                                  jint mode) {
    Jvm& jvm = Jvm::of(env);
    // Called for its checks alone. The buffer is released even if the array is null or of the
    // wrong kind, or a failure is injected.
    arrayOf(jvm, array, P::release);
    jvm.enter(P::release);
    jvm.releaseElements(elements, mode);
}

// JDK 17's table and the entries JNI added after it, in order.
struct JniTable {
    // Must stay the first member: jniFunctions returns its address, and a caller that knows JNI 21
    // finds isVirtualThread directly behind it.
    JNINativeInterface_ jdk17;
    jboolean(JNICALL* isVirtualThread)(JNIEnv*, jobject);
};
// With 8-byte pointers the offset is 1872. The build stops here if the jni.h in use declares a
// table of another length, as a later JDK's does.
static_assert(offsetof(JniTable, isVirtualThread) == 234 * sizeof(void*),
              "IsVirtualThread is entry 234 of the JNI table");

JniTable makeTable() {
    JniTable table;
    // Entries not assigned below stay null, so calling one crashes instead of running into a stray
    // pointer. A newly written function takes effect only once it is assigned here.
    std::memset(&table, 0, sizeof table);
    table.isVirtualThread = IsVirtualThread;
    JNINativeInterface_& t = table.jdk17;
    t.GetVersion = GetVersion;
    t.PushLocalFrame = PushLocalFrame;
    t.PopLocalFrame = PopLocalFrame;
    t.DeleteLocalRef = DeleteLocalRef;
    t.IsSameObject = IsSameObject;
    t.NewGlobalRef = NewGlobalRef;
    t.DeleteGlobalRef = DeleteGlobalRef;
    t.EnsureLocalCapacity = EnsureLocalCapacity;
    t.ExceptionCheck = ExceptionCheck;
    t.ExceptionClear = ExceptionClear;
    t.FindClass = FindClass;
    t.GetStaticMethodID = GetStaticMethodID;
    t.CallStaticObjectMethodV = CallStaticObjectMethodV;
    t.GetSuperclass = GetSuperclass;
    t.GetObjectClass = GetObjectClass;

    t.GetObjectField = GetObjectField;
    // The traits type has to match the entry. A mix-up does not compile, as the eight JNI
    // primitive types are distinct and so are the function pointer types.
    t.GetBooleanField = getField<BooleanType>;
    t.GetByteField = getField<ByteType>;
    t.GetCharField = getField<CharType>;
    t.GetShortField = getField<ShortType>;
    t.GetIntField = getField<IntType>;
    t.GetLongField = getField<LongType>;
    t.GetFloatField = getField<FloatType>;
    t.GetDoubleField = getField<DoubleType>;

    t.GetStaticObjectField = GetStaticObjectField;
    t.GetStaticBooleanField = getStaticField<BooleanType>;
    t.GetStaticByteField = getStaticField<ByteType>;
    t.GetStaticCharField = getStaticField<CharType>;
    t.GetStaticShortField = getStaticField<ShortType>;
    t.GetStaticIntField = getStaticField<IntType>;
    t.GetStaticLongField = getStaticField<LongType>;
    t.GetStaticFloatField = getStaticField<FloatType>;
    t.GetStaticDoubleField = getStaticField<DoubleType>;

    t.GetArrayLength = GetArrayLength;
    t.GetObjectArrayElement = GetObjectArrayElement;
    t.GetBooleanArrayElements = getArrayElements<BooleanType>;
    t.GetByteArrayElements = getArrayElements<ByteType>;
    t.GetCharArrayElements = getArrayElements<CharType>;
    t.GetShortArrayElements = getArrayElements<ShortType>;
    t.GetIntArrayElements = getArrayElements<IntType>;
    t.GetLongArrayElements = getArrayElements<LongType>;
    t.GetFloatArrayElements = getArrayElements<FloatType>;
    t.GetDoubleArrayElements = getArrayElements<DoubleType>;
    t.ReleaseBooleanArrayElements = releaseArrayElements<BooleanType>;
    t.ReleaseByteArrayElements = releaseArrayElements<ByteType>;
    t.ReleaseCharArrayElements = releaseArrayElements<CharType>;
    t.ReleaseShortArrayElements = releaseArrayElements<ShortType>;
    t.ReleaseIntArrayElements = releaseArrayElements<IntType>;
    t.ReleaseLongArrayElements = releaseArrayElements<LongType>;
    t.ReleaseFloatArrayElements = releaseArrayElements<FloatType>;
    t.ReleaseDoubleArrayElements = releaseArrayElements<DoubleType>;
    return table;
}

}  // namespace

const JNINativeInterface_* jniFunctions() {
    // Built once, on first use, and shared by all Jvm objects. That works because the table holds
    // no state of a JVM: each function finds its own through env.
    static const JniTable table = makeTable();
    return &table.jdk17;
}

const JNIInvokeInterface_* invokeFunctions() {
    // Shared in the same way; GetEnv finds its Jvm through the vm pointer.
    static const JNIInvokeInterface_ table = makeInvokeTable();
    return &table;
}

}  // namespace fake
