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

  Json() = default;  // null
  Json(std::nullptr_t) {}
  Json(bool value) : value_(value) {}
  Json(std::int64_t value) : value_(Number{std::to_string(value)}) {}
  Json(std::string value) : value_(std::move(value)) {}
  Json(const char* value) : value_(std::string(value)) {}
  Json(std::string_view value) : value_(std::string(value)) {}
  Json(JsonArray value) : value_(std::move(value)) {}
  Json(JsonObject value) : value_(std::move(value)) {}
  Json(Number value) : value_(std::move(value)) {}
  // Raw JSON text, trusted to be one valid value (it is checked when written).
  static Json raw(std::string text) { return Json(Raw{std::move(text)}); }

  // One JSON document; fails with the reader's one-line error.
  static tpack::Result<Json> parse(std::string_view text);

  bool isNull() const { return std::holds_alternative<std::nullptr_t>(value_); }
  bool isBool() const { return std::holds_alternative<bool>(value_); }
  bool isNumber() const { return std::holds_alternative<Number>(value_); }
  bool isString() const { return std::holds_alternative<std::string>(value_); }
  bool isArray() const { return std::holds_alternative<JsonArray>(value_); }
  bool isObject() const { return std::holds_alternative<JsonObject>(value_); }
  bool isRaw() const { return std::holds_alternative<Raw>(value_); }

  bool asBool() const { return std::get<bool>(value_); }
  const std::string& asString() const { return std::get<std::string>(value_); }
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
  std::variant<std::nullptr_t, bool, Number, std::string, JsonArray, JsonObject, Raw> value_;
};

}  // namespace agent
