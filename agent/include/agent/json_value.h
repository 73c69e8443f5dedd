// A JSON document held whole, for the agent's protocol messages and tool
// arguments: small objects that are read member by member and built back up.
//
// Reading goes through the tpack reader (strict RFC 8259, nesting bounded by
// tpack::json::kMaxDepth), so the agent accepts exactly the JSON the studio
// does. Numbers keep the text they were written with. A Raw value is the exact
// text of a value read elsewhere (a mod entry, a manifest): it is written back
// through the tpack writer, which keeps its tokens and re-lays it out.
//
// Objects keep their members in order, duplicates included; lookups take the
// last of a name, as the tpack reader does.
//
// A string read with escapes also keeps its token as written. The reader gives
// a lone surrogate escape ("\ud800", valid JSON but no Unicode) as U+FFFD, so
// "\ud800" and "\udc00" read as the same text: such a string is written back
// as its token, and loneSurrogate() lets a caller refuse it where the text must
// stand for itself (an id).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tpack/error.h"
#include "tpack/json.h"

namespace agent {

class Json;
using JsonArray = std::vector<Json>;
using JsonObject = std::vector<std::pair<std::string, Json>>;

class Json {
 public:
  struct Number {
    std::string text;
    friend bool operator==(const Number&, const Number&) = default;
  };
  struct Raw {
    std::string text;
    friend bool operator==(const Raw&, const Raw&) = default;
  };
  struct String {
    std::string text;
    std::string token;  // as read, when it had escapes; empty otherwise
    friend bool operator==(const String&, const String&);
  };

  Json() = default;  // null
  Json(std::nullptr_t) {}
  Json(bool value) : value_(value) {}
  Json(std::int64_t value) : value_(Number{std::to_string(value)}) {}
  Json(std::string value) : value_(String{std::move(value), {}}) {}
  Json(const char* value) : Json(std::string(value)) {}
  Json(std::string_view value) : Json(std::string(value)) {}
  Json(JsonArray value) : value_(std::move(value)) {}
  Json(JsonObject value) : value_(std::move(value)) {}
  Json(Number value) : value_(std::move(value)) {}
  Json(String value) : value_(std::move(value)) {}
  // Raw JSON text, trusted to be one valid value (it is checked when written).
  static Json raw(std::string text) { return Json(Raw{std::move(text)}); }

  // One JSON document; fails with the reader's one-line error.
  static tpack::Result<Json> parse(std::string_view text);

  bool isNull() const { return std::holds_alternative<std::nullptr_t>(value_); }
  bool isBool() const { return std::holds_alternative<bool>(value_); }
  bool isNumber() const { return std::holds_alternative<Number>(value_); }
  bool isString() const { return std::holds_alternative<String>(value_); }
  bool isArray() const { return std::holds_alternative<JsonArray>(value_); }
  bool isObject() const { return std::holds_alternative<JsonObject>(value_); }
  bool isRaw() const { return std::holds_alternative<Raw>(value_); }

  bool asBool() const { return std::get<bool>(value_); }
  // A lone surrogate escape reads as U+FFFD here.
  const std::string& asString() const { return std::get<String>(value_).text; }
  // A string's JSON token exactly as read ("\u0061" stays so). Meant for
  // strings that parse() read: one made here is given between quotes as is.
  std::string stringToken() const;
  // The first lone surrogate escape of a string read from text, as written
  // ("\ud800"); empty when it has none.
  std::string_view loneSurrogate() const;
  const std::string& numberText() const { return std::get<Number>(value_).text; }
  const JsonArray& asArray() const { return std::get<JsonArray>(value_); }
  JsonArray& asArray() { return std::get<JsonArray>(value_); }
  const JsonObject& asObject() const { return std::get<JsonObject>(value_); }
  JsonObject& asObject() { return std::get<JsonObject>(value_); }
  const std::string& rawText() const { return std::get<Raw>(value_).text; }

  // A number written as an integer that fits in 64 bits.
  std::optional<std::int64_t> asInteger() const;

  // The member of an object, or nullptr (also when this is not an object).
  const Json* find(std::string_view key) const;
  // Sets a member of an object: the last of that name is replaced, or it is appended.
  void set(std::string_view key, Json value);

  // "string", "object", ...: the kind's name as JSON Schema spells it.
  std::string_view typeName() const;

  // Compact JSON (the studio's escaping: "<" ">" "&" as \u003c...). Fails only
  // when a Raw value is not valid JSON.
  tpack::Result<std::string> dump() const;
  tpack::Status write(tpack::json::Writer& out) const;

  friend bool operator==(const Json&, const Json&);

 private:
  explicit Json(Raw raw) : value_(std::move(raw)) {}
  std::variant<std::nullptr_t, bool, Number, String, JsonArray, JsonObject, Raw> value_;
};

}  // namespace agent
