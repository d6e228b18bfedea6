// JSON output of the verbs, streamed to standard output with RapidJSON's
// Writer: nothing is built in memory first. Every text from the dump goes
// through pldr::validUtf8, so the output is valid UTF-8 whatever the file
// holds.
#pragma once

#include <rapidjson/filewritestream.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <string_view>

#include "pldr/Dump.h"

namespace pldrcli {

class JsonOut {
  public:
    JsonOut();
    ~JsonOut();  // ends the document with a line end and flushes
    JsonOut(const JsonOut&) = delete;
    JsonOut& operator=(const JsonOut&) = delete;

    void beginObject() { w_.StartObject(); }
    void endObject() { w_.EndObject(); }
    void beginArray() { w_.StartArray(); }
    void endArray() { w_.EndArray(); }
    void key(std::string_view k);
    void str(std::string_view text);  // made valid UTF-8
    void num(int64_t v) { w_.Int64(v); }
    void unum(uint64_t v) { w_.Uint64(v); }
    void real(double v);  // NaN and infinities as the strings "NaN", "Infinity", "-Infinity"
    void boolean(bool v) { w_.Bool(v); }
    void null() { w_.Null(); }
    // An offset: null for 0.
    void offset(int64_t v);

  private:
    char buf_[65536];
    rapidjson::FileWriteStream os_;
    rapidjson::Writer<rapidjson::FileWriteStream> w_;
};

// A value: {"kind": "int", "value": 42, "text": "42"}; see `pldr help threads`.
void writeValue(JsonOut& out, const pldr::Dump& dump, const pldr::Value& value);

}  // namespace pldrcli
