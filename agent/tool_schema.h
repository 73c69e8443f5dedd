// JSON Schemas made from the record descriptions the JSON layer reads and
// writes with (tpack::json::Schema<T>), so that what a tool publishes, what
// checkSchema() enforces and what the handler gets decoded are one list.
//
// A tool's argument and result records describe their members with toolField():
// the JSON layer's key, field and omission, plus what a schema says beyond the
// C++ type (required, not empty, at least zero, a description) or, for a raw
// member, the whole schema of what it holds. Records described with the JSON
// layer's plain field() (the manifest, the feed) give types only.
//
// Types: text is "string", bool "boolean", integers "integer", a raw value any
// JSON, std::optional<T> T (or null, in a result), a vector an array of its
// element, a text map an object of its mapped type, a record an object of its
// members that admits no others.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "agent/json_value.h"
#include "tpack/json.h"

namespace agent {

// What a tool's member is, beyond its type.
enum FieldRule : unsigned {
  kOptional = 0,
  kRequired = 1u << 0,  // an argument the call must give
  kNotEmpty = 1u << 1,  // text of at least one character
  kAtLeastZero = 1u << 2,  // a count
};

template <class Record, class T>
struct ToolField {
  // What the JSON layer reads and writes by (tpack::json::Member's shape).
  std::string_view key;
  T Record::*field;
  tpack::json::Omit omit = tpack::json::Omit::kNever;
  // What the schema says of it.
  unsigned rules = kOptional;
  std::string_view description;
  Json (*schema)() = nullptr;  // the whole schema, in place of the type's
};

template <class Record, class T>
constexpr ToolField<Record, T> toolField(std::string_view key, T Record::*field, unsigned rules = kOptional,
                                         std::string_view description = {}, Json (*schema)() = nullptr) {
  return {key, field, tpack::json::Omit::kNever, rules, description, schema};
}

// Whom a schema describes: the arguments a call sends, which must hold what
// they require and nothing else, or the result a tool sends back, which holds
// every member it always writes and may hold null where it writes one.
enum class SchemaFor { kArguments, kResult };

namespace schema_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsTextMap : std::false_type {};
template <class T>
struct IsTextMap<std::map<std::string, T>> : std::true_type {};

template <class Pointer>
struct FieldOf;
template <class Record, class T>
struct FieldOf<T Record::*> {
  using type = T;
};

inline Json typed(std::string_view type) { return Json(JsonObject{{"type", Json(type)}}); }

// `schema` with null allowed beside its type.
inline Json orNull(Json schema) {
  if (!schema.isObject()) return schema;
  for (auto& [key, value] : schema.asObject()) {
    if (key == "type" && value.isString()) value = Json(JsonArray{value, Json("null")});
  }
  return schema;
}

template <class T>
Json typeSchema(SchemaFor use);

// Adds a member's schema to `properties`, and its key to `required` when the
// use asks for it.
template <class M>
void describeMember(const M& member, SchemaFor use, JsonObject& properties, JsonArray& required) {
  using Field = typename FieldOf<std::remove_cvref_t<decltype(member.field)>>::type;
  Json schema;
  bool mustHave = use == SchemaFor::kResult && member.omit == tpack::json::Omit::kNever;
  if constexpr (requires { member.rules; }) {
    schema = member.schema != nullptr ? member.schema() : typeSchema<Field>(use);
    if (member.rules & kNotEmpty) schema.set("minLength", Json(std::int64_t{1}));
    if (member.rules & kAtLeastZero) schema.set("minimum", Json(std::int64_t{0}));
    if (!member.description.empty()) schema.set("description", Json(member.description));
    if (use == SchemaFor::kArguments) mustHave = (member.rules & kRequired) != 0;
  } else {
    schema = typeSchema<Field>(use);
  }
  properties.emplace_back(std::string(member.key), std::move(schema));
  if (mustHave) required.emplace_back(member.key);
}

template <class T>
Json recordSchema(SchemaFor use) {
  JsonObject properties;
  JsonArray required;
  std::apply([&](const auto&... member) { (describeMember(member, use, properties, required), ...); },
             tpack::json::Schema<T>::members);
  JsonObject schema{{"type", Json("object")}, {"properties", Json(std::move(properties))}};
  if (!required.empty()) schema.emplace_back("required", Json(std::move(required)));
  schema.emplace_back("additionalProperties", Json(false));
  return Json(std::move(schema));
}

template <class T>
Json typeSchema(SchemaFor use) {
  if constexpr (std::is_same_v<T, std::string>) {
    return typed("string");
  } else if constexpr (std::is_same_v<T, bool>) {
    return typed("boolean");
  } else if constexpr (std::is_integral_v<T>) {
    return typed("integer");
  } else if constexpr (std::is_same_v<T, tpack::json::RawJSON>) {
    return Json(JsonObject{});
  } else if constexpr (IsOptional<T>::value) {
    auto inner = typeSchema<typename T::value_type>(use);
    return use == SchemaFor::kResult ? orNull(std::move(inner)) : inner;
  } else if constexpr (IsVector<T>::value) {
    return Json(JsonObject{{"type", Json("array")}, {"items", typeSchema<typename T::value_type>(use)}});
  } else if constexpr (std::is_same_v<T, tpack::json::RawMembers>) {
    return typed("object");
  } else if constexpr (IsTextMap<T>::value) {
    return Json(
        JsonObject{{"type", Json("object")}, {"additionalProperties", typeSchema<typename T::mapped_type>(use)}});
  } else {
    static_assert(tpack::json::Described<T>, "no JSON Schema for this type");
    return recordSchema<T>(use);
  }
}

}  // namespace schema_detail

// The JSON Schema of `T` for the given use.
template <class T>
Json schemaOf(SchemaFor use) {
  return schema_detail::typeSchema<T>(use);
}

// ---- Changes to a record ------------------------------------------------------

// Which members of a record a change may not touch, and what the schema says
// of some that it may, each named by its path ("updater.url").
struct ChangeRules {
  std::span<const std::string_view> fixed;
  std::span<const std::pair<std::string_view, std::string_view>> descriptions;
};

namespace schema_detail {

inline std::string pathOf(std::string_view parent, std::string_view key) {
  return parent.empty() ? std::string(key) : std::string(parent) + "." + std::string(key);
}

template <class T>
Json changesSchema(const ChangeRules& rules, std::string_view parent) {
  JsonObject properties;
  std::apply(
      [&](const auto&... member) {
        (
            [&] {
              using Field = typename FieldOf<std::remove_cvref_t<decltype(member.field)>>::type;
              const auto path = pathOf(parent, member.key);
              for (const auto fixed : rules.fixed) {
                if (fixed == path) return;
              }
              Json schema;
              if constexpr (tpack::json::Described<Field>) {
                schema = changesSchema<Field>(rules, path);
              } else {
                schema = typeSchema<Field>(SchemaFor::kArguments);
              }
              for (const auto& [named, description] : rules.descriptions) {
                if (named == path) schema.set("description", Json(description));
              }
              properties.emplace_back(std::string(member.key), std::move(schema));
            }(),
            ...);
      },
      tpack::json::Schema<T>::members);
  return Json(JsonObject{
      {"type", Json("object")}, {"properties", Json(std::move(properties))}, {"additionalProperties", Json(false)}});
}

template <class T>
tpack::Status applyChanges(T& record, tpack::json::Value& changes) {
  return changes.forEachMember([&](std::string_view key, tpack::json::Value& value) -> tpack::Status {
    tpack::Status applied;
    std::apply(
        [&](const auto&... member) {
          (void)((member.key == key && (
                                           applied = [&]() -> tpack::Status {
                                             auto& field = record.*(member.field);
                                             using Field = std::remove_cvref_t<decltype(field)>;
                                             if constexpr (tpack::json::Described<Field>) {
                                               if (value.kind() == tpack::json::Kind::kObject)
                                                 return applyChanges(field, value);
                                             }
                                             return tpack::json::Decode(value, field);
                                           }(),
                                           true)) ||
                 ...);
        },
        tpack::json::Schema<T>::members);
    return applied;
  });
}

}  // namespace schema_detail

// The schema of a change to a `T`: an object of T's members, none of them
// required, less the fixed ones; a member that is a record takes a change of
// its own, so that only the members given change.
template <class T>
Json changesSchema(const ChangeRules& rules) {
  return schema_detail::changesSchema<T>(rules, "");
}

// Sets the members of `record` that `changes` (a JSON object that
// changesSchema() admits) names, each read by the JSON layer's rules; a
// member that is a record changes member by member. Keys T does not know are
// passed over.
template <class T>
tpack::Status applyChanges(T& record, std::string_view changes) {
  return tpack::json::Parse(changes,
                            [&](tpack::json::Value& root) { return schema_detail::applyChanges(record, root); });
}

}  // namespace agent
