/*
 * Compares one heap as two sources describe it, a pldr::Dump and a HeapGraph, by walking both in
 * step and collecting the places where they disagree. The roots are classes, paired by name and
 * loader, and threads, paired by name and tid. Each root queues pairs of references, and drain()
 * compares a pair and queues what its two sides refer to in turn. The maps oursToJvm_ and
 * jvmToOurs_ hold the object pairs made so far, which checks identity and ends cycles. The order
 * matters: classes of one name need their loaders paired first, and frames need the thread objects
 * paired first.
 */
#include "WalkInStep.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "pldr/Text.h"

namespace peldortest {
namespace {

constexpr int32_t ACC_INTERFACE = 0x0200;  // a class record's modifiers

// Fields the JVM's heap dump may list where JVMTI's GetClassFields does not
// give them, so that no agent can write them: Temurin 25 gives ConstantPool
// no field at all (JDK 17 gives this one).
const std::set<std::pair<std::string, std::string>> HIDDEN_FROM_JVMTI{
    {"jdk.internal.reflect.ConstantPool", "constantPoolOop"}};

// The type name the heap library gives a field of this signature.
std::string typeOfSignature(std::string_view sig) {
    // Only the first character counts: "Ljava/lang/String;" and "[I" both give "object", so a
    // reference field's declared class is not compared through this text. A primitive's one letter
    // goes to javaTypeName alone.
    if (sig.empty()) return "?";
    switch (sig[0]) {
        case 'L':
        case '[':
            return "object";
        default:
            return pldr::javaTypeName(sig.substr(0, 1));
    }
}

// A primitive value as HeapOracle --graph prints one.
std::string primitiveText(const pldr::Value& v) {
    using pldr::ValueKind;
    // The accessors are dereferenced without a check because the case has already settled the
    // kind. A new case must pair its kind with that kind's own accessor.
    switch (v.kind) {
        case ValueKind::Boolean:
            return *v.asBoolean() ? "true" : "false";
        case ValueKind::Byte:
            return std::to_string(*v.asByte());
        // Printed as a number, not as a character: 'A' gives "65".
        case ValueKind::Char:
            return std::to_string(*v.asChar());
        case ValueKind::Short:
            return std::to_string(*v.asShort());
        case ValueKind::Int:
            return std::to_string(*v.asInt());
        case ValueKind::Long:
            return std::to_string(*v.asLong());
        // Floating values are compared by their bits, so no rounding to decimal text can hide a
        // difference and 0.0 differs from -0.0. For example 1.0f gives "1065353216".
        case ValueKind::Float: {
            float x = *v.asFloat();
            int32_t bits = 0x7fc00000;  // Float.floatToIntBits makes every NaN this one
            if (!std::isnan(x)) std::memcpy(&bits, &x, sizeof bits);
            return std::to_string(bits);
        }
        // The same with 64 bits: 1.0 gives "4607182418800017408", and every NaN gives the one
        // pattern set here.
        case ValueKind::Double: {
            double x = *v.asDouble();
            int64_t bits = 0x7ff8000000000000;
            if (!std::isnan(x)) std::memcpy(&bits, &x, sizeof bits);
            return std::to_string(bits);
        }
        default:
            return "?";
    }
}

std::vector<std::string> splitCommas(const std::string& s) {
    std::vector<std::string> out;
    // An empty text is the list of no items, as for an array of length 0, not a list of one empty
    // item.
    if (s.empty()) return out;
    for (size_t at = 0;;) {
        size_t comma = s.find(',', at);
        // After the last comma `comma` is npos, and the huge count makes substr take the rest of
        // the string. "1,2" gives "1" and then "2".
        out.push_back(s.substr(at, comma - at));
        if (comma == std::string::npos) return out;
        at = comma + 1;
    }
}

// ---- the walk ------------------------------------------------------------------

class WalkInStep {
  public:
    // Both arguments are kept as references and must outlive the walk.
    WalkInStep(const pldr::Dump& dump, const HeapGraph& graph) : d_(dump), g_(graph) {}

    // The last drain is needed as well: compareFrames leaves array pairs in the queue, which
    // nothing else would work off.
    void run() {
        matchClasses();
        drain();
        matchThreads();
        drain();
    }

    std::vector<Difference> differences;
    std::vector<std::string> doubledClasses;  // our records of one class, more than one
    WalkCounts counts;

  private:
    // One pair of references still to be compared. Places are kept as indices in names_ so that a
    // queue entry stays small however long the text is. `root` names the class, static field or
    // thread from which the walk got here.
    struct Task {
        pldr::Value ours;
        uint64_t jvm = 0;
        uint32_t where = 0;  // index in names_
        int64_t index = -1;  // an array element's index
        uint32_t root = 0;   // index in names_
    };

    // Gives each distinct text one index. The index offered to emplace is the current size of
    // names_, and the text is appended only if it was new, so map and vector stay in step: with
    // three names stored, a fourth gets 3.
    uint32_t name(const std::string& s) {
        auto [it, added] = nameIds_.emplace(s, static_cast<uint32_t>(names_.size()));
        if (added) names_.push_back(s);
        return it->second;
    }

    // An index below zero means the place is not an array element. Element 3 of a String array
    // reads "java.lang.String[][3]".
    std::string whereOf(const Task& t) const {
        return t.index < 0 ? names_[t.where]
                           : names_[t.where] + "[" + std::to_string(t.index) + "]";
    }

    void differ(const Task& t, std::string ours, std::string jvm) {
        differences.push_back({whereOf(t), std::move(ours), std::move(jvm), names_[t.root]});
    }
    // For places that have no Task, such as a missing class or thread; the texts are taken as they
    // are.
    void differ(const std::string& where, std::string ours, std::string jvm,
                const std::string& root) {
        differences.push_back({where, std::move(ours), std::move(jvm), root});
    }

    // An ID without a class record gives a text such as "class 12?", so it shows up in a
    // difference where at() would throw.
    std::string jvmClassName(uint64_t id) const {
        auto it = g_.classes.find(id);
        return it == g_.classes.end() ? "class " + std::to_string(id) + "?" : it->second.name;
    }

    // The class of what a JVM ID stands for, as a value's text.
    std::string jvmTargetText(uint64_t id) const {
        // Classes are looked up before objects because the graph keeps them in a map of their own.
        // The "class " prefix tells a class object from an instance of that class.
        if (id == 0) return "null";
        if (g_.classes.count(id)) return "class " + g_.classes.at(id).name;
        auto it = g_.objects.find(id);
        return it == g_.objects.end() ? "unknown object" : jvmClassName(it->second.cls);
    }

    // What cannot be read is turned into a text, not an error: the result is compared with the
    // JVM's class name or shown in a difference, and the walk can go on.
    std::string ourClassName(const pldr::Value& v) const {
        if (v.kind == pldr::ValueKind::Object) {
            pldr::Expected<pldr::Object> o = d_.object(v.offset);
            if (!o) return "unreadable object";
            pldr::Expected<const pldr::Class*> c = o->klass();
            return c ? canonicalName((*c)->javaName()) : "object of an unreadable class";
        }
        if (v.kind == pldr::ValueKind::Array) {
            pldr::Expected<pldr::Array> a = d_.array(v.offset);
            if (!a) return "unreadable array";
            pldr::Expected<std::string> sig = a->signature();
            return sig ? canonicalName(pldr::javaTypeName(*sig)) : "array of an unreadable class";
        }
        // Tested before isNull so that a reference without a record is not reported as null.
        if (v.kind == pldr::ValueKind::NoRecord) return "no record";
        return v.isNull() ? "null" : primitiveText(v);
    }

    // ---- roots: classes

    void matchClasses() {
        // Several loaders may define classes of one name, so each name maps to a list of records.
        std::map<std::string, std::vector<const pldr::Class*>> ours;
        for (const pldr::Class* c : d_.classes()) {
            // Primitive types have class records of their own but no class in a heap dump.
            if (c->signature.size() == 1) continue;
            ours[canonicalName(c->javaName())].push_back(c);
        }
        std::vector<std::pair<const pldr::Class*, const std::vector<uint64_t>*>> ambiguous;
        for (const auto& [className, records] : ours) {
            auto it = g_.classesByName.find(className);
            if (it == g_.classesByName.end()) {
                differ("class " + className, "loaded", "not loaded", "the classes");
                continue;
            }
            // With one class of the name on both sides the name is enough. Otherwise the records
            // wait in `ambiguous`, as the loaders that tell them apart are not paired yet.
            if (records.size() == 1 && it->second.size() == 1) {
                pairClass(*records[0], it->second[0]);
            } else {
                for (const pldr::Class* c : records) ambiguous.emplace_back(c, &it->second);
            }
        }
        // Classes of one name in several loaders: told apart by their
        // loaders, which the classes above have paired by now.
        drain();
        for (const auto& [c, candidates] : ambiguous) {
            // Example: the graph has a.B as ID 10 with loader 100 and as ID 20 with loader 200. If
            // our record's loader object is paired with 200, the class found is 20. An offset of 0
            // stands for the bootstrap loader, which matches loader 0 in the graph.
            uint64_t loader = loaderObjectOf(*c);
            std::optional<uint64_t> jvmLoader;
            if (loader == 0) {
                jvmLoader = 0;
            } else if (auto it = oursToJvm_.find(loader); it != oursToJvm_.end()) {
                jvmLoader = it->second;
            }
            // 0 means that no candidate fits, also when our loader object has no pair yet. Two of
            // our records with the same loader find the same ID here, and pairClass then lists the
            // second as doubled.
            uint64_t found = 0;
            for (uint64_t id : *candidates)
                if (jvmLoader && g_.classes.at(id).loader == *jvmLoader) found = id;
            if (found == 0) {
                differ("class " + canonicalName(c->javaName()), "loaded by an unpaired loader",
                       std::to_string(candidates->size()) + " classes of that name", "the classes");
                continue;
            }
            pairClass(*c, found);
        }
    }

    // Goes from the loader record to the java.lang.ClassLoader object it describes, because the
    // walk pairs objects and not loader records. The result is 0 without a loader and also when
    // the record cannot be read.
    uint64_t loaderObjectOf(const pldr::Class& c) const {
        if (c.loader <= 0) return 0;
        pldr::Expected<pldr::ClassLoader> l = d_.loader(static_cast<uint64_t>(c.loader));
        return l ? static_cast<uint64_t>(l->objectOffset) : 0;
    }

    void pairClass(const pldr::Class& c, uint64_t id) {
        const GraphClass& gc = g_.classes.at(id);
        ++counts.classes;
        // The first record of a class is the one compared. A further one is counted and listed in
        // doubledClasses, but its fields and statics are not walked.
        if (!classRecords_.emplace(id, c.offset).second) {
            doubledClasses.push_back(gc.name + ": class records at " +
                                     std::to_string(classRecords_[id]) + " and " +
                                     std::to_string(c.offset));
            return;
        }
        const std::string where = "class " + gc.name;
        // The superclass.
        std::string super = "none";
        // An offset of zero or less means no superclass, shown as "none" on both sides.
        if (c.superclass > 0) {
            pldr::Expected<const pldr::Class*> s = d_.classAt(static_cast<uint64_t>(c.superclass));
            super = s ? canonicalName((*s)->javaName()) : "unreadable";
        }
        // The heap dump gives an interface java.lang.Object as superclass, JVMTI none.
        std::string jvmSuper = gc.superclass ? jvmClassName(gc.superclass) : "none";
        if ((c.modifiers & ACC_INTERFACE) != 0 && jvmSuper == "java.lang.Object") jvmSuper = "none";
        if (super != jvmSuper) differ(where + " superclass", super, jvmSuper, where);
        // The instance fields it declares.
        std::vector<std::string> fields;
        for (const pldr::FieldInfo& f : c.instanceFields)
            fields.push_back(std::string(f.name) + " " + typeOfSignature(f.signature));
        std::vector<std::string> jvmFields;
        // A field has the form "name type" here and in our list above. It is dropped only if our
        // record lacks it and HIDDEN_FROM_JVMTI names it, so where JVMTI does give the field it is
        // still compared.
        for (const std::string& f : gc.fields) {
            const std::string fieldName = f.substr(0, f.find(' '));
            bool ours = false;
            for (const pldr::FieldInfo& o : c.instanceFields) ours |= o.name == fieldName;
            if (ours || !HIDDEN_FROM_JVMTI.count({gc.name, fieldName})) jvmFields.push_back(f);
        }
        // Neither source's field order matters, so both lists are sorted before they are compared
        // as wholes.
        std::sort(fields.begin(), fields.end());
        std::sort(jvmFields.begin(), jvmFields.end());
        if (fields != jvmFields)
            differ(where + " instance fields", joined(fields), joined(jvmFields), where);
        // Its loader: the bootstrap loader is 0 in both.
        uint32_t root = name(where);
        uint64_t loader = loaderObjectOf(c);
        // If only one side has a loader the pair is queued too, and compareReference reports it.
        // Draining these pairs is also what lets matchClasses tell classes of one name apart
        // later.
        if (loader != 0 || gc.loader != 0) {
            pldr::Value v;
            if (loader != 0) {
                pldr::Expected<pldr::Value> lv = d_.value(static_cast<int64_t>(loader));
                if (lv) v = *lv;
            }
            queue_.push_back({v, gc.loader, name(where + " loader"), -1, root});
        }
        // Its static fields.
        std::map<std::string, const GraphField*> statics;
        // Entries are erased as our fields match them, so what is left after the loop is declared
        // in the JVM's dump alone.
        for (const GraphField& f : gc.statics) statics[f.name] = &f;
        for (size_t i = 0; i < c.staticFields.size(); ++i) {
            const pldr::FieldInfo& f = c.staticFields[i];
            const std::string fieldWhere = "static " + gc.name + "." + std::string(f.name);
            auto it = statics.find(std::string(f.name));
            if (it == statics.end()) {
                differ(fieldWhere, "declared", "not declared", where);
                continue;
            }
            // Refers to the element in gc.statics, not to the map entry, and so stays valid after
            // the erase.
            const GraphField& jf = *it->second;
            statics.erase(it);
            ++counts.statics;
            pldr::Value v;
            // staticValues runs parallel to staticFields. A field beyond its end keeps the default
            // Value, which is then compared like any other.
            if (i < c.staticValues.size()) {
                pldr::Expected<pldr::Value> sv = d_.value(c.staticValues[i]);
                if (!sv) {
                    differ(fieldWhere, "unreadable: " + sv.error().message(), jf.value, where);
                    continue;
                }
                v = *sv;
            }
            // A static field is its own root, so differences first reached through it name the
            // field and not just its class. The JVM side stays 0 until compareValue parses it.
            Task t{v, 0, name(fieldWhere), -1, name(fieldWhere)};
            compareValue(t, f.signature, jf);
        }
        for (const auto& [fieldName, jf] : statics)
            differ("static " + gc.name + "." + fieldName, "not declared", "declared", where);
    }

    static std::string joined(const std::vector<std::string>& items) {
        std::string s;
        for (const std::string& i : items) s += (s.empty() ? "" : ", ") + i;
        return "{" + s + "}";
    }

    // ---- roots: threads

    std::optional<std::string> jvmString(uint64_t id) const {
        // Reads a java.lang.String out of the graph: its `value` field holds the ID of a byte
        // array and `coder` tells how to read the bytes. Gives nothing if the object or a
        // primitive array behind it is not found.
        auto it = g_.objects.find(id);
        if (it == g_.objects.end()) return std::nullopt;
        // Coder 0 is Latin-1 with one byte per character, 1 is UTF-16 with two. Without a coder
        // field the text is read as Latin-1.
        std::string value, coder = "0";
        for (const GraphField& f : it->second.fields) {
            if (f.name == "value") value = f.value;
            if (f.name == "coder") coder = f.value;
        }
        // A missing `value` field is looked up as ID 0, because stoull throws on an empty string.
        auto a = g_.objects.find(value.empty() ? 0 : std::stoull(value));
        if (a == g_.objects.end() || a->second.kind != 'p') return std::nullopt;
        std::vector<uint8_t> bytes;
        // Java bytes are signed and printed in decimal, so "-61" has to become the byte 195.
        for (const std::string& b : splitCommas(a->second.values))
            bytes.push_back(static_cast<uint8_t>(std::stoi(b)));
        if (coder == "1") return pldr::utf16ToUtf8(bytes.data(), bytes.size() / 2);
        // Latin-1 is widened to UTF-16 by a zero byte after each byte: 65 becomes 65, 0. The
        // length passed below therefore counts characters and not the bytes in `units`.
        std::vector<uint8_t> units;
        for (uint8_t b : bytes) {
            units.push_back(b);
            units.push_back(0);
        }
        return pldr::utf16ToUtf8(units.data(), bytes.size());
    }

    // Gives the first field of that name, whichever class declares it, or an empty text if the
    // object or the field is missing.
    std::string jvmField(uint64_t id, const std::string& field) const {
        auto it = g_.objects.find(id);
        if (it != g_.objects.end())
            for (const GraphField& f : it->second.fields)
                if (f.name == field) return f.value;
        return "";
    }

    void matchThreads() {
        // name#tid -> thread object in the JVM's dump
        std::map<std::string, uint64_t> jvmThreads;
        for (const auto& [id, t] : g_.threads) {
            // The leading "0" turns a missing name field into ID 0 and leaves a real ID unchanged,
            // since stoull reads "0123" as 123.
            std::optional<std::string> threadName =
                jvmString(std::stoull("0" + jvmField(id, "name")));
            jvmThreads[(threadName ? *threadName : "?") + "#" + jvmField(id, "tid")] = id;
        }
        // A thread whose object is queued but whose frames still have to wait for the drain below.
        struct Matched {
            pldr::Thread thread;
            uint64_t id;
            std::string where;
        };
        std::vector<Matched> matched;
        pldr::Expected<std::vector<pldr::Thread>> threads = d_.threads();
        if (!threads) {
            differ("threads", "unreadable: " + threads.error().message(), "", "the threads");
            return;
        }
        for (const pldr::Thread& t : *threads) {
            // The tid is read from the Java thread object, the same field as on the JVM's side. It
            // tells threads of one name apart, and stays empty if it cannot be read, as jvmField
            // leaves it for a missing field.
            std::string tid;
            if (t.objectOffset > 0)
                if (pldr::Expected<pldr::Object> o =
                        d_.object(static_cast<uint64_t>(t.objectOffset)))
                    if (pldr::Expected<pldr::Value> v = o->field("tid"); v && v->asLong())
                        tid = std::to_string(*v->asLong());
            const std::string key = std::string(t.name) + "#" + tid;
            const std::string where = "thread \"" + std::string(t.name) + "\"";
            auto it = jvmThreads.find(key);
            if (it == jvmThreads.end()) {
                differ(where, "running", "not there", where);
                continue;
            }
            uint64_t id = it->second;
            // Each JVM thread can be matched once. Those left in the map after the loop are
            // reported as missing from our dump.
            jvmThreads.erase(it);
            ++counts.threads;
            uint32_t root = name(where);
            pldr::Value object;
            if (t.objectOffset > 0)
                if (pldr::Expected<pldr::Value> v = d_.value(t.objectOffset)) object = *v;
            queue_.push_back({object, id, root, -1, root});
            matched.push_back({t, id, where});
        }
        // The agent's own walker threads are never in its thread list.
        for (const auto& [key, id] : jvmThreads)
            if (key.rfind("peldor walker ", 0) != 0)
                differ("thread \"" + key.substr(0, key.rfind('#')) + "\"", "not there", "running",
                       "the threads");
        // The frames once every thread object is paired: a frame may hold another thread.
        drain();
        for (const Matched& m : matched)
            compareFrames(m.thread, m.where, g_.threads.at(m.id), name(m.where));
    }

    void compareFrames(const pldr::Thread& t, const std::string& where, const GraphThread& jt,
                       uint32_t root) {
        pldr::Expected<std::vector<pldr::Frame>> frames = t.frames();
        if (!frames) {
            differ(where + " frames", "unreadable: " + frames.error().message(), "", where);
            return;
        }
        // A different count does not end the comparison: the frames both sides have are still
        // compared, position by position.
        if (frames->size() != jt.frames.size())
            differ(where + " frame count", std::to_string(frames->size()),
                   std::to_string(jt.frames.size()), where);
        for (size_t k = 0; k < frames->size() && k < jt.frames.size(); ++k) {
            const pldr::Frame& f = (*frames)[k];
            ++counts.frames;
            pldr::Expected<const pldr::Class*> c = f.declaringClass();
            pldr::Expected<int32_t> line = f.line();
            // A stack trace's -2 stands for a native method, -1 for no line.
            int32_t shown = f.isNative() ? -2 : (line && *line >= 0) ? *line : -1;
            // The text has the form of the graph's frames, such as "java.lang.Thread.run:1474",
            // and a native method's ends in ":-2".
            std::string text = (c ? canonicalName((*c)->javaName()) : std::string("?")) + "." +
                               std::string(f.methodName) + ":" + std::to_string(shown);
            const std::string frameWhere = where + " frame " + std::to_string(k);
            // The locals of a frame that does not match are skipped, since the references held at
            // this depth would belong to another method.
            if (text != jt.frames[k].text) {
                differ(frameWhere, text, jt.frames[k].text, where);
                continue;
            }
            compareHeld(f, frameWhere + " (" + text + ")", jt, static_cast<int64_t>(k), root);
        }
    }

    // Every object a local of ours holds is among the references the JVM
    // found in that frame (which has more: the operand stack, slots without
    // a name). An object reached from nowhere else is paired here with the
    // one reference of its class in that frame.
    void compareHeld(const pldr::Frame& f, const std::string& where, const GraphThread& jt,
                     int64_t k, uint32_t root) {
        pldr::Expected<std::vector<pldr::Local>> locals = f.locals();
        if (!locals) {
            differ(where + " locals", "unreadable: " + locals.error().message(), "", names_[root]);
            return;
        }
        // An empty list that outlives the call, so that `held` can refer to it when the JVM found
        // no reference in this frame.
        static const std::vector<uint64_t> none;
        auto it = jt.held.find(k);
        const std::vector<uint64_t>& held = it == jt.held.end() ? none : it->second;
        for (const pldr::Local& l : *locals) {
            // Primitive and null locals are left out, as the JVM's list has only references.
            if (l.value.kind != pldr::ValueKind::Object && l.value.kind != pldr::ValueKind::Array)
                continue;
            ++counts.held;
            const std::string localWhere = where + " local " + std::string(l.name);
            const std::string cls = ourClassName(l.value);
            // (A frame that holds an object in two slots lists it twice.)
            std::vector<uint64_t> sameClass;
            // Candidates are the held references of the local's class that have no partner among
            // our objects yet, each taken once.
            for (uint64_t id : held)
                if (jvmTargetText(id) == cls && !jvmToOurs_.count(id) &&
                    std::find(sameClass.begin(), sameClass.end(), id) == sameClass.end())
                    sameClass.push_back(id);
            if (l.value.kind == pldr::ValueKind::Array) {
                // Arrays have no identity in our dump: compared with the one of its class there.
                if (sameClass.size() == 1)
                    queue_.push_back({l.value, sameClass[0], name(localWhere), -1, root});
                else
                    differ(localWhere, cls, std::to_string(sameClass.size()) + " such arrays held",
                           names_[root]);
                continue;
            }
            // An object met before, through a static field or another thread for instance, already
            // has its partner and needs no candidates. Only the check at the end of the loop
            // applies to it.
            auto paired = oursToJvm_.find(l.value.offset);
            if (paired == oursToJvm_.end()) {
                // Several of its class: the one whose primitive fields are the same.
                if (sameClass.size() > 1) {
                    // With two Integers held, 5 and 7, and ours being 5, only the first stays. If
                    // two have equal primitives both stay, no pair is made and a difference says
                    // so.
                    std::vector<uint64_t> alike;
                    for (uint64_t id : sameClass)
                        if (samePrimitives(l.value.offset, id)) alike.push_back(id);
                    sameClass = alike;
                }
                if (sameClass.size() == 1) {
                    queue_.push_back({l.value, sameClass[0], name(localWhere), -1, root});
                    // Drained at once because the lookup below needs the pair in oursToJvm_, and
                    // the next locals must see everything reached from this one.
                    drain();
                    paired = oursToJvm_.find(l.value.offset);
                }
                if (paired == oursToJvm_.end()) {
                    differ(localWhere, cls,
                           std::to_string(sameClass.size()) + " unpaired such objects held",
                           names_[root]);
                    continue;
                }
            }
            if (std::find(held.begin(), held.end(), paired->second) == held.end())
                differ(localWhere, cls, "not held by the frame", names_[root]);
        }
    }

    // Whether our object and the JVM's have the same class and primitive fields.
    bool samePrimitives(uint64_t ours, uint64_t jvm) const {
        // The class is not compared here, as compareHeld has already chosen candidates by it.
        // References are left out too: they can only be judged once the objects are paired.
        pldr::Expected<pldr::Object> o = d_.object(ours);
        auto it = g_.objects.find(jvm);
        if (!o || it == g_.objects.end()) return false;
        pldr::Expected<std::vector<pldr::FieldValue>> fields = o->fields();
        if (!fields) return false;
        // Multisets, because a class and its superclass may both declare a field of one name, and
        // the order of the fields does not matter.
        std::multiset<std::string> a, b;
        for (const pldr::FieldValue& f : *fields)
            if (f.value.isPrimitive())
                a.insert(std::string(f.field->name) + "=" + primitiveText(f.value));
        for (const GraphField& f : it->second.fields)
            if (f.type != "object") b.insert(f.name + "=" + f.value);
        return a == b;
    }

    // ---- values

    void drain() {
        // A queue in place of recursion, so a long linked list cannot exhaust the stack. It ends
        // because each object and each array is expanded only at the first meeting. The task is
        // copied out first, since comparing it may add to the queue.
        while (!queue_.empty()) {
            Task t = queue_.front();
            queue_.pop_front();
            compareReference(t);
        }
    }

    // A field, static or element whose JVM value is `jf`; references are queued.
    void compareValue(Task t, std::string_view signature, const GraphField& jf) {
        // Types are compared first: only when both are "object" can the JVM's text be parsed as an
        // ID.
        std::string type = typeOfSignature(signature);
        if (type != jf.type) {
            differ(t, "type " + type, "type " + jf.type);
            return;
        }
        if (type != "object") {
            // If ours is not a primitive after all, its class name or "null" takes the value's
            // place and shows in the difference.
            std::string ours = t.ours.isPrimitive() ? primitiveText(t.ours) : ourClassName(t.ours);
            if (ours != jf.value) differ(t, ours, jf.value);
            return;
        }
        // The task was passed by value, so setting the ID here does not touch the caller's copy.
        t.jvm = std::stoull(jf.value);
        queue_.push_back(t);
    }

    void compareReference(const Task& t) {
        const pldr::Value& v = t.ours;
        // Two nulls are equal. A reference without a record is reported even where the JVM has
        // null, as it is not known to be null.
        if (v.isNull() || t.jvm == 0) {
            if (!v.isNull() || t.jvm != 0 || v.kind == pldr::ValueKind::NoRecord)
                differ(t, ourClassName(v), jvmTargetText(t.jvm));
            return;
        }
        if (v.kind == pldr::ValueKind::Array) {
            compareArray(t);
            return;
        }
        if (v.kind != pldr::ValueKind::Object) {
            differ(t, ourClassName(v), jvmTargetText(t.jvm));
            return;
        }
        // One object of ours, one of the JVM's, wherever either is met.
        auto ours = oursToJvm_.find(v.offset);
        auto jvm = jvmToOurs_.find(t.jvm);
        // If either side was met before, both must have been met as this very pair. With our 100
        // paired with the JVM's 7, a later 100 against 8 differs, and so does 200 against 7. A
        // repeated pair needs no more work.
        if (ours != oursToJvm_.end() || jvm != jvmToOurs_.end()) {
            if (ours == oursToJvm_.end() || ours->second != t.jvm)
                differ(t,
                       ourClassName(v) +
                           (ours == oursToJvm_.end() ? " met first here" : " met before"),
                       jvmTargetText(t.jvm) +
                           (jvm == jvmToOurs_.end() ? " met first here" : " met before"));
            return;
        }
        // Recorded before any field is read, so a cycle back to this object stops at the check
        // above.
        oursToJvm_.emplace(v.offset, t.jvm);
        jvmToOurs_.emplace(t.jvm, v.offset);
        pldr::Expected<pldr::Object> o = d_.object(v.offset);
        // An unreadable object passes its error on as the class's error, so one check below
        // reports both cases.
        pldr::Expected<const pldr::Class*> c =
            o ? o->klass() : pldr::Expected<const pldr::Class*>(o.error());
        if (!c) {
            differ(t, "unreadable: " + c.error().message(), jvmTargetText(t.jvm));
            return;
        }
        const std::string cls = canonicalName((*c)->javaName());
        // Has to come before the lookup in g_.objects, where a class would be reported as unknown.
        // Its static fields are compared by pairClass.
        if (auto k = g_.classes.find(t.jvm); k != g_.classes.end()) {
            // A class object: the JVM's file has the class itself, without the
            // Class object's fields; its name is compared where ours has it cached.
            ++counts.classObjects;
            if (cls != "java.lang.Class") {
                differ(t, cls, "class " + k->second.name);
                return;
            }
            pldr::Expected<pldr::Value> n = o->field("name");
            if (n && n->kind == pldr::ValueKind::Object) {
                pldr::Expected<std::string> text = d_.stringValue(n->offset);
                if (text && canonicalName(pldr::javaTypeName(*text)) != k->second.name)
                    differ(t, "class " + *text, "class " + k->second.name);
            }
            return;
        }
        auto it = g_.objects.find(t.jvm);
        if (it == g_.objects.end()) {
            differ(t, cls, "unknown object");
            return;
        }
        const GraphObject& jo = it->second;
        const std::string jcls = jvmClassName(jo.cls);
        // Objects of different classes are not compared field by field, which would only repeat
        // this one difference many times.
        if (cls != jcls) {
            differ(t, cls, jcls);
            return;
        }
        ++counts.objects;
        if ((*c)->isArray()) {
            // Reached through a reference not of an array type: no elements in our dump.
            if (jo.kind == 'o') differ(t, cls, "an instance");
            ++counts.elementless;
            return;
        }
        pldr::Expected<std::vector<pldr::FieldValue>> fields = o->fields();
        if (!fields) {
            differ(t, "fields unreadable: " + fields.error().message(), jcls);
            return;
        }
        // Keyed by declaring class and name, because a subclass may declare a field of the same
        // name as its superclass and the object then holds both.
        std::map<std::pair<uint64_t, std::string>, const GraphField*> jvmFields;
        for (const GraphField& f : jo.fields) jvmFields[{f.declaring, f.name}] = &f;
        for (const pldr::FieldValue& f : *fields) {
            const std::string owner = canonicalName(f.declaringClass->javaName());
            const std::string fieldWhere = owner + "." + std::string(f.field->name);
            Task ft{f.value, 0, name(fieldWhere), -1, t.root};
            const GraphField* jf = nullptr;
            // The declaring class is matched by name, since our field record carries no JVM class
            // ID.
            for (const auto& [key, candidate] : jvmFields)
                if (key.second == f.field->name && jvmClassName(key.first) == owner) {
                    jf = candidate;
                    break;
                }
            if (jf == nullptr) {
                differ(ft, "declared", "not declared");
                continue;
            }
            // The key is built from *jf, which lies in jo.fields, so jf stays valid after the
            // erase. Fields left in the map are reported below.
            jvmFields.erase({jf->declaring, jf->name});
            ++counts.fields;
            compareValue(ft, f.field->signature, *jf);
        }
        for (const auto& [key, jf] : jvmFields)
            if (!HIDDEN_FROM_JVMTI.count({jvmClassName(key.first), key.second}))
                differ(jvmClassName(key.first) + "." + key.second, "not declared", "declared",
                       names_[t.root]);
    }

    void compareArray(const Task& t) {
        // An array is expanded once per offset, which also ends cycles through object arrays.
        // Unlike objects, it gets no entry in the pair maps.
        if (!arraysSeen_.insert(t.ours.offset).second) return;
        pldr::Expected<pldr::Array> a = d_.array(t.ours.offset);
        if (!a) {
            differ(t, "unreadable: " + a.error().message(), jvmTargetText(t.jvm));
            return;
        }
        const std::string cls = ourClassName(t.ours);
        auto it = g_.objects.find(t.jvm);
        if (it == g_.objects.end() || it->second.kind == 'o' ||
            jvmClassName(it->second.cls) != cls) {
            differ(t, cls, jvmTargetText(t.jvm));
            return;
        }
        const GraphObject& ja = it->second;
        ++counts.arrays;
        // Stops here on different lengths, because the loop over object elements indexes the JVM's
        // list by our length.
        if (static_cast<int64_t>(a->length) != ja.length) {
            differ(t, cls + " of length " + std::to_string(a->length),
                   cls + " of length " + std::to_string(ja.length));
            return;
        }
        // One name serves the elements of every array of this class. The index stays in the task,
        // so names_ does not grow with the number of elements.
        const std::string elementWhere = cls.substr(0, cls.size() - 2) + "[]";
        if (!a->isObjectArray()) {
            // Primitive elements are joined as in the graph, such as "1,2,3", and compared as one
            // text. The JVM's text is split only when the two differ.
            std::string values;
            std::vector<std::string> items;
            for (uint32_t i = 0; i < a->length; ++i) {
                pldr::Expected<pldr::Value> e = a->element(i);
                items.push_back(e ? primitiveText(*e) : "?");
            }
            counts.elements += a->length;
            for (const std::string& s : items) values += (values.empty() ? "" : ",") + s;
            if (values == ja.values) return;
            std::vector<std::string> theirs = splitCommas(ja.values);
            // A primitive array gives one difference, not one per element. Ours 1,2,3 against
            // 1,5,6 sets first to 1 and differing to 2, and reports "2 (2 elements differ)"
            // against "5" at index 1.
            size_t differing = 0, first = 0;
            for (size_t i = 0; i < items.size(); ++i)
                if (i >= theirs.size() || items[i] != theirs[i]) {
                    if (differing++ == 0) first = i;
                }
            Task et = t;
            et.where = name(elementWhere);
            et.index = static_cast<int64_t>(first);
            differ(et, items[first] + " (" + std::to_string(differing) + " elements differ)",
                   first < theirs.size() ? theirs[first] : "nothing");
            return;
        }
        // The component type of the runtime class, for what an element may be.
        std::string component = "L";
        if (pldr::Expected<std::string> sig = a->signature(); sig && sig->size() > 1)
            component = sig->substr(1);
        for (uint32_t i = 0; i < a->length; ++i) {
            ++counts.elements;
            pldr::Expected<pldr::Value> e = a->element(i);
            // An element that cannot be read gets a default Value, just to carry the place for the
            // difference; it is reported and not queued.
            Task et{e ? *e : pldr::Value{}, ja.elements.at(i), name(elementWhere), i, t.root};
            if (!e) {
                differ(et, "unreadable: " + e.error().message(), jvmTargetText(et.jvm));
                continue;
            }
            // A null element is offset 0 in an object array record.
            if (e->kind == pldr::ValueKind::NoRecord && a->elementOffset(i) == 0)
                et.ours.kind = pldr::ValueKind::Null;
            queue_.push_back(et);
        }
    }

    const pldr::Dump& d_;
    const HeapGraph& g_;
    std::deque<Task> queue_;
    // Texts by index. Entries are only added, so an index held in a queued task stays valid.
    std::vector<std::string> names_;
    std::unordered_map<std::string, uint32_t> nameIds_;
    // Offsets of our objects and the JVM's object IDs, each map the inverse of the other.
    // compareReference is the only writer and adds to both together; a change to one alone would
    // break the identity check.
    std::unordered_map<uint64_t, uint64_t> oursToJvm_, jvmToOurs_;
    // Offsets of those of our arrays that compareArray has already taken up.
    std::unordered_set<uint64_t> arraysSeen_;
    std::unordered_map<uint64_t, uint64_t> classRecords_;  // JVM class ID -> our record
};

}  // namespace

// The walk lives only for this call, so the dump and the graph need not outlast it, and the
// collected lists can be moved out.
WalkResult walkInStep(const pldr::Dump& dump, const HeapGraph& graph) {
    WalkInStep walk(dump, graph);
    walk.run();
    return {std::move(walk.differences), std::move(walk.doubledClasses), walk.counts};
}

}  // namespace peldortest
