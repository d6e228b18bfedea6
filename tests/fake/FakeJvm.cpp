// The model of the fake JVM and the bookkeeping behind its function tables:
// references, memory handed out, call counters and injected failures.
#include "FakeJvm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

namespace fake {

namespace {
// newRef and newGlobalRef stamp this into the Ref they make, and resolve compares it before it
// looks at the other fields, so that a handle of another kind can be reported.
constexpr std::uint32_t REF_MAGIC = 0x52454621;  // "REF!"

// Copies the raw bytes into the start of a zeroed 64-bit word, so size must be at most 8. Nothing
// is sign-extended: on a little-endian machine the byte -1 becomes 0xFF and the int -1 becomes
// 0xFFFFFFFF.
std::uint64_t bitsOf(const void* value, std::size_t size) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, value, size);
    return bits;
}
}  // namespace

// ---- values ------------------------------------------------------------

Value Value::ofBoolean(bool v) {
    return Value{'Z', v ? 1u : 0u, nullptr};
}
Value Value::ofByte(std::int8_t v) {
    return Value{'B', bitsOf(&v, 1), nullptr};
}
// The argument is unsigned, so plain widening gives the right bits without bitsOf.
Value Value::ofChar(std::uint16_t v) {
    return Value{'C', v, nullptr};
}
Value Value::ofShort(std::int16_t v) {
    return Value{'S', bitsOf(&v, 2), nullptr};
}
Value Value::ofInt(std::int32_t v) {
    return Value{'I', bitsOf(&v, 4), nullptr};
}
Value Value::ofLong(std::int64_t v) {
    return Value{'J', bitsOf(&v, 8), nullptr};
}
Value Value::ofFloat(float v) {
    return Value{'F', bitsOf(&v, 4), nullptr};
}
Value Value::ofDouble(double v) {
    return Value{'D', bitsOf(&v, 8), nullptr};
}
// A reference travels in the pointer and leaves the bits zero. A null object is still a value of
// type 'L', which keeps it apart from a primitive zero.
Value Value::of(Object* o) {
    return Value{'L', 0, o};
}

// ---- entities ------------------------------------------------------------

Object& Object::set(const Field& field, Value value) {
    // The key is the address of the Field, not its name or ID. That works because makeField puts
    // each Field in its own heap block, and it lets setId change an ID without losing stored
    // values. Setting a field twice keeps the later value.
    values[&field] = value;
    return *this;
}

// The number is the index of a JVMTI environment, so one object can carry a different tag in each.
// Zero stands for "no tag", as in JVMTI itself.
jlong Object::tag(int environment) const {
    auto it = tags.find(environment);
    return it == tags.end() ? 0 : it->second;
}

Method& Method::local(jlocation start, jint length, const std::string& localName,
                      const std::string& localSignature, jint slot,
                      std::optional<std::string> localGeneric) {
    // The table comes into being with its first entry. Until then the optional is empty, which
    // says that the method has no table at all. A call after noLocals starts a new one.
    if (!locals) locals.emplace();
    locals->push_back(
        LocalVariable{start, length, localName, localSignature, std::move(localGeneric), slot});
    return *this;
}

Method& Method::line(jlocation start, jint number) {
    if (!lines) lines.emplace();
    lines->push_back(LineNumber{start, number});
    return *this;
}

// Drops the whole table together with what local added, rather than leaving an empty one.
Method& Method::noLocals() {
    locals.reset();
    return *this;
}

// The counterpart of noLocals for line numbers: the optional itself is emptied.
Method& Method::noLines() {
    lines.reset();
    return *this;
}

Field& Class::field(const std::string& name, const std::string& fieldSignature, jint fieldModifiers,
                    std::optional<std::string> fieldGeneric) {
    Field& f = jvm->makeField(*this, name, fieldSignature, fieldModifiers, std::move(fieldGeneric));
    return f;
}

// The modifiers are fixed here, so a static field with other modifiers has to go through field and
// have its staticValue set afterwards.
Field& Class::staticField(const std::string& name, const std::string& fieldSignature, Value value,
                          std::optional<std::string> fieldGeneric) {
    Field& f =
        jvm->makeField(*this, name, fieldSignature, 0x0008 | 0x0001, std::move(fieldGeneric));
    f.staticValue = value;
    return f;
}

Method& Class::method(const std::string& name, const std::string& methodSignature,
                      std::optional<std::string> methodGeneric) {
    return jvm->makeMethod(*this, name, methodSignature, std::move(methodGeneric));
}

Class& Class::implement(Class& interface) {
    interfaces.push_back(&interface);
    return *this;
}

// An object without an owner gets serial 0 and uses up no number. Since hashOf works from the
// serial, the order in which entities are created decides their default hashes.
Object::Object(Jvm* owner) : jvm(owner), serial(owner != nullptr ? owner->newSerial() : 0) {}

// The returned reference is to the element inside the container, not to a separately owned object
// as with fields and methods.
Frame& Thread::frame(Method& method, jlocation location) {
    frames.push_back(Frame{&method, location, {}});
    return frames.back();
}

// ---- the model -------------------------------------------------------------

Jvm::Jvm() {
    // Each handle given to the agent is a box with the function table and a pointer back to this
    // model. A table function gets only the handle, and it is from the box that it finds the Jvm,
    // as Jvm::of does.
    vm_.vm.functions = invokeFunctions();
    vm_.jvm = this;
    jni_.env.functions = jniFunctions();
    jni_.jvm = this;

    // Object comes first because defineClass falls back on objectClass_ when no superclass is
    // given. Its own super is cleared afterwards, as passing null would mean that same fallback.
    objectClass_ = &defineClass("Ljava/lang/Object;");
    objectClass_->super = nullptr;
    classClass_ = &defineClass("Ljava/lang/Class;");
    classClass_->modifiers = 0x0011;
    threadClass_ = &defineClass("Ljava/lang/Thread;");
    loaderClass_ = &defineClass("Ljava/lang/ClassLoader;");
    loaderClass_->modifiers = 0x0401;
    for (Class* c : {objectClass_, classClass_, threadClass_, loaderClass_}) {
        // Object and Class were defined before classClass_ was set, so their klass has to be
        // filled in here.
        c->klass = classClass_;
        // The prefix "Ljava/lang/" is 11 characters long, and 12 also counts the final semicolon.
        // For "Ljava/lang/Object;", of 18 characters, this takes 6 from position 11 and gives
        // "Object.java".
        c->sourceFile = c->signature.substr(11, c->signature.size() - 12) + ".java";
    }
}

Jvm::~Jvm() {
    // The threads go first: they still use this model, and their calls can yet fire a failure or
    // run a hook that the two checks below ask about. The memory is freed last, for the same
    // reason.
    joinAgentThreads();
    expectFailuresFired();
    expectHooksRan();
    for (auto& [memory, function] : allocations_) std::free(memory);
    for (auto& [elements, size] : arrayElements_) std::free(elements);
}

template <typename T>
T& Jvm::add(std::unique_ptr<T> entity) {
    // The reference is taken before the move, which leaves entity null. The object itself stays
    // where it is, so the reference remains good while objects_ owns it.
    T& result = *entity;
    objects_.push_back(std::move(entity));
    return result;
}

// There is no lookup by signature: defining the same one twice gives two distinct classes, as two
// loaders would need.
Class& Jvm::defineClass(const std::string& signature, Loader* loader, Class* super) {
    auto c = std::make_unique<Class>(this);
    c->klass = classClass_;
    c->signature = signature;
    // Null means "the default", not "none". Callers that want a class without a superclass clear
    // the member after the call.
    c->super = super != nullptr ? super : objectClass_;
    c->loader = loader;
    // The defining loader is also recorded as an initiating one. Without a loader the class counts
    // as a bootstrap class.
    if (loader != nullptr) loader->initiated.push_back(c.get());
    return add(std::move(c));
}

Class& Jvm::defineInterface(const std::string& signature, Loader* loader) {
    Class& c = defineClass(signature, loader);
    c.super = nullptr;
    c.modifiers = 0x0601;  // public abstract interface
    return c;
}

// Array classes are kept by signature, so that arrays of the same type share one class. They have
// no loader and therefore also show up in bootstrapClasses.
Class& Jvm::arrayClass(const std::string& signature) {
    auto it = arrayClasses_.find(signature);
    if (it != arrayClasses_.end()) return *it->second;
    Class& c = defineClass(signature);
    c.status = JVMTI_CLASS_STATUS_ARRAY;
    c.modifiers = 0x0411;
    arrayClasses_[signature] = &c;
    return c;
}

// Unlike arrayClass this keeps no record: a second call with the same signature makes a second
// class.
Class& Jvm::primitiveClass(const std::string& signature) {
    Class& c = defineClass(signature);
    c.status = JVMTI_CLASS_STATUS_PRIMITIVE;
    c.super = nullptr;
    c.modifiers = 0x0411;
    return c;
}

Object& Jvm::newObject(Class& klass) {
    auto o = std::make_unique<Object>(this);
    o->klass = &klass;
    return add(std::move(o));
}

Object& Jvm::newArray(const std::string& signature, std::vector<Value> elements) {
    Object& a = newObject(arrayClass(signature));
    a.isArray = true;
    a.elements = std::move(elements);
    return a;
}

Thread& Jvm::newThread(const std::string& name) {
    auto t = std::make_unique<Thread>(this);
    t->klass = threadClass_;
    t->name = name;
    return add(std::move(t));
}

// The two classes are made on first use, so bootstrapClasses lists them only once they have been
// asked for. The superclass chain runs from VirtualThread through BaseVirtualThread to Thread.
Class& Jvm::virtualThreadClass() {
    if (virtualThreadClass_ == nullptr) {
        Class& base = defineClass("Ljava/lang/BaseVirtualThread;", nullptr, threadClass_);
        base.modifiers = 0x0401;  // abstract (sealed)
        virtualThreadClass_ = &defineClass("Ljava/lang/VirtualThread;", nullptr, &base);
        virtualThreadClass_->modifiers = 0x0010;  // final
    }
    return *virtualThreadClass_;
}

Thread& Jvm::newVirtualThread(const std::string& name) {
    Thread& t = newThread(name);
    // newThread has set the plain thread class, which is replaced here. Because listed is false
    // and isVirtual is true, threadSnapshot passes over the thread.
    t.klass = &virtualThreadClass();
    t.isVirtual = true;
    t.listed = false;
    t.daemon = true;
    t.priority = 5;
    t.state = JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_WAITING |
              JVMTI_THREAD_STATE_WAITING_INDEFINITELY | JVMTI_THREAD_STATE_PARKED;
    return t;
}

jint Jvm::hashOf(const Object* o) const {
    // A test can install its own function here, for example to make hashes collide.
    if (identityHash) return identityHash(o);
    // Distinct for every entity, and the same in every run (the number of
    // allocations the agent's tables make depends on the hashes).
    auto bits = o->serial + 1;
    // The 1 added above keeps serial 0 from giving hash 0, and the shift leaves 31 bits, so the
    // result is not negative. Serial 0 gives 0xD6E8FEB86659FD93, whose top 31 bits are 0x6B747F5C.
    bits *= 0xD6E8FEB86659FD93ull;
    return static_cast<jint>(static_cast<std::uint32_t>(bits >> 33));
}

// Returns true when the caller should not go on, and notes its name so that a test can see who
// tried. While the heap is not exhausted nothing is recorded.
bool Jvm::usesJavaWhileExhausted(const char* function) {
    if (!heapExhausted) return false;
    javaUseWhileExhausted.emplace_back(function);
    return true;
}

// Returns whether the callback was really called, so that a test can tell "not delivered" from
// "delivered without effect".
bool Jvm::raiseResourceExhausted(jint flags, const char* description) {
    if (!callbacks || callbacks->ResourceExhausted == nullptr) return false;
    bool enabled = false;
    for (const Notification& n : notifications) {
        // Later notifications override earlier ones: enable followed by disable leaves the event
        // off. With no entry for the event it is off too.
        if (n.event == JVMTI_EVENT_RESOURCE_EXHAUSTED) enabled = n.mode == JVMTI_ENABLE;
    }
    if (!enabled) return false;
    // The callback runs at once on the calling thread, so it is given the JNI environment that
    // belongs to this thread.
    callbacks->ResourceExhausted(jvmtiEnvironment(callbackEnvironment),
                                 jniEnvironmentOfThisThread(), flags, nullptr, description);
    return true;
}

void Jvm::defineManagement() {
    // The factory doubles as the mark that everything below exists, so a repeated call does not
    // define the classes twice.
    if (managementFactory_ != nullptr) return;
    managementFactory_ = &defineClass("Ljava/lang/management/ManagementFactory;");
    Class& beanClass = defineClass("Lsun/management/ThreadImpl;");
    threadBean_ = &newObject(beanClass);
    defineClass("Ljava/lang/management/ThreadInfo;");
    Class& lockInfo = defineClass("Ljava/lang/management/LockInfo;");
    defineClass("Ljava/lang/management/MonitorInfo;", nullptr, &lockInfo);
}

// Builds a ThreadInfo array from the threads as they are now. defineManagement must have run
// before, because the classes are looked up by signature and then used without a null check.
Object* Jvm::threadSnapshot() {
    auto classNamed = [&](const std::string& signature) -> Class* {
        for (const auto& o : objects_) {
            auto* c = dynamic_cast<Class*>(o.get());
            if (c != nullptr && c->signature == signature) return c;
        }
        return nullptr;
    };
    Class* infoClass = classNamed("Ljava/lang/management/ThreadInfo;");
    Class* lockClass = classNamed("Ljava/lang/management/LockInfo;");
    Class* monitorClass = classNamed("Ljava/lang/management/MonitorInfo;");
    std::vector<Value> infos;
    for (const auto& o : objects_) {
        auto* t = dynamic_cast<Thread*>(o.get());
        // Platform threads alone are reported: unlisted, virtual, agent and ended threads get no
        // ThreadInfo.
        if (t == nullptr || !t->listed || t->isVirtual || t->agentThread || t->ended()) continue;
        Object& info = newObject(*infoClass);
        ThreadInfoModel model;
        if (t->contended != nullptr) {
            model.lock = &newObject(*lockClass);
            // The LockInfo is a new object with a hash of its own. The hash of the real monitor is
            // therefore kept beside it, so that the two can be matched.
            lockHashes[model.lock] = hashOf(t->contended);
        }
        std::vector<Value> monitors;
        for (Object* m : t->owned) {
            Object& monitor = newObject(*monitorClass);
            lockHashes[&monitor] = hashOf(m);
            monitors.push_back(Value::of(&monitor));
        }
        model.monitors = &newArray("[Ljava/lang/management/MonitorInfo;", monitors);
        // The contents are kept in a map under the address of the info object, not in its fields.
        threadInfos[&info] = model;
        infos.push_back(Value::of(&info));
    }
    return &newArray("[Ljava/lang/management/ThreadInfo;", infos);
}

// Feature 21 gives JVMTI 0x30150000 and JNI 0x00150000. Feature 17 gives JVMTI 0x30110000, while
// its JNI version stays at 0x000a0000, the value used for everything below 21.
void Jvm::becomeJdk(int feature) {
    newestJvmtiVersion = 0x30000000 + (feature << 16);
    jniVersion = feature >= 21 ? (feature << 16) : 0x000a0000;
    offersVirtualThreads = feature >= 21;
}

namespace {
// The bit number of the capability that a setter turns on in a zeroed set.
int capabilityBit(void (*set)(jvmtiCapabilities&)) {
    // The set is zeroed first, so the one bit found afterwards must be the one the setter turned
    // on. Bits are numbered from the lowest of the first byte: bit 3 of byte 2 is number 19. If
    // the setter changes nothing the result is -1.
    jvmtiCapabilities c;
    std::memset(&c, 0, sizeof c);
    set(c);
    unsigned char bytes[sizeof c];
    std::memcpy(bytes, &c, sizeof c);
    for (std::size_t i = 0; i < sizeof c; ++i) {
        for (int b = 0; b < 8; ++b) {
            if ((bytes[i] >> b) & 1) return static_cast<int>(i * 8) + b;
        }
    }
    return -1;
}

// The virtual thread capability is found by position, as the bit right after the one for sampled
// allocations. So the code also compiles with a jvmti.h that has no field of that name. The static
// keeps the search to one run.
int virtualThreadBit() {
    static const int bit = capabilityBit([](jvmtiCapabilities& c) {
                               c.can_generate_sampled_object_alloc_events = 1;
                           }) +
                           1;
    return bit;
}
}  // namespace

// The test goes through a byte copy because the bit is known by number, not by field. Number 41,
// for instance, would be bit 1 of byte 5.
bool Jvm::hasVirtualThreadCapability(const jvmtiCapabilities& capabilities) {
    unsigned char bytes[sizeof capabilities];
    std::memcpy(bytes, &capabilities, sizeof bytes);
    const int bit = virtualThreadBit();
    return ((bytes[bit / 8] >> (bit % 8)) & 1) != 0;
}

// The bytes are copied out, changed and copied back, so the other capabilities in the set keep
// their values.
void Jvm::addVirtualThreadCapability(jvmtiCapabilities& capabilities) {
    unsigned char bytes[sizeof capabilities];
    std::memcpy(bytes, &capabilities, sizeof bytes);
    const int bit = virtualThreadBit();
    bytes[bit / 8] = static_cast<unsigned char>(bytes[bit / 8] | (1u << (bit % 8)));
    std::memcpy(&capabilities, bytes, sizeof bytes);
}

Loader& Jvm::newLoader(Class& loaderClass) {
    auto l = std::make_unique<Loader>(this);
    l->klass = &loaderClass;
    return add(std::move(l));
}

// The array is owned by agentArrays_ and not by objects_, so taggedObjects and dispose do not walk
// over it. Its class, however, comes from arrayClass and is added to objects_ on first use. The
// length must not be negative, as the cast would turn it into a huge size.
Object* Jvm::newAgentArray(jsize length) {
    auto a = std::make_unique<Object>(this);
    a->klass = &arrayClass("[Ljava/lang/Object;");
    a->isArray = true;
    a->elements.resize(static_cast<std::size_t>(length));
    agentArrays_.push_back(std::move(a));
    return agentArrays_.back().get();
}

// This class is made on demand and kept outside objects_, so bootstrapClasses does not report it.
// systemClass and stringClass work the same way.
Class& Jvm::runtimeClass() {
    if (runtimeClass_ == nullptr) {
        runtimeClass_ = std::make_unique<Class>(this);
        runtimeClass_->klass = classClass_;
        runtimeClass_->signature = "Ljava/lang/Runtime;";
    }
    return *runtimeClass_;
}

Class& Jvm::systemClass() {
    if (systemClass_ == nullptr) {
        systemClass_ = std::make_unique<Class>(this);
        systemClass_->klass = classClass_;
        systemClass_->signature = "Ljava/lang/System;";
    }
    return *systemClass_;
}

Class& Jvm::stringClass() {
    if (stringClass_ == nullptr) {
        stringClass_ = std::make_unique<Class>(this);
        stringClass_->klass = classClass_;
        stringClass_->signature = "Ljava/lang/String;";
    }
    return *stringClass_;
}

// Each call makes a new string, even for equal text. The strings live as long as the model and are
// not among objects_.
JavaString* Jvm::newString(const std::string& text) {
    auto string = std::make_unique<JavaString>(this);
    string->klass = &stringClass();
    string->text = text;
    strings_.push_back(std::move(string));
    return strings_.back().get();
}

// The same object is returned on each call, which gives it one identity for all callers.
Object& Jvm::runtime() {
    if (runtime_ == nullptr) {
        runtime_ = std::make_unique<Object>(this);
        runtime_->klass = &runtimeClass();
    }
    return *runtime_;
}

// A null loader stands for the bootstrap loader. Array and primitive classes are included, since
// they are defined without one.
std::vector<Class*> Jvm::bootstrapClasses() const {
    std::vector<Class*> classes;
    for (const auto& o : objects_) {
        auto* c = dynamic_cast<Class*>(o.get());
        if (c != nullptr && c->loader == nullptr) classes.push_back(c);
    }
    return classes;
}

// fields_ owns the field, while the ID map and the owner class hold plain pointers to it. Those
// stay valid when fields_ grows, because only the unique_ptr is moved.
Field& Jvm::makeField(Class& owner, const std::string& name, const std::string& signature,
                      jint modifiers, std::optional<std::string> generic) {
    auto f = std::make_unique<Field>(
        Field{nextFieldId(), &owner, name, signature, std::move(generic), modifiers, Value{}});
    Field& result = *f;
    fields_.push_back(std::move(f));
    fieldIds_[result.id] = &result;
    owner.fields.push_back(&result);
    return result;
}

Method& Jvm::makeMethod(Class& owner, const std::string& name, const std::string& signature,
                        std::optional<std::string> generic) {
    auto m = std::make_unique<Method>();
    m->id = nextMethodId();
    m->owner = &owner;
    m->name = name;
    m->signature = signature;
    m->generic = std::move(generic);
    Method& result = *m;
    methods_.push_back(std::move(m));
    methodIds_[result.id] = &result;
    owner.methods.push_back(&result);
    return result;
}

// Methods and fields draw on the same counter, so a generated method ID does not equal a generated
// field ID. The number is no address and must not be followed: it means something only through
// methodIds_.
jmethodID Jvm::nextMethodId() {
    nextId_ += 0x10;
    return reinterpret_cast<jmethodID>(nextId_);
}

jfieldID Jvm::nextFieldId() {
    nextId_ += 0x10;
    return reinterpret_cast<jfieldID>(nextId_);
}

// The old ID is removed first, so from now on it is looked up as unknown. If the new ID already
// belonged to another method, the map now leads to this one, though the other method still holds
// the ID.
void Jvm::setId(Method& m, jmethodID id) {
    methodIds_.erase(m.id);
    m.id = id;
    methodIds_[id] = &m;
}

void Jvm::setId(Field& f, jfieldID id) {
    fieldIds_.erase(f.id);
    f.id = id;
    fieldIds_[id] = &f;
}

// An unknown ID gives null and records no violation; that is left to the caller.
Field* Jvm::field(jfieldID id) const {
    auto it = fieldIds_.find(id);
    return it == fieldIds_.end() ? nullptr : it->second;
}

Method* Jvm::method(jmethodID id) const {
    auto it = methodIds_.find(id);
    return it == methodIds_.end() ? nullptr : it->second;
}

// ---- environments ----------------------------------------------------------

jvmtiEnv* Jvm::newJvmtiEnv(bool foreign) {
    auto box = std::make_unique<JvmtiBox>();
    box->env.functions = jvmtiFunctions();
    box->jvm = this;
    // The index is taken before the push, so it equals the position in jvmtiEnvs_. It is also the
    // key for tags, and disposed boxes stay in place, so an index is not used again.
    box->index = static_cast<int>(jvmtiEnvs_.size());
    box->foreign = foreign;
    jvmtiEnvs_.push_back(std::move(box));
    // The box is separately allocated, so this pointer survives further environments being added.
    // The cast back in dispose relies on env lying at the very start of the box.
    return &jvmtiEnvs_.back()->env;
}

jvmtiEnv* Jvm::jvmtiEnvironment(int index) {
    if (index < 0 || index >= jvmtiEnvironmentCount()) return nullptr;
    return &jvmtiEnvs_[static_cast<std::size_t>(index)]->env;
}

// The foreign mark keeps this environment out of environmentsNotDisposed and taggedObjects, which
// look at the agent under test.
jvmtiEnv* Jvm::otherAgentEnvironment() {
    return newJvmtiEnv(true);
}

// The box is only marked, not freed, so the handle still points to valid memory afterwards. The
// tags of this environment go, and those set by others remain.
void Jvm::dispose(jvmtiEnv* env) {
    auto* box = reinterpret_cast<JvmtiBox*>(env);
    box->disposed = true;
    for (auto& o : objects_) o->tags.erase(box->index);
}

// The first environment that is not foreign is left out of the count, even when it is disposed.
// With one such environment and two more, one of them disposed, the result is 1.
int Jvm::environmentsNotDisposed() const {
    int count = 0;
    bool first = true;
    for (const auto& box : jvmtiEnvs_) {
        if (box->foreign) continue;
        if (!first && !box->disposed) ++count;
        first = false;
    }
    return count;
}

bool Jvm::raiseDataDumpRequest() {
    if (!callbacks || callbacks->DataDumpRequest == nullptr) return false;
    bool enabled = false;
    for (const Notification& n : notifications) {
        // As in raiseResourceExhausted, the last notification for the event decides.
        if (n.event == JVMTI_EVENT_DATA_DUMP_REQUEST) enabled = n.mode == JVMTI_ENABLE;
    }
    if (!enabled) return false;
    callbacks->DataDumpRequest(jvmtiEnvironment(callbackEnvironment));
    return true;
}

// ---- references ------------------------------------------------------------

jobject Jvm::newRef(Object* object) {
    if (object == nullptr) return nullptr;
    // refs_ keeps the Ref after it has been deleted, with live set to false. That is what lets
    // resolve recognise a stale handle without reading freed memory.
    refs_.push_back(std::make_unique<Ref>(Ref{REF_MAGIC, true, object}));
    Ref* ref = refs_.back().get();
    // The reference belongs to the innermost frame of the calling thread and dies with it, in
    // popFrame or endThreadHere.
    frames().back().push_back(ref);
    return reinterpret_cast<jobject>(ref);
}

jobject Jvm::newGlobalRef(Object* object) {
    if (object == nullptr) return nullptr;
    ++globalReferencesMade_;
    // Calls count from 1, and 0 turns this off. With 3, the third call gives null and the fourth
    // works again. Calls with a null object return earlier and are not counted.
    if (failGlobalRefAt != 0 && globalReferencesMade_ == failGlobalRefAt) return nullptr;
    refs_.push_back(std::make_unique<Ref>(Ref{REF_MAGIC, true, object, true}));
    Ref* ref = refs_.back().get();
    globals_.push_back(ref);
    return reinterpret_cast<jobject>(ref);
}

int Jvm::liveGlobalReferences() const {
    int live = 0;
    for (const Ref* ref : globals_) live += ref->live ? 1 : 0;
    return live;
}

jobject Jvm::ref(Object* object) {
    return newRef(object);
}

// Unlike resolve, this checks neither the mark nor whether the reference is live, and records
// nothing. The handle must therefore come from this model, but it may already be deleted.
Object* Jvm::target(jobject handle) const {
    if (handle == nullptr) return nullptr;
    return reinterpret_cast<Ref*>(handle)->target;
}

// Misuse is recorded as a violation and answered with null, so the run goes on. A null handle
// gives null too, but is no violation.
Object* Jvm::resolve(jobject handle, const char* function) {
    if (handle == nullptr) return nullptr;
    auto* ref = reinterpret_cast<Ref*>(handle);
    if (ref->magic != REF_MAGIC) {
        violation(std::string(function) + " was given something that is no reference");
        return nullptr;
    }
    if (!ref->live) {
        violation(std::string(function) + " was given a deleted reference");
        return nullptr;
    }
    return ref->target;
}

void Jvm::deleteRef(jobject handle, const char* function) {
    if (handle == nullptr) return;
    if (resolve(handle, function) == nullptr) return;
    const bool global = reinterpret_cast<Ref*>(handle)->global;
    // The two sides differ exactly when the kind of reference does not fit the function: a global
    // one given to a local delete, or the reverse. Such a reference stays live. A second delete
    // does not get this far, as resolve has already reported it.
    if (global != (std::string(function) == fn::DeleteGlobalRef)) {
        violation(std::string(function) + " was given a " + (global ? "global" : "local") +
                  " reference");
        return;
    }
    reinterpret_cast<Ref*>(handle)->live = false;
}

// Each thread starts with one base frame, made on first use, so back() is valid for the callers.
// The base frame is not one that pushFrame made.
Jvm::Frames& Jvm::frames() {
    Frames& mine = threadFrames_[std::this_thread::get_id()];
    if (mine.empty()) mine.emplace_back();
    return mine;
}

jint Jvm::pushFrame() {
    frames().emplace_back();
    return JNI_OK;
}

jobject Jvm::popFrame(jobject result) {
    // The result usually lives in the frame about to go, so it has to be resolved before that
    // frame's references die. The new reference at the end then belongs to the frame outside.
    Object* kept = resolve(result, fn::PopLocalFrame);
    Frames& mine = frames();
    if (mine.size() <= 1) {
        violation("PopLocalFrame without a pushed frame");
    } else {
        for (Ref* ref : mine.back()) ref->live = false;
        mine.pop_back();
    }
    return newRef(kept);
}

// The base frame is subtracted, so a thread with no pushed frame has depth 0. The lookup uses
// find, so that asking does not create an entry.
int Jvm::localFrameDepth() const {
    auto mine = threadFrames_.find(std::this_thread::get_id());
    return mine == threadFrames_.end() ? 0 : static_cast<int>(mine->second.size()) - 1;
}

// Counts over all threads and all their open frames. Global references are kept elsewhere and are
// not included.
int Jvm::liveLocalReferences() const {
    int live = 0;
    for (const auto& [thread, frames] : threadFrames_) {
        for (const auto& frame : frames) {
            for (const Ref* ref : frame) live += ref->live ? 1 : 0;
        }
    }
    return live;
}

Jvm& Jvm::of(JNIEnv* env) {
    auto* box = reinterpret_cast<JniBox*>(env);
    Jvm& jvm = *box->jvm;
    const std::thread::id me = std::this_thread::get_id();
    // An environment made by attachHere has an owner and fits only that thread. The common one has
    // no owner, and is wrong on a thread that is attached at the moment, since that thread has its
    // own.
    if (box->owner ? *box->owner != me : jvm.attachedNow_.count(me) != 0) {
        jvm.violation("a JNI environment was used on a thread not its own");
    }
    return jvm;
}

// Attaching a thread that is already attached returns the same environment, ignores the new name
// and leaves the counters alone.
Jvm::JniBox& Jvm::attachHere(const std::string& name) {
    const std::thread::id me = std::this_thread::get_id();
    auto& box = attachedNow_[me];
    if (!box) {
        box = std::make_unique<JniBox>();
        box->env.functions = jniFunctions();
        box->jvm = this;
        box->owner = me;
        ++threadsAttached_;
        attachedThreadNames.push_back(name);
    }
    return *box;
}

void Jvm::endThreadHere() {
    const std::thread::id me = std::this_thread::get_id();
    // The thread's local references end with it.
    auto frames = threadFrames_.find(me);
    if (frames != threadFrames_.end()) {
        for (const auto& frame : frames->second) {
            for (Ref* ref : frame) ref->live = false;
        }
        threadFrames_.erase(frames);
    }
    // This frees the box with the thread's JNI environment, so pointers to that environment must
    // not be used from here on.
    attachedNow_.erase(me);
}

jint Jvm::attachCurrentThread(void** env, void* args) {
    // An injected error is returned before *env is written or the thread is attached.
    if (int injected = enter(fn::AttachCurrentThreadAsDaemon)) return injected;
    const auto* attach = static_cast<const JavaVMAttachArgs*>(args);
    *env = &attachHere(attach != nullptr && attach->name != nullptr ? attach->name : "").env;
    return JNI_OK;
}

jint Jvm::detachCurrentThread() {
    enter(fn::DetachCurrentThread);
    if (attachedNow_.count(std::this_thread::get_id()) == 0) {
        violation("DetachCurrentThread of a thread not attached");
        return JNI_EDETACHED;
    }
    endThreadHere();
    return JNI_OK;
}

// A thread that was not attached through the model, such as the one running the test, gets the
// common environment.
JNIEnv* Jvm::jniEnvironmentOfThisThread() {
    auto mine = attachedNow_.find(std::this_thread::get_id());
    return mine != attachedNow_.end() ? &mine->second->env : &jni_.env;
}

void Jvm::startAgentThread(Thread& thread, jvmtiEnv* env, jvmtiStartFunction proc, void* arg) {
    const std::string name = thread.name;
    // GetAllThreads lists agent threads, as HotSpot's does.
    thread.agentThread = true;
    thread.listed = true;
    agentThreads_.emplace_back([this, env, proc, arg, name] {
        JNIEnv* jni = nullptr;
        {
            // The lock covers only the bookkeeping. The agent's procedure runs without it, so it
            // can go on beside other threads and does not shut them out.
            std::lock_guard<std::recursive_mutex> hold(modelLock());
            jni = &attachHere(name).env;
        }
        proc(env, jni, arg);
        std::lock_guard<std::recursive_mutex> hold(modelLock());
        endThreadHere();
    });
}

// Waits without limit, so the agent must have let its procedures return. The caller must not hold
// modelLock, because each thread needs it to finish and the join would then never end.
void Jvm::joinAgentThreads() const {
    for (std::thread& t : agentThreads_) {
        if (t.joinable()) t.join();
    }
    agentThreads_.clear();
}

// Called with the lock held exactly once, since one unlock of a recursive mutex held twice would
// leave it locked. The condition is tried about every 5 ms without the lock, so it must be able to
// stand changes by other threads. Reaching the bound is not reported: the caller has to check the
// result itself.
void Jvm::stallUntil(const std::function<bool()>& until, std::chrono::milliseconds bound) {
    // The hook runs inside one table function: the lock is held once.
    modelLock().unlock();
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!until() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    modelLock().lock();
}

// One lock serves every Jvm in the process. It is recursive, so a thread that holds it can enter
// another function that takes it.
std::recursive_mutex& modelLock() {
    static std::recursive_mutex lock;
    return lock;
}

// Null can mean a bad handle or an object that is not a Thread. Only the first is recorded, by
// resolve; the second is left to the caller.
Thread* Jvm::thread(jthread handle, const char* function) {
    Object* o = resolve(handle, function);
    return dynamic_cast<Thread*>(o);
}

Class* Jvm::klass(jclass handle, const char* function) {
    Object* o = resolve(handle, function);
    return dynamic_cast<Class*>(o);
}

void Jvm::noteThreadRead(const Thread* t) {
    // Reading the current thread or a suspended one is fine; any other could be changing while it
    // is read.
    if (t != nullptr && !t->suspended && t != current_) ++readsOfRunningThreads;
}

// An object tagged in several environments is listed once, because the search stops at its first
// tag.
std::vector<const Object*> Jvm::taggedObjects() const {
    std::vector<const Object*> tagged;
    for (const auto& o : objects_) {
        for (const auto& box : jvmtiEnvs_) {
            if (!box->foreign && o->tag(box->index) != 0) {
                tagged.push_back(o.get());
                break;
            }
        }
    }
    return tagged;
}

// ---- memory ----------------------------------------------------------------

unsigned char* Jvm::allocate(std::size_t size, const char* function) {
    // A size of 0 still takes one byte, so that the block has an address of its own to be recorded
    // and handed back.
    auto* memory = static_cast<unsigned char*>(std::calloc(size == 0 ? 1 : size, 1));
    allocations_[memory] = function;
    ++allocationsMade_;
    return memory;
}

char* Jvm::allocateString(const std::string& text, const char* function) {
    // The extra byte is for the terminating zero, which the copy includes.
    auto* memory = reinterpret_cast<char*>(allocate(text.size() + 1, function));
    std::memcpy(memory, text.c_str(), text.size() + 1);
    return memory;
}

jvmtiError Jvm::deallocate(unsigned char* memory) {
    if (memory == nullptr) return JVMTI_ERROR_NONE;
    auto it = allocations_.find(memory);
    if (it == allocations_.end()) {
        violation("Deallocate of memory that JVMTI did not hand out (or handed back twice)");
        return JVMTI_ERROR_ILLEGAL_ARGUMENT;
    }
    // The entry goes before the memory is freed, so handing the same block back again finds
    // nothing and is reported.
    allocations_.erase(it);
    std::free(memory);
    return JVMTI_ERROR_NONE;
}

// Gives one name for each block not yet handed back, so a function that leaked twice appears
// twice.
std::vector<std::string> Jvm::outstandingAllocations() const {
    std::vector<std::string> outstanding;
    for (const auto& [memory, function] : allocations_) {
        (void)memory;
        outstanding.push_back(function);
    }
    return outstanding;
}

// These buffers are recorded apart from those of allocate, so they do not appear in
// outstandingAllocations and deallocate does not accept them.
void* Jvm::allocateElements(std::size_t size) {
    void* elements = std::calloc(size == 0 ? 1 : size, 1);
    arrayElements_[elements] = size;
    return elements;
}

void Jvm::releaseElements(void* elements, jint mode) {
    auto it = arrayElements_.find(elements);
    if (it == arrayElements_.end()) {
        violation("Release<Type>ArrayElements of a buffer not handed out");
        return;
    }
    // A wrong mode is recorded, but the buffer is freed all the same. Nothing is copied back into
    // the array in either case.
    if (mode != JNI_ABORT) violation("array elements released with a mode other than JNI_ABORT");
    arrayElements_.erase(it);
    std::free(elements);
}

// ---- calls and failures ------------------------------------------------------

bool isFakeFunction(std::string_view name) {
// The function lists are macros that apply another macro to each entry. Here each entry becomes a
// string, taken from its identifier or, for those with a text of their own, from that text.
#define FAKE_FUNCTION_NAME(Name) #Name,
#define FAKE_FUNCTION_NAMED(Name, text) text,
    static constexpr std::string_view names[] = {
        FAKE_JVMTI_FUNCTIONS(FAKE_FUNCTION_NAME) FAKE_JNI_FUNCTIONS(FAKE_FUNCTION_NAME)
            FAKE_INVOCATION_FUNCTIONS(FAKE_FUNCTION_NAME, FAKE_FUNCTION_NAMED)};
#undef FAKE_FUNCTION_NAME
#undef FAKE_FUNCTION_NAMED
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// A misspelt name would otherwise look like a function that was not called. It fails the test but
// lets it continue, and the caller then returns its own error value.
bool Jvm::known(const std::string& function, const char* use) {
    if (isFakeFunction(function)) return true;
    ADD_FAILURE() << use << "(\"" << function
                  << "\"): the fake JVM's tables have no function of that name "
                     "(see FakeFunctions.h)";
    return false;
}

// An nth of 0 makes the failure hit every matching call. With a subject, only calls made for that
// subject match.
Failure& Jvm::fail(const std::string& function, int error, const void* subject) {
    return failNth(function, 0, error, subject);
}

Failure& Jvm::failNth(const std::string& function, int nth, int error, const void* subject) {
    // The failure is added even when the name is unknown, because the caller needs a reference to
    // return.
    Failure& added = failures_.emplace_back(Failure{function, subject, nth, error, 0, 0, {}});
    // Already reported: not reported again as a failure that never fired.
    if (!known(function, nth == 0 ? "fail" : "failNth")) added.mayNotFire("unknown function");
    return added;
}

void Jvm::clearFailures() {
    // The check has to come before the clear, or a failure that never fired would vanish unseen.
    expectFailuresFired();
    failures_.clear();
}

void Jvm::expectFailuresFired() const {
    for (const Failure& f : failures_) {
        // A failure with a stated reason for not firing is excused.
        if (f.fired > 0 || !f.whyItMayNotFire.empty()) continue;
        ADD_FAILURE() << "a failure injected into " << f.function
                      << (f.nth == 0 ? " (every call" : " (call " + std::to_string(f.nth))
                      << (f.subject != nullptr ? ", of one subject)" : ")")
                      << " never fired: " << f.seen << " matching calls";
    }
}

void Jvm::expectHooksRan() const {
    for (const auto& [function, hook] : hooks_) {
        // Runs are noted by function, not by hook, so one call accounts for all hooks on that
        // function.
        if (hookRuns_.count(function) == 0) {
            ADD_FAILURE() << "a hook on " << function << " never ran: no call of " << function;
        }
    }
    if (failGlobalRefAt != 0 && globalReferencesMade_ < failGlobalRefAt) {
        ADD_FAILURE() << "NewGlobalRef was to give null at call " << failGlobalRefAt
                      << " but was called " << globalReferencesMade_ << " times";
    }
}

// Several hooks can be set on one function. One with an unknown name is reported and not stored.
void Jvm::onCall(const std::string& function, Hook hook) {
    if (known(function, "onCall")) hooks_.emplace(function, std::move(hook));
}

// A table function calls this first. It counts the call, runs the hooks and then looks for an
// injected failure; 0 means go on, and anything else is the error to return. Hooks run even if the
// call is about to fail.
int Jvm::enter(const char* function, const void* subject) {
    if (!isFakeFunction(function)) {
        violation(std::string("the fake counts ") + function +
                  ", which FakeFunctions.h does not list");
    }
    ++calls_[function];
    if (attachedNow_.count(std::this_thread::get_id()) != 0) ++attachedCalls_[function];
    if (subject != nullptr) ++subjectCalls_[{function, subject}];
    callLog_.emplace_back(function);
    // Copied before the hooks run, because a hook may cause further calls of the same function.
    // The first call has number 1.
    int call = calls_[function];
    auto range = hooks_.equal_range(function);
    for (auto it = range.first; it != range.second; ++it) {
        ++hookRuns_[function];
        it->second(call, subject);
    }
    for (Failure& f : failures_) {
        if (f.function != function) continue;
        if (f.subject != nullptr && f.subject != subject) continue;
        // Calls are counted from when the failure was added, and only while the loop gets this
        // far. With failNth(f, 2, ...) followed by fail(f, ...), call 1 gets the second error and
        // call 2 the first, so on call 2 the second failure counts nothing.
        ++f.seen;
        if (f.nth == 0 || f.seen == f.nth) {
            ++f.fired;
            return f.error;
        }
    }
    return 0;
}

// An unknown name gives -1, so it cannot pass for 0, which means a known function that was not
// called.
int Jvm::callsOnAttachedThreads(const std::string& function) const {
    if (!known(function, "callsOnAttachedThreads")) return -1;
    auto it = attachedCalls_.find(function);
    return it == attachedCalls_.end() ? 0 : it->second;
}

int Jvm::calls(const std::string& function) const {
    if (!known(function, "calls")) return -1;
    auto it = calls_.find(function);
    return it == calls_.end() ? 0 : it->second;
}

// Counts only calls for which enter was given this subject.
int Jvm::calls(const std::string& function, const void* subject) const {
    if (!known(function, "calls")) return -1;
    auto it = subjectCalls_.find({function, subject});
    return it == subjectCalls_.end() ? 0 : it->second;
}

// The position is in one log shared by all functions, so two results can be compared to see which
// was called first. Not called is -1 and an unknown name is -2, so check for negative values
// before comparing.
long Jvm::firstCall(const std::string& function) const {
    if (!known(function, "firstCall")) return -2;
    for (std::size_t i = 0; i < callLog_.size(); ++i) {
        if (callLog_[i] == function) return static_cast<long>(i);
    }
    return -1;
}

// Only collects the text and fails nothing by itself.
void Jvm::violation(const std::string& what) {
    violations_.push_back(what);
}

}  // namespace fake
