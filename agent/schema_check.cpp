/*
 * Checks a decoded value against a schema tree and stops at the first rule it breaks. checkSchema
 * applies type, enum, minLength and minimum in that order. It then hands objects to checkObject
 * and walks array elements through items. checkObject calls back into checkSchema for each member,
 * so recursion follows the value's nesting. The path grows on each step down, "mod" then
 * "mod.source" or "files[2]", and an empty path is reported as "argumentos".
 */
#include "schema_check.h"

#include <string>

namespace agent {
namespace {

std::string_view spanishType(std::string_view type) {
  if (type == "string") return "texto";
  if (type == "object") return "un objeto";
  if (type == "array") return "una lista";
  if (type == "integer") return "un número entero";
  if (type == "number") return "un número";
  if (type == "boolean") return "true o false";
  if (type == "null") return "null";
  return type;
}

// "integer" admits any value that asInteger() gives a number for, so one value can pass both a
// number and an integer schema; every other name must equal typeName() exactly.
bool hasType(const Json& value, std::string_view type) {
  if (type == "number") return value.isNumber();
  if (type == "integer") return value.asInteger().has_value();
  return value.typeName() == type;
}

std::string child(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : std::string(path) + "." + std::string(key);
}

tpack::Status fault(std::string_view path, std::string_view what) {
  return tpack::Fail((path.empty() ? std::string("argumentos") : std::string(path)) + ": " + std::string(what));
}

tpack::Status checkType(const Json& type, const Json& value, std::string_view path) {
  std::vector<std::string_view> allowed;
  if (type.isString()) allowed.push_back(type.asString());
  if (type.isArray()) {
    for (const auto& name : type.asArray()) {
      if (name.isString()) allowed.push_back(name.asString());
    }
  }
  for (const auto name : allowed) {
    if (hasType(value, name)) return {};
  }
  std::string wanted;
  // Joins the allowed names in the schema's order: ["string","null"] gives "debe ser texto o
  // null", followed by the arrived type in parentheses.
  for (const auto name : allowed) wanted += (wanted.empty() ? "" : " o ") + std::string(spanishType(name));
  return fault(path, "debe ser " + wanted + " (llegó " + std::string(spanishType(value.typeName())) + ")");
}

tpack::Status checkObject(const Json& schema, const Json& value, std::string_view path) {
  const Json* properties = schema.find("properties");
  // Required keys are checked before any member and in the schema's order, so a missing key wins
  // over a bad member. This message has no "argumentos" prefix: a missing pack_id at the top is
  // just "falta pack_id".
  if (const Json* required = schema.find("required"); required && required->isArray()) {
    for (const auto& name : required->asArray()) {
      if (name.isString() && value.find(name.asString()) == nullptr)
        return tpack::Fail("falta " + child(path, name.asString()));
    }
  }
  const Json* additional = schema.find("additionalProperties");
  for (const auto& [key, member] : value.asObject()) {
    const Json* memberSchema = properties ? properties->find(key) : nullptr;
    // additionalProperties matters only for keys that properties does not list: false rejects the
    // key, a schema checks it, and anything else lets it through unchecked.
    if (memberSchema == nullptr && additional != nullptr) {
      if (additional->isBool() && !additional->asBool()) return fault(child(path, key), "no se admite aquí");
      if (additional->isObject()) memberSchema = additional;
    }
    if (memberSchema == nullptr) continue;
    if (auto checked = checkSchema(*memberSchema, member, child(path, key)); !checked) return checked;
  }
  return {};
}

}  // namespace

tpack::Status checkSchema(const Json& schema, const Json& value, std::string_view path) {
  if (const Json* type = schema.find("type")) {
    if (auto checked = checkType(*type, value, path); !checked) return checked;
  }
  if (const Json* choices = schema.find("enum"); choices && choices->isArray()) {
    bool found = false;
    std::string listed;
    for (const auto& choice : choices->asArray()) {
      // Every choice is compared by Json equality, but only string choices are listed in the
      // message.
      found = found || choice == value;
      if (choice.isString()) listed += (listed.empty() ? "" : ", ") + choice.asString();
    }
    if (!found) return fault(path, "debe ser uno de " + listed);
  }
  if (value.isString()) {
    // Any positive minLength means only "not empty". A minLength that is not an integer gives an
    // empty optional, which does not compare above zero, so it is passed over.
    if (const Json* min = schema.find("minLength"); min && min->asInteger() > 0 && value.asString().empty()) {
      return fault(path, "no puede estar vacío");
    }
  }
  if (value.isNumber()) {
    const Json* min = schema.find("minimum");
    const auto number = value.asInteger();
    // Applies only when both the minimum and the value read as integers: minimum 0 against -1
    // gives "debe ser al menos 0".
    if (min && min->asInteger() && number && *number < *min->asInteger()) {
      return fault(path, "debe ser al menos " + min->numberText());
    }
  }
  if (value.isObject()) return checkObject(schema, value, path);
  if (value.isArray()) {
    if (const Json* items = schema.find("items")) {
      std::size_t index = 0;
      for (const auto& element : value.asArray()) {
        const auto elementPath = std::string(path) + "[" + std::to_string(index++) + "]";
        if (auto checked = checkSchema(*items, element, elementPath); !checked) return checked;
      }
    }
  }
  return {};
}

}  // namespace agent
