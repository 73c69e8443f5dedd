// The reader runs simdjson twice over each input: the DOM parser first, because
// it validates every byte strictly (the On-Demand front end does not validate what
// it skips, and a raw member is skipped), then an On-Demand pass that walks the
// members in order, duplicates included, and hands out raw values' exact text.
#include <charconv>
#include <simdjson.h>

#include "tpack/json.h"

namespace tpack::json {
namespace {

namespace od = simdjson::ondemand;

std::string_view shortMessage(simdjson::error_code code) {
  switch (code) {
    case simdjson::EMPTY: return "empty input";
    case simdjson::TAPE_ERROR: return "unexpected character or misplaced separator";
    case simdjson::INCOMPLETE_ARRAY_OR_OBJECT: return "unclosed array or object";
    case simdjson::DEPTH_ERROR: return "nesting too deep";
    case simdjson::STRING_ERROR: return "invalid string escape";
    case simdjson::UNCLOSED_STRING: return "unclosed string";
    case simdjson::UNESCAPED_CHARS: return "control character in string";
    case simdjson::UTF8_ERROR: return "invalid UTF-8";
    case simdjson::NUMBER_ERROR: return "invalid number";
    case simdjson::T_ATOM_ERROR:
    case simdjson::F_ATOM_ERROR:
    case simdjson::N_ATOM_ERROR: return "invalid literal";
    case simdjson::TRAILING_CONTENT: return "content after the value";
    case simdjson::CAPACITY: return "document too large";
    default: return simdjson::error_message(code);
  }
}

std::string_view trimRight(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

Error fromSimdjson(simdjson::error_code code) { return Error("json: " + std::string(shortMessage(code))); }

// ---- Finding where a syntax error is ----------------------------------------

template <class V>
simdjson::error_code visitAll(V& value, int depth);

simdjson::error_code visitAllValue(od::value value, int depth) { return visitAll(value, depth); }

template <class V>
simdjson::error_code visitAll(V& value, int depth) {
  if (depth > 1024) return simdjson::DEPTH_ERROR;
  od::json_type type;
  if (auto err = value.type().get(type)) return err;
  switch (type) {
    case od::json_type::array: {
      od::array array;
      if (auto err = value.get_array().get(array)) return err;
      for (auto element : array) {
        od::value item;
        if (auto err = element.get(item)) return err;
        if (auto err = visitAllValue(item, depth + 1)) return err;
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::object: {
      od::object object;
      if (auto err = value.get_object().get(object)) return err;
      for (auto member : object) {
        std::string_view key;
        if (auto err = member.unescaped_key().get(key)) return err;
        od::value item;
        if (auto err = member.value().get(item)) return err;
        if (auto err = visitAllValue(item, depth + 1)) return err;
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::number: return value.get_number().error();
    case od::json_type::string: return value.get_string().error();
    case od::json_type::boolean: return value.get_bool().error();
    case od::json_type::null: {
      bool isNull = false;
      if (auto err = value.is_null().get(isNull)) return err;
      return isNull ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
    }
  }
  return simdjson::TAPE_ERROR;
}

// The first byte that begins no well-formed UTF-8 sequence.
std::optional<std::size_t> firstInvalidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3
                               : lead >= 0xf0 && lead <= 0xf4                           ? 4
                                                                                        : 0;
    if (length == 0 || i + length > text.size()) return i;
    unsigned cp = lead & (length == 2 ? 0x1fu : length == 3 ? 0x0fu : 0x07u);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return i;
      cp = (cp << 6) | (next & 0x3fu);
    }
    const unsigned min = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return i;
    i += length;
  }
  return std::nullopt;
}

// The first control character inside a string.
std::optional<std::size_t> firstControlInString(std::string_view text) {
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (inString && c < 0x20) return i;
    if (c == '"') {
      inString = !inString;
    } else if (inString && c == '\\') {
      ++i;
    }
  }
  return std::nullopt;
}

// The byte offset of the error, where it can be told. Encoding errors are found
// by a scan; the others by walking the document front to back with On-Demand,
// which stops where it meets the error.
std::optional<std::size_t> locateError(simdjson::error_code code, const simdjson::padded_string& input) {
  const std::string_view text(input.data(), input.size());
  if (code == simdjson::UTF8_ERROR) return firstInvalidUtf8(text);
  if (code == simdjson::UNESCAPED_CHARS) return firstControlInString(text);

  od::parser parser;
  od::document doc;
  if (parser.iterate(input).get(doc)) return std::nullopt;
  // A walk that ends without error leaves the iterator on whatever trails the
  // value, if anything does: that is then the error's place.
  (void)visitAll(doc, 0);
  const char* at = nullptr;
  if (doc.current_location().get(at) || at == nullptr) return std::nullopt;
  const auto offset = static_cast<std::size_t>(at - input.data());
  // On-Demand checks up front that a root container closes at the very end, and
  // blames the opening bracket when it does not: no place worth naming.
  const auto first = text.find_first_not_of(" \t\n\r");
  if (offset == first && (text[first] == '{' || text[first] == '[')) return std::nullopt;
  return offset;
}

Error syntaxError(simdjson::error_code code, const simdjson::padded_string& input) {
  std::string text = "syntax error";
  if (auto offset = locateError(code, input); offset && *offset <= input.size()) {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < *offset; ++i) {
      if (input.data()[i] == '\n') {
        ++line, column = 1;
      } else {
        ++column;
      }
    }
    text += " at line " + std::to_string(line) + ", column " + std::to_string(column);
  }
  return Error(text + ": " + std::string(shortMessage(code)));
}

// Fails with "json: syntax error ...", the unprefixed error kept as its cause.
Status validate(const simdjson::padded_string& input) {
  simdjson::dom::parser parser;
  if (auto err = parser.parse(input).error()) return Fail(Error::Wrap("json", syntaxError(err, input)));
  return {};
}

// ---- The value cursor ---------------------------------------------------------

template <class V>  // od::document (the root) or od::value
class OnDemandValue final : public Value {
 public:
  explicit OnDemandValue(V& value) : value_(value) {}

  Kind kind() override {
    od::json_type type;
    if (value_.type().get(type)) return Kind::kNull;  // cannot happen on validated input
    switch (type) {
      case od::json_type::array: return Kind::kArray;
      case od::json_type::object: return Kind::kObject;
      case od::json_type::number: return Kind::kNumber;
      case od::json_type::string: return Kind::kString;
      case od::json_type::boolean: return Kind::kBoolean;
      case od::json_type::null: return Kind::kNull;
    }
    return Kind::kNull;
  }

  Result<std::string> getString() override {
    std::string_view text;
    if (auto err = value_.get_string().get(text)) return Fail(fromSimdjson(err));
    return std::string(text);
  }

  Result<bool> getBoolean() override {
    bool flag = false;
    if (auto err = value_.get_bool().get(flag)) return Fail(fromSimdjson(err));
    return flag;
  }

  Result<std::int64_t> getInteger() override {
    const auto token = std::string(trimRight(scalarToken()));
    const auto digits = std::string_view(token).substr(token.starts_with('-') ? 1 : 0);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return Fail("expected integer, found number " + token);
    }
    std::int64_t number = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), number);
    if (ec != std::errc() || end != token.data() + token.size()) return Fail("integer " + token + " out of range");
    return number;
  }

  Result<std::string> rawText() override {
    std::string_view text;
    simdjson::error_code err = simdjson::SUCCESS;
    switch (kind()) {
      case Kind::kArray: {
        od::array array;
        err = value_.get_array().get(array);
        if (!err) err = array.raw_json().get(text);
        break;
      }
      case Kind::kObject: {
        od::object object;
        err = value_.get_object().get(object);
        if (!err) err = object.raw_json().get(text);
        break;
      }
      default: text = scalarToken();
    }
    if (err) return Fail(fromSimdjson(err));
    return std::string(trimRight(text));
  }

  Status forEachElement(const std::function<Status(Value&)>& visit) override {
    od::array array;
    if (auto err = value_.get_array().get(array)) return Fail(fromSimdjson(err));
    for (auto element : array) {
      od::value item;
      if (auto err = element.get(item)) return Fail(fromSimdjson(err));
      OnDemandValue<od::value> cursor(item);
      if (auto visited = visit(cursor); !visited) return visited;
    }
    return {};
  }

  Status forEachMember(const std::function<Status(std::string_view, Value&)>& visit) override {
    od::object object;
    if (auto err = value_.get_object().get(object)) return Fail(fromSimdjson(err));
    for (auto member : object) {
      // The key's view stays valid for the whole document: On-Demand unescapes
      // every string into a fresh place of the parser's buffer.
      std::string_view key;
      if (auto err = member.unescaped_key().get(key)) return Fail(fromSimdjson(err));
      od::value item;
      if (auto err = member.value().get(item)) return Fail(fromSimdjson(err));
      OnDemandValue<od::value> cursor(item);
      if (auto visited = visit(key, cursor); !visited) return visited;
    }
    return {};
  }

 private:
  std::string_view scalarToken() {
    if constexpr (std::is_same_v<V, od::document>) {
      std::string_view token;
      if (value_.raw_json_token().get(token)) return {};
      return token;
    } else {
      return value_.raw_json_token();
    }
  }

  V& value_;
};

}  // namespace

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBoolean: return "boolean";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

Status CheckSyntax(std::string_view text) { return validate(simdjson::padded_string(text)); }

Status Parse(std::string_view text, const std::function<Status(Value&)>& visit) {
  const simdjson::padded_string input(text);
  if (auto valid = validate(input); !valid) return valid;

  od::parser parser;
  od::document doc;
  if (auto err = parser.iterate(input).get(doc)) return Fail(fromSimdjson(err));
  OnDemandValue<od::document> root(doc);
  return visit(root);
}

namespace detail {

Error typeError(std::string_view path, std::string_view expected, Value& found) {
  std::string text = "json: ";
  text.append(path.empty() ? "document" : path).append(": expected ").append(expected);
  text.append(", found ").append(KindName(found.kind()));
  return Error(std::move(text));
}

std::string memberPath(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  std::string path(parent);
  path.append(".").append(key);
  return path;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace detail
}  // namespace tpack::json
