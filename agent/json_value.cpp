/*
 * Builds an owned Json tree from the values of tpack's JSON reader and writes it back through its
 * writer. Numbers keep their raw text. Strings keep their token only when it has an escape, so a
 * lone surrogate that decoding turns into U+FFFD can still be written as it came. Objects keep
 * every member in order, duplicates included. find and set act on the last member of a name, the
 * one a reader takes.
 */
#include "agent/json_value.h"

#include <charconv>

namespace agent {
namespace {

namespace tj = tpack::json;

// Fills `out` from the reader's current value, recursing into array elements and object members.
// The first error from any nested value stops the walk and is returned unchanged.
tpack::Status build(tj::Value& in, Json& out) {
  switch (in.kind()) {
    case tj::Kind::kNull:
      out = Json();
      return {};
    case tj::Kind::kBoolean: {
      auto flag = in.getBoolean();
      if (!flag) return tpack::Fail(flag.error());
      out = Json(*flag);
      return {};
    }
    case tj::Kind::kNumber: {
      auto text = in.rawText();
      if (!text) return tpack::Fail(text.error());
      out = Json(Json::Number{std::move(*text)});
      return {};
    }
    case tj::Kind::kString: {
      auto token = in.rawText();
      if (!token) return tpack::Fail(token.error());
      // A token without a backslash needs no decoding: its text is the token minus its quotes, so
      // "\"ab\"" gives ab, and no token is kept.
      if (token->find('\\') == std::string::npos) {
        out = Json(token->substr(1, token->size() - 2));
        return {};
      }
      auto text = in.getString();
      if (!text) return tpack::Fail(text.error());
      out = Json(Json::String{std::move(*text), std::move(*token)});
      return {};
    }
    case tj::Kind::kArray: {
      JsonArray elements;
      auto read = in.forEachElement([&](tj::Value& element) { return build(element, elements.emplace_back()); });
      if (!read) return read;
      out = Json(std::move(elements));
      return {};
    }
    case tj::Kind::kObject: {
      JsonObject members;
      auto read = in.forEachMember([&](std::string_view key, tj::Value& element) {
        // The member goes in before its value is built, so duplicate keys stay in the order they
        // came.
        members.emplace_back(std::string(key), Json());
        return build(element, members.back().second);
      });
      if (!read) return read;
      out = Json(std::move(members));
      return {};
    }
  }
  return {};
}

}  // namespace

tpack::Result<Json> Json::parse(std::string_view text) {
  Json root;
  auto read = tj::Parse(text, [&](tj::Value& value) { return build(value, root); });
  if (!read) return tpack::Fail(read.error());
  return root;
}

std::string Json::stringToken() const {
  const auto& string = std::get<String>(value_);
  // An empty token means the string had no escape, so quoting the text rebuilds it exactly.
  return string.token.empty() ? '"' + string.text + '"' : string.token;
}

std::string_view Json::loneSurrogate() const { return tj::FirstLoneSurrogate(std::get<String>(value_).token); }

bool operator==(const Json::String& a, const Json::String& b) {
  // Two lone surrogates that both read as U+FFFD are told apart by their tokens.
  if (a.text != b.text) return false;
  // The token's first lone surrogate, or an empty view when it has none.
  const auto aLone = tj::FirstLoneSurrogate(a.token);
  const auto bLone = tj::FirstLoneSurrogate(b.token);
  if (aLone.empty() != bLone.empty()) return false;
  // Strings without lone surrogates are equal when their texts are; strings with them are equal
  // only when their tokens are.
  return aLone.empty() || a.token == b.token;
}

std::optional<std::int64_t> Json::asInteger() const {
  if (!isNumber()) return std::nullopt;
  const auto& text = numberText();
  std::int64_t value = 0;
  // The whole text must parse: "12" gives 12, while "12.0", "1e3" and digits beyond int64 give
  // nullopt, so typeName calls them "number".
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

const Json* Json::find(std::string_view key) const {
  if (!isObject()) return nullptr;
  const auto& members = asObject();
  // Searching from the end returns the last of duplicate members.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

void Json::set(std::string_view key, Json value) {
  auto& members = asObject();
  // Only the last member of the name is replaced; earlier duplicates stay as they are.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) {
      it->second = std::move(value);
      return;
    }
  }
  members.emplace_back(std::string(key), std::move(value));
}

std::string_view Json::typeName() const {
  if (isNull()) return "null";
  if (isBool()) return "boolean";
  if (isNumber()) return asInteger() ? "integer" : "number";
  if (isString()) return "string";
  if (isArray()) return "array";
  if (isObject()) return "object";
  return "raw";
}

tpack::Status Json::write(tj::Writer& out) const {
  if (isNull()) {
    out.null();
  } else if (isBool()) {
    out.boolean(asBool());
  } else if (isNumber()) {
    // The writer has no token for a number of any spelling; a raw value is one.
    return out.raw(numberText());
  } else if (isString()) {
    // A lone surrogate is written as it came: its text has lost it.
    if (!loneSurrogate().empty()) return out.raw(std::get<String>(value_).token);
    out.string(asString());
  } else if (isArray()) {
    out.beginArray();
    for (const auto& element : asArray()) {
      if (auto written = element.write(out); !written) return written;
    }
    out.endArray();
  } else if (isObject()) {
    out.beginObject();
    for (const auto& [key, element] : asObject()) {
      out.key(key);
      if (auto written = element.write(out); !written) return written;
    }
    out.endObject();
  } else {
    return out.raw(rawText());
  }
  return {};
}

tpack::Result<std::string> Json::dump() const {
  tj::Writer out(tj::Style::kCompact);
  // Any failing raw write aborts the dump with its error.
  if (auto written = write(out); !written) return tpack::Fail(written.error());
  return out.take();
}

bool operator==(const Json& a, const Json& b) { return a.value_ == b.value_; }

}  // namespace agent
