// Text forms of names and values (see pldr/Text.h).
#include "pldr/Text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "DumpImpl.h"

namespace pldr {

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
    for (int p = minDigits; p <= maxDigits; ++p) {
        std::snprintf(buf, sizeof buf, "%.*e", p - 1, static_cast<double>(v));
        T back;
        if constexpr (sizeof(T) == sizeof(float))
            back = std::strtof(buf, nullptr);
        else
            back = std::strtod(buf, nullptr);
        if (back == v || p == maxDigits) break;
    }
    // buf is "d.ddde[+-]xx"
    digits.clear();
    const char* s = buf;
    for (; *s && *s != 'e'; ++s)
        if (*s >= '0' && *s <= '9') digits += *s;
    exp = *s == 'e' ? std::atoi(s + 1) : 0;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

template <class T>
std::string javaFloating(T v, int maxDigits) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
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
        if (e >= 0) {
            std::string ip = d.substr(0, std::min<size_t>(d.size(), static_cast<size_t>(e) + 1));
            while (ip.size() < static_cast<size_t>(e) + 1) ip += '0';
            std::string fp =
                d.size() > static_cast<size_t>(e) + 1 ? d.substr(static_cast<size_t>(e) + 1) : "0";
            out += ip + "." + fp;
        } else {
            out += "0.";
            out.append(static_cast<size_t>(-e - 1), '0');
            out += d;
        }
    } else {
        out += d.substr(0, 1);
        out += ".";
        out += d.size() > 1 ? d.substr(1) : "0";
        out += "E" + std::to_string(e);
    }
    return out;
}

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
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04X", c);
        out += buf;
    } else {
        appendUtf8(out, c);
    }
}
}  // namespace

std::string utf16ToUtf8(const uint8_t* p, uint64_t count) {
    std::string out;
    out.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        uint32_t u = static_cast<uint32_t>(p[2 * i] | (p[2 * i + 1] << 8));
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

std::string threadStateName(int32_t s) {
    if (s & THREAD_STATE_TERMINATED) return "TERMINATED";
    if (!(s & THREAD_STATE_ALIVE)) return "NEW";
    if (s & THREAD_STATE_BLOCKED_ON_MONITOR_ENTER) return "BLOCKED";
    if (s & THREAD_STATE_WAITING)
        return (s & THREAD_STATE_WAITING_WITH_TIMEOUT) ? "TIMED_WAITING" : "WAITING";
    return "RUNNABLE";
}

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

std::string formatObjectRef(const Dump& dump, uint64_t off) {
    Expected<Object> o = dump.object(off);
    if (!o) return "<error: " + o.error().message() + ">";
    Expected<const Class*> c = o->klass();
    std::string name = c ? (*c)->javaName() : std::string("?");
    return name + "@" + std::to_string(off);
}

namespace {
std::string formatShallow(const Dump& dump, const Value& v, const FormatOptions& opt, bool nested);

std::string formatArray(const Dump& dump, uint64_t off, const FormatOptions& opt, bool nested) {
    Expected<Array> a = dump.array(off);
    if (!a) return "<error: " + a.error().message() + ">";
    Expected<std::string> sig = a->signature();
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
        if (!e) {
            out += "<error: " + e.error().message() + ">";
            continue;
        }
        out += (a->isObjectArray() && e->kind == ValueKind::NoRecord)
                   ? std::string("null")
                   : formatShallow(dump, *e, opt, true);
    }
    if (shown < a->length) out += shown ? ", ..." : "...";
    out += "}";
    return out;
}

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
                if (s) {
                    if (s->size() > opt.stringChars) {
                        size_t cut = opt.stringChars;
                        while (cut > 0 && (static_cast<unsigned char>((*s)[cut]) & 0xC0) == 0x80)
                            --cut;
                        return quoteString(s->substr(0, cut)) + "...";
                    }
                    return quoteString(*s);
                }
            }
            return (c ? (*c)->javaName() : std::string("?")) + "@" + std::to_string(v.offset);
        }
        case ValueKind::Array:
            return formatArray(dump, v.offset, opt, nested);
    }
    return "?";
}
}  // namespace

std::string formatValue(const Dump& dump, const Value& v, const FormatOptions& opt) {
    return formatShallow(dump, v, opt, false);
}

}  // namespace pldr
