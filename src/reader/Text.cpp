// Text forms of names and values (see pldr/Text.h).
#include "pldr/Text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "DumpImpl.h"

namespace pldr {

// Turns a JVM signature into the name used in Java source: "[[I" gives int[][] and
// "[Ljava/lang/String;" gives java.lang.String[]. Input that is not a known signature is kept as
// it is, apart from its leading brackets, which still become [] at the end.
std::string javaTypeName(std::string_view sig) {
    size_t dims = 0;
    while (dims < sig.size() && sig[dims] == '[') ++dims;
    std::string_view base = sig.substr(dims);
    std::string name;
    if (base.size() >= 2 && base.front() == 'L' && base.back() == ';') {
        name.assign(base.substr(1, base.size() - 2));
        for (char& ch : name)
            if (ch == '/') ch = '.';
    } else if (base.size() == 1) {
        switch (base[0]) {
            case 'B':
                name = "byte";
                break;
            case 'C':
                name = "char";
                break;
            case 'D':
                name = "double";
                break;
            case 'F':
                name = "float";
                break;
            case 'I':
                name = "int";
                break;
            case 'J':
                name = "long";
                break;
            case 'S':
                name = "short";
                break;
            case 'Z':
                name = "boolean";
                break;
            case 'V':
                name = "void";
                break;
            default:
                name.assign(base);
                break;
        }
    } else {
        name.assign(base);
    }
    for (size_t i = 0; i < dims; ++i) name += "[]";
    return name;
}

namespace {
// Encodes one code point in 1 to 4 bytes; U+20AC becomes E2 82 AC. It checks neither for
// surrogates nor for values above U+10FFFF, so callers must deal with those first.
void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Shortest decimal digits that read back as the same value, and the decimal
// exponent of the first digit: v = 0.d1d2d3... * 10^(exp+1).
template <class T>
void shortestDigits(T v, int minDigits, int maxDigits, std::string& digits, int& exp) {
    char buf[64];
    // Tries one digit more each time until the text reads back as v; at maxDigits the result is
    // taken without further test. For 0.1 the first try, "1e-01", already matches.
    for (int p = minDigits; p <= maxDigits; ++p) {
        std::snprintf(buf, sizeof buf, "%.*e", p - 1, static_cast<double>(v));
        T back;
        // Must read back in the type of v: as a double, the float 0.1f differs from 0.1 and would
        // be given needless digits.
        if constexpr (sizeof(T) == sizeof(float))
            back = std::strtof(buf, nullptr);
        else
            back = std::strtod(buf, nullptr);
        if (back == v || p == maxDigits) break;
    }
    // buf is "d.ddde[+-]xx"
    digits.clear();
    const char* s = buf;
    // Taking digits only drops the decimal separator, whatever the locale makes it.
    for (; *s && *s != 'e'; ++s)
        if (*s >= '0' && *s <= '9') digits += *s;
    exp = *s == 'e' ? std::atoi(s + 1) : 0;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

// Writes a number as Java's toString does: plain from 0.001 up to but not including 10,000,000,
// else in E form. maxDigits must be enough for an exact round trip of T, which is 17 for double
// and 9 for float.
template <class T>
std::string javaFloating(T v, int maxDigits) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
    // -0.0 compares equal to 0, so only signbit can tell them apart.
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    std::string out = v < 0 ? "-" : "";
    T a = v < 0 ? -v : v;
    std::string d;
    int e;
    shortestDigits(a, 1, maxDigits, d, e);
    bool plain = a >= static_cast<T>(1e-3) && a < static_cast<T>(1e7);
    // In the E form Java shows at least two significant digits, the closest
    // two when one would do: 4.9E-324, not 5.0E-324.
    if (!plain && d.size() == 1) shortestDigits(a, 2, 2, d, e);
    if (plain) {
        // The integer part takes e + 1 digits, padded with zeros if there are fewer. 12.5 has
        // digits 125 and e = 1, giving 12 and 5; 1500 has digits 15 and e = 3, giving 1500 and 0.
        if (e >= 0) {
            std::string ip = d.substr(0, std::min<size_t>(d.size(), static_cast<size_t>(e) + 1));
            while (ip.size() < static_cast<size_t>(e) + 1) ip += '0';
            std::string fp =
                d.size() > static_cast<size_t>(e) + 1 ? d.substr(static_cast<size_t>(e) + 1) : "0";
            out += ip + "." + fp;
        } else {
            out += "0.";
            // Zeros between the point and the first digit: 0.05 has digit 5 and e = -2, so one
            // zero is added.
            out.append(static_cast<size_t>(-e - 1), '0');
            out += d;
        }
    } else {
        out += d.substr(0, 1);
        out += ".";
        // Trailing zeros were trimmed, so a single digit can remain here and needs its 0 back:
        // 2.0E10.
        out += d.size() > 1 ? d.substr(1) : "0";
        out += "E" + std::to_string(e);
    }
    return out;
}

// Appends one character in the form of a Java literal. Only the quote passed in is escaped, so an
// apostrophe inside a string stays bare.
void appendEscaped(std::string& out, uint32_t c, char quote) {
    switch (c) {
        case '\n':
            out += "\\n";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\b':
            out += "\\b";
            return;
        case '\f':
            out += "\\f";
            return;
        case '\\':
            out += "\\\\";
            return;
        default:
            break;
    }
    if (c == static_cast<uint32_t>(quote)) {
        out += '\\';
        out += quote;
    } else if (c < 0x20 || c == 0x7F || (c >= 0xD800 && c < 0xE000)) {
        // Room for a backslash, u, four digits and the final zero. The values that get here are
        // below 0xE000, so four digits are enough. Surrogates are escaped because they have no
        // valid UTF-8 form.
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04X", c);
        out += buf;
    } else {
        appendUtf8(out, c);
    }
}
}  // namespace

// Reads little-endian units; count is in units, so p must hold 2 * count bytes.
std::string utf16ToUtf8(const uint8_t* p, uint64_t count) {
    std::string out;
    out.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        uint32_t u = static_cast<uint32_t>(p[2 * i] | (p[2 * i + 1] << 8));
        // A pair is joined only if a second unit exists. D83D DE00 gives 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600. If the second unit is not a low surrogate, it is left for the next turn
        // of the loop.
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < count) {
            uint32_t lo = static_cast<uint32_t>(p[2 * i + 2] | (p[2 * i + 3] << 8));
            if (lo >= 0xDC00 && lo < 0xE000) {
                appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                ++i;
                continue;
            }
        }
        if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;  // a lone surrogate
        appendUtf8(out, u);
    }
    return out;
}

// Latin-1 bytes equal their code points, so those from 0x80 up take two bytes: E9 becomes C3 A9.
std::string latin1ToUtf8(const uint8_t* p, uint64_t count) {
    std::string out;
    out.reserve(count);
    for (uint64_t i = 0; i < count; ++i) appendUtf8(out, p[i]);
    return out;
}

std::string formatDouble(double v) {
    return javaFloating(v, 17);
}
std::string formatFloat(float v) {
    return javaFloating(v, 9);
}

std::string quoteChar(uint16_t c) {
    std::string out = "'";
    appendEscaped(out, c, '\'');
    out += "'";
    return out;
}

std::string quoteString(std::string_view s) {
    std::string out = "\"";
    // s is UTF-8: copy multi-byte sequences, escape ASCII where needed.
    for (size_t i = 0; i < s.size(); ++i) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80)
            appendEscaped(out, b, '"');
        else
            out += static_cast<char>(b);
    }
    out += "\"";
    return out;
}

// Reduces the flag bits to one java.lang.Thread.State name. The order of the tests matters, since
// several bits can be set at once: terminated is tested before not alive, which would otherwise
// report a finished thread as NEW.
std::string threadStateName(int32_t s) {
    if (s & THREAD_STATE_TERMINATED) return "TERMINATED";
    if (!(s & THREAD_STATE_ALIVE)) return "NEW";
    if (s & THREAD_STATE_BLOCKED_ON_MONITOR_ENTER) return "BLOCKED";
    if (s & THREAD_STATE_WAITING)
        return (s & THREAD_STATE_WAITING_WITH_TIMEOUT) ? "TIMED_WAITING" : "WAITING";
    // Also the answer for an alive thread in native code; threadStateDetails() tells that apart.
    return "RUNNABLE";
}

// These flags are independent, so several may be listed, as in "parked, interrupted"; the result
// is empty when none is set.
std::string threadStateDetails(int32_t s) {
    std::string out;
    auto add = [&out](const char* w) {
        if (!out.empty()) out += ", ";
        out += w;
    };
    if (s & THREAD_STATE_SLEEPING) add("sleeping");
    if (s & THREAD_STATE_IN_OBJECT_WAIT) add("in Object.wait");
    if (s & THREAD_STATE_PARKED) add("parked");
    if (s & THREAD_STATE_SUSPENDED) add("suspended");
    if (s & THREAD_STATE_INTERRUPTED) add("interrupted");
    if (s & THREAD_STATE_IN_NATIVE) add("in native");
    return out;
}

// The number after @ is the offset in the dump, not an identity hash. Failures are put into the
// text, so callers have no error to handle.
std::string formatObjectRef(const Dump& dump, uint64_t off) {
    Expected<Object> o = dump.object(off);
    if (!o) return "<error: " + o.error().message() + ">";
    Expected<const Class*> c = o->klass();
    std::string name = c ? (*c)->javaName() : std::string("?");
    return name + "@" + std::to_string(off);
}

// Turns the JVM's modified UTF-8 into standard UTF-8: C0 80 becomes U+0000 and a surrogate pair
// written as two 3-byte sequences becomes one 4-byte sequence. Bytes that fit no valid form are
// shown as \xNN.
std::string validUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    auto at = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
    // Checks the bound before reading, so a sequence cut off by the end of s fails here instead of
    // reading past it.
    auto cont = [&](size_t i) { return i < s.size() && (at(i) & 0xC0) == 0x80; };
    for (size_t i = 0; i < s.size();) {
        unsigned char b = at(i);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        uint32_t cp = 0;
        // Length of the sequence in bytes; it stays or becomes 0 when the bytes are not valid.
        size_t n = 0;
        if (b >= 0xC0 && b < 0xE0 && cont(i + 1)) {
            cp = ((b & 0x1Fu) << 6) | (at(i + 1) & 0x3Fu);
            n = 2;
            if (cp < 0x80 && cp != 0) n = 0;  // overlong, but for the form of U+0000
        } else if (b >= 0xE0 && b < 0xF0 && cont(i + 1) && cont(i + 2)) {
            cp = ((b & 0x0Fu) << 12) | ((at(i + 1) & 0x3Fu) << 6) | (at(i + 2) & 0x3Fu);
            n = 3;
            if (cp < 0x800) n = 0;
            if (cp >= 0xD800 && cp < 0xDC00 && i + 5 < s.size() && at(i + 3) == 0xED &&
                cont(i + 4) && cont(i + 5)) {
                // The lead byte ED stands for the 0xD000 part. ED A0 BD ED B8 80 gives cp = 0xD83D
                // and lo = 0xDE00, together U+1F600, and all 6 bytes are consumed.
                uint32_t lo = ((at(i + 4) & 0x3Fu) << 6) | (at(i + 5) & 0x3Fu) | 0xD000u;
                if (lo >= 0xDC00 && lo < 0xE000) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    n = 6;
                }
            }
            if (n == 3 && cp >= 0xD800 && cp < 0xE000) n = 0;  // a lone surrogate
        } else if (b >= 0xF0 && b < 0xF5 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
            cp = ((b & 0x07u) << 18) | ((at(i + 1) & 0x3Fu) << 12) | ((at(i + 2) & 0x3Fu) << 6) |
                 (at(i + 3) & 0x3Fu);
            n = 4;
            // Refuses overlong forms and values past the end of Unicode, which the lead byte F4
            // could still encode.
            if (cp < 0x10000 || cp > 0x10FFFF) n = 0;
        }
        if (n == 0) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", b);
            out += buf;
            // Skips only the bad byte, so a valid character starting right after it is still
            // found.
            ++i;
            continue;
        }
        if (cp == 0)
            out += '\0';
        else
            appendUtf8(out, cp);
        i += n;
    }
    return out;
}

namespace {
// Declared ahead because readableObject(), formatArray() and formatShallow() call each other.
std::string formatShallow(const Dump& dump, const Value& v, const FormatOptions& opt, bool nested);

// Classes shown as the bare content of their value field. Besides the eight boxes, AtomicInteger
// and AtomicLong are included.
bool isBox(std::string_view sig) {
    static const char* const boxes[] = {
        "Ljava/lang/Integer;",
        "Ljava/lang/Long;",
        "Ljava/lang/Short;",
        "Ljava/lang/Byte;",
        "Ljava/lang/Character;",
        "Ljava/lang/Boolean;",
        "Ljava/lang/Float;",
        "Ljava/lang/Double;",
        "Ljava/util/concurrent/atomic/AtomicInteger;",
        "Ljava/util/concurrent/atomic/AtomicLong;",
    };
    for (const char* b : boxes)
        if (sig == b) return true;
    return false;
}

// The int field `name` of an object, when it has one.
std::optional<int32_t> intField(const Object& o, std::string_view name) {
    // A missing or unreadable field gives no value instead of an error, so callers can simply try
    // the next name.
    Expected<Value> v = o.field(name);
    if (!v) return std::nullopt;
    return v->asInt();
}

// The number of elements of a collection or map, from the field its class keeps it in.
std::optional<int32_t> collectionSize(const Dump& dump, const Object& o, int hops) {
    // The first name that yields an int wins: size in ArrayList and HashMap, elementCount in
    // Vector, count in Hashtable.
    for (const char* name : {"size", "elementCount", "count"})
        if (std::optional<int32_t> n = intField(o, name)) return n;
    // Sets kept as the key set of a map: HashSet.map, TreeSet.m.
    if (hops > 0)
        for (const char* name : {"map", "m"}) {
            Expected<Value> v = o.field(name);
            if (!v || v->kind != ValueKind::Object) continue;
            Expected<Object> inner = dump.object(v->offset);
            // hops drops by one with each map followed and ends the recursion, even if the
            // references form a loop.
            if (inner) return collectionSize(dump, *inner, hops - 1);
        }
    return std::nullopt;
}

// The readable form of an object (see Text.h), or "" when it has none.
std::string readableObject(const Dump& dump, const Object& o, const Class& c,
                           const FormatOptions& opt) {
    std::string_view sig = c.signature;
    if (isBox(sig)) {
        Expected<Value> v = o.field("value");
        // The content must be primitive, so this call can't lead on into further objects.
        if (v && v->isPrimitive()) return formatShallow(dump, *v, opt, true);
        return {};
    }
    // AtomicBoolean keeps its state in an int, which is why it is not handled like the boxes
    // above.
    if (sig == "Ljava/util/concurrent/atomic/AtomicBoolean;") {
        std::optional<int32_t> v = intField(o, "value");
        if (v) return *v ? "true" : "false";
        return {};
    }
    if (sig == "Ljava/lang/Class;") {
        Expected<Value> v = o.field("name");
        // The name field can be null, as Class fills it in on demand; the caller then falls back
        // to class and offset.
        if (v && v->kind == ValueKind::Object) {
            Expected<std::string> name = dump.stringValue(v->offset);
            if (name) return "class " + *name;
        }
        return {};
    }
    // An enum constant: its class, or the class of a constant with a body, extends java.lang.Enum.
    const Class* type = nullptr;
    const Class* k = &c;
    // Two steps are enough. A plain constant's class extends Enum directly; for a constant with a
    // body, say E$1, the first step reaches E and the second finds Enum above it. type is then E,
    // so the text is E.NAME and not E$1.NAME.
    for (int up = 0; up < 2 && k && k->superclass > 0; ++up) {
        Expected<const Class*> super = dump.classAt(static_cast<uint64_t>(k->superclass));
        if (!super) break;
        if ((*super)->signature == "Ljava/lang/Enum;") {
            type = k;
            break;
        }
        k = *super;
    }
    if (type) {
        Expected<Value> v = o.field("name");
        if (v && v->kind == ValueKind::Object) {
            Expected<std::string> name = dump.stringValue(v->offset);
            if (name) return type->javaName() + "." + *name;
        }
        return {};
    }
    // If the class chain can't be followed, the object counts as no collection.
    if (dump.isSubtypeOf(c, "Ljava/util/Collection;").value_or(false) ||
        dump.isSubtypeOf(c, "Ljava/util/Map;").value_or(false)) {
        std::optional<int32_t> n = collectionSize(dump, o, 1);
        // Without a known size, control falls through to the empty result, and formatShallow()
        // prints class and offset.
        if (n)
            return c.javaName() + "(size=" + std::to_string(*n) + ")@" + std::to_string(o.offset);
    }
    return {};
}

// A nested array prints only its type, length and offset. This keeps output short and stops arrays
// that contain each other from recursing without end.
std::string formatArray(const Dump& dump, uint64_t off, const FormatOptions& opt, bool nested) {
    Expected<Array> a = dump.array(off);
    if (!a) return "<error: " + a.error().message() + ">";
    Expected<std::string> sig = a->signature();
    // With an unreadable signature the name becomes ?[], so the length can still be put in.
    std::string name = javaTypeName(sig ? std::string_view(*sig) : std::string_view("[?"));
    // "int[][]" with length 3 -> "int[3][]"
    size_t br = name.find("[]");
    if (br != std::string::npos)
        name = name.substr(0, br + 1) + std::to_string(a->length) + name.substr(br + 1);
    if (nested) return name + "@" + std::to_string(off);
    std::string out = name + "{";
    uint32_t shown = std::min<uint32_t>(a->length, opt.arrayElements);
    for (uint32_t i = 0; i < shown; ++i) {
        if (i) out += ", ";
        Expected<Value> e = a->element(i);
        // One bad element is reported in its place and the rest are still printed.
        if (!e) {
            out += "<error: " + e.error().message() + ">";
            continue;
        }
        // In an object array, an element without a record is a null reference; elsewhere it prints
        // as "<no record>".
        out += (a->isObjectArray() && e->kind == ValueKind::NoRecord)
                   ? std::string("null")
                   : formatShallow(dump, *e, opt, true);
    }
    // With a limit of 2, five ints print as int[5]{1, 2, ...}; with a limit of 0 there is nothing
    // before the dots, hence no comma.
    if (shown < a->length) out += shown ? ", ..." : "...";
    out += "}";
    return out;
}

// Formats one value without expanding the objects it refers to. nested only matters for arrays.
// Each dereference of an as...() result relies on the kind tested by its case.
std::string formatShallow(const Dump& dump, const Value& v, const FormatOptions& opt, bool nested) {
    switch (v.kind) {
        case ValueKind::NoRecord:
            return "<no record>";
        case ValueKind::Null:
            return "null";
        case ValueKind::Boolean:
            return *v.asBoolean() ? "true" : "false";
        case ValueKind::Byte:
            return std::to_string(*v.asByte());
        case ValueKind::Short:
            return std::to_string(*v.asShort());
        case ValueKind::Int:
            return std::to_string(*v.asInt());
        case ValueKind::Long:
            return std::to_string(*v.asLong());
        case ValueKind::Char:
            return quoteChar(*v.asChar());
        case ValueKind::Float:
            return formatFloat(*v.asFloat());
        case ValueKind::Double:
            return formatDouble(*v.asDouble());
        case ValueKind::Object: {
            Expected<Object> o = dump.object(v.offset);
            if (!o) return "<error: " + o.error().message() + ">";
            Expected<const Class*> c = o->klass();
            if (c && (*c)->signature == "Ljava/lang/String;") {
                Expected<std::string> s = dump.stringValue(v.offset);
                // If the text can't be read, the String falls through to the general form, class
                // and offset.
                if (s) {
                    if (s->size() > opt.stringChars) {
                        size_t cut = opt.stringChars;
                        // The limit counts UTF-8 bytes, so the cut backs up to the start of a
                        // character. With a limit of 2, the bytes 61 C3 A9 62 are cut at 1,
                        // because byte 2 is a continuation byte; the result is "a"... with the
                        // dots outside the quotes.
                        while (cut > 0 && (static_cast<unsigned char>((*s)[cut]) & 0xC0) == 0x80)
                            --cut;
                        return quoteString(s->substr(0, cut)) + "...";
                    }
                    return quoteString(*s);
                }
            }
            if (c && opt.readable) {
                std::string r = readableObject(dump, *o, **c, opt);
                if (!r.empty()) return r;
            }
            return (c ? (*c)->javaName() : std::string("?")) + "@" + std::to_string(v.offset);
        }
        case ValueKind::Array:
            return formatArray(dump, v.offset, opt, nested);
    }
    return "?";
}
}  // namespace

// Entry point for a value on its own: an array's elements are listed, while arrays inside it are
// not.
std::string formatValue(const Dump& dump, const Value& v, const FormatOptions& opt) {
    return formatShallow(dump, v, opt, false);
}

std::string formatRecordRef(const Dump& dump, uint64_t off) {
    std::string at = "@" + std::to_string(off);
    Expected<uint8_t> tag = dump.tagAt(off);
    // With no readable tag there is nothing to name, so the offset stands alone.
    if (!tag) return at;
    // Must come before the switch: the list starts with TAG_THREAD and would otherwise be read as
    // a thread.
    if (off == THREAD_LIST_OFFSET) return "thread list" + at;
    switch (*tag) {
        case TAG_OBJECT:
            return formatObjectRef(dump, off);
        case TAG_CLASS: {
            Expected<const Class*> c = dump.classAt(off);
            return "class " + (c ? (*c)->javaName() : std::string("?")) + at;
        }
        case TAG_CLASS_LOADER:
            return "class loader" + at;
        case TAG_THREAD: {
            Expected<Thread> t = dump.thread(off);
            // Names from the dump may hold invalid bytes, so validUtf8() runs first; quoteString()
            // expects UTF-8.
            return "thread " + (t ? quoteString(validUtf8(t->name)) : std::string("?")) + at;
        }
        case TAG_FRAME: {
            Expected<Frame> f = dump.frame(off);
            if (!f) return "frame" + at;
            Expected<const Class*> c = f->declaringClass();
            return "frame " + (c ? (*c)->javaName() : std::string("?")) + "." +
                   validUtf8(f->methodName) + at;
        }
        default:
            break;
    }
    // Passing nested as true gives the short form, such as int[3]@1234, without elements.
    if (*tag == TAG_OBJECT_ARRAY || isPrimitiveArrayTag(*tag)) {
        Value v;
        v.kind = ValueKind::Array;
        v.offset = off;
        v.tag = *tag;
        return formatShallow(dump, v, FormatOptions{}, true);
    }
    const char* name = tagName(*tag);
    return std::string(name ? name : "?") + at;
}

}  // namespace pldr
