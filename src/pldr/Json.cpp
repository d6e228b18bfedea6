// JSON output (see Json.h).
#include "Json.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "pldr/Text.h"

namespace pldrcli {

// Streams JSON to standard output through a fixed buffer, and writes dump values in one common
// shape. The buffer, the stream over it and the writer over that are built in this order and
// depend on each other. Callers make the calls in document order, a key before each value inside
// an object, and close what they open. The destructor ends the output, so a JsonOut has to go out
// of scope before anything else is printed to stdout.
JsonOut::JsonOut() : os_(stdout, buf_, sizeof buf_), w_(os_) {}

// The order matters: the line end goes into buf_, Flush hands buf_ to stdout, and fflush empties
// the buffer of stdout itself.
JsonOut::~JsonOut() {
    os_.Put('\n');
    os_.Flush();
    std::fflush(stdout);
}

// The length is passed, so k needs no terminating zero. Unlike str, this does not repair the text:
// keys have to be valid UTF-8 already.
void JsonOut::key(std::string_view k) {
    w_.Key(k.data(), static_cast<rapidjson::SizeType>(k.size()));
}

void JsonOut::str(std::string_view text) {
    std::string s = pldr::validUtf8(text);
    w_.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

// JSON has no such numbers, and by default the Writer refuses them without writing a value, which
// would leave a key with nothing after it.
void JsonOut::real(double v) {
    if (std::isnan(v))
        str("NaN");
    else if (std::isinf(v))
        str(v > 0 ? "Infinity" : "-Infinity");
    else
        w_.Double(v);
}

void JsonOut::offset(int64_t v) {
    if (v == 0)
        w_.Null();
    else
        w_.Int64(v);
}

namespace {
// These words are part of the output format. The switch has no default, so compilers can warn when
// a new kind is not handled here.
const char* kindName(pldr::ValueKind k) {
    switch (k) {
        case pldr::ValueKind::NoRecord:
            return "none";
        case pldr::ValueKind::Null:
            return "null";
        case pldr::ValueKind::Boolean:
            return "boolean";
        case pldr::ValueKind::Byte:
            return "byte";
        case pldr::ValueKind::Char:
            return "char";
        case pldr::ValueKind::Short:
            return "short";
        case pldr::ValueKind::Int:
            return "int";
        case pldr::ValueKind::Long:
            return "long";
        case pldr::ValueKind::Float:
            return "float";
        case pldr::ValueKind::Double:
            return "double";
        case pldr::ValueKind::Object:
            return "object";
        case pldr::ValueKind::Array:
            return "array";
    }
    return "?";
}
}  // namespace

// Writes "kind" first and "text" last for any value; what stands between depends on the kind. The
// accessors are dereferenced unchecked, which holds only because each is called in the case of its
// own kind.
void writeValue(JsonOut& out, const pldr::Dump& d, const pldr::Value& v) {
    using pldr::ValueKind;
    out.beginObject();
    out.key("kind");
    out.str(kindName(v.kind));
    if (v.kind == ValueKind::Object || v.kind == ValueKind::Array) {
        out.key("offset");
        out.unum(v.offset);
    }
    switch (v.kind) {
        case ValueKind::Boolean:
            out.key("value");
            out.boolean(*v.asBoolean());
            break;
        case ValueKind::Byte:
            out.key("value");
            out.num(*v.asByte());
            break;
        case ValueKind::Char: {
            out.key("value");
            // One UTF-16 unit, low byte first: U+20AC becomes AC 20. The 1 below counts units, not
            // bytes.
            uint8_t units[2] = {static_cast<uint8_t>(*v.asChar() & 0xFF),
                                static_cast<uint8_t>(*v.asChar() >> 8)};
            out.str(pldr::utf16ToUtf8(units, 1));
            break;
        }
        case ValueKind::Short:
            out.key("value");
            out.num(*v.asShort());
            break;
        case ValueKind::Int:
            out.key("value");
            out.num(*v.asInt());
            break;
        case ValueKind::Long:
            out.key("value");
            out.num(*v.asLong());
            break;
        case ValueKind::Float:
            out.key("value");
            // Widening is exact but shows more digits: a float 0.1 is written as
            // 0.10000000149011612.
            out.real(static_cast<double>(*v.asFloat()));
            break;
        case ValueKind::Double:
            out.key("value");
            out.real(*v.asDouble());
            break;
        case ValueKind::Object: {
            pldr::Expected<pldr::Object> o = d.object(v.offset);
            // An unreadable object or class is not fatal: "class" becomes null and the output goes
            // on.
            pldr::Expected<const pldr::Class*> c =
                o ? o->klass() : pldr::Expected<const pldr::Class*>(o.error());
            out.key("class");
            if (c)
                out.str((*c)->javaName());
            else
                out.null();
            // Only strings get their content as "value"; if it cannot be read, the key is left
            // out.
            if (c && (*c)->signature == "Ljava/lang/String;") {
                pldr::Expected<std::string> s = d.stringValue(v.offset);
                if (s) {
                    out.key("value");
                    out.str(*s);
                }
            }
            break;
        }
        case ValueKind::Array: {
            pldr::Expected<pldr::Array> a = d.array(v.offset);
            // If the array record cannot be read, "class" and "length" are both missing.
            if (a) {
                pldr::Expected<std::string> sig = a->signature();
                out.key("class");
                if (sig)
                    out.str(pldr::javaTypeName(*sig));
                else
                    out.null();
                out.key("length");
                out.unum(a->length);
            }
            break;
        }
        case ValueKind::NoRecord:
        case ValueKind::Null:
            break;
    }
    out.key("text");
    out.str(pldr::formatValue(d, v));
    out.endObject();
}

}  // namespace pldrcli
