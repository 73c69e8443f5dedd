// The reader checks each input with a grammar checker of its own first, because
// simdjson's strict DOM parser refuses valid JSON it cannot represent (integers
// past 64 bits, numbers past a double's range, lone surrogate escapes), which
// raw members must carry untouched; and the On-Demand front end does not
// validate what it skips, and a raw member is skipped. An On-Demand pass then
// walks the members in order, duplicates included, and hands out raw values'
// exact text. Strings are unescaped here too, for the same lone surrogates.
#include <charconv>
#include <simdjson.h>

#include "tpack/json.h"
#include "tpack/text.h"

namespace tpack::json {
namespace {

namespace od = simdjson::ondemand;

std::string_view shortMessage(simdjson::error_code code) {
  switch (code) {
    case simdjson::EMPTY:
      return "empty input";
    case simdjson::TAPE_ERROR:
      return "unexpected character or misplaced separator";
    case simdjson::INCOMPLETE_ARRAY_OR_OBJECT:
      return "unclosed array or object";
    case simdjson::DEPTH_ERROR:
      return "nesting too deep";
    case simdjson::STRING_ERROR:
      return "invalid string escape";
    case simdjson::UNCLOSED_STRING:
      return "unclosed string";
    case simdjson::UNESCAPED_CHARS:
      return "control character in string";
    case simdjson::UTF8_ERROR:
      return "invalid UTF-8";
    case simdjson::NUMBER_ERROR:
      return "invalid number";
    case simdjson::T_ATOM_ERROR:
    case simdjson::F_ATOM_ERROR:
    case simdjson::N_ATOM_ERROR:
      return "invalid literal";
    case simdjson::TRAILING_CONTENT:
      return "content after the value";
    case simdjson::CAPACITY:
      return "document too large";
    default:
      return simdjson::error_message(code);
  }
}

std::string_view trimRight(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

Error fromSimdjson(simdjson::error_code code) { return Error("json: " + std::string(shortMessage(code))); }

// ---- Checking the syntax ----------------------------------------------------

// A syntax error: what went wrong and, where it can be told, the byte offset.
struct SyntaxFault {
  std::string_view what;
  std::optional<std::size_t> offset;
};

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return HexDigitValue(c) >= 0; }

// The first byte that begins no well-formed UTF-8 sequence.
std::optional<std::size_t> firstInvalidUtf8(std::string_view text) {
  const auto offset = FirstInvalidUtf8(text);
  if (offset == std::string_view::npos) return std::nullopt;
  return offset;
}

// RFC 8259 exactly, over the whole input: every number the grammar allows
// whatever its size, every escape the grammar allows (a lone surrogate escape
// included), nesting up to kMaxDepth. Iterative, so no input can exhaust the
// stack, and it knows the offset of every fault it finds.
class SyntaxChecker {
 public:
  explicit SyntaxChecker(std::string_view text) : text_(text) {}

  std::optional<SyntaxFault> check() {
    // UTF-8 first, in one vectorised pass: outside strings any byte above 0x7f
    // is a fault anyway, so this covers the strings.
    if (!simdjson::validate_utf8(text_.data(), text_.size()))
      return SyntaxFault{"invalid UTF-8", firstInvalidUtf8(text_)};
    skipSpace();
    if (at_ == text_.size()) return SyntaxFault{"empty input", std::nullopt};

    std::vector<char> open;  // '{' or '[' for each container we are inside
    for (;;) {
      // A value starts here.
      skipSpace();
      if (at_ == text_.size()) return unclosed();
      const char c = text_[at_];
      if (c == '{' || c == '[') {
        if (open.size() == kMaxDepth) return fault("nesting too deep");
        open.push_back(c);
        ++at_;
        skipSpace();
        if (at_ < text_.size() && text_[at_] == (c == '{' ? '}' : ']')) {
          open.pop_back();
          ++at_;
        } else if (c == '{') {
          if (auto bad = memberKey()) return bad;
          continue;
        } else {
          continue;
        }
      } else if (auto bad = scalar()) {
        return bad;
      }

      // A value ended: what follows is a separator, a closing bracket or the end.
      for (;;) {
        skipSpace();
        if (open.empty()) {
          if (at_ != text_.size()) return fault("content after the value");
          return std::nullopt;
        }
        if (at_ == text_.size()) return unclosed();
        const char next = text_[at_];
        if (next == (open.back() == '{' ? '}' : ']')) {
          open.pop_back();
          ++at_;
          continue;
        }
        if (next != ',') return fault("unexpected character or misplaced separator");
        ++at_;
        if (open.back() == '{') {
          skipSpace();
          if (auto bad = memberKey()) return bad;
        }
        break;
      }
    }
  }

 private:
  std::optional<SyntaxFault> fault(std::string_view what) const { return SyntaxFault{what, at_}; }
  std::optional<SyntaxFault> unclosed() const { return SyntaxFault{"unclosed array or object", at_}; }

  void skipSpace() {
    while (at_ < text_.size() && isJsonSpace(text_[at_])) ++at_;
  }

  // `"key" :`, leaving the cursor on the member's value.
  std::optional<SyntaxFault> memberKey() {
    if (at_ == text_.size()) return unclosed();
    if (text_[at_] != '"') return fault("unexpected character or misplaced separator");
    if (auto bad = string()) return bad;
    skipSpace();
    if (at_ == text_.size()) return unclosed();
    if (text_[at_] != ':') return fault("unexpected character or misplaced separator");
    ++at_;
    return std::nullopt;
  }

  std::optional<SyntaxFault> scalar() {
    const char c = text_[at_];
    if (c == '"') return string();
    if (c == '-' || isDigit(c)) return number();
    for (const std::string_view literal : {"true", "false", "null"}) {
      if (c != literal.front()) continue;
      if (text_.substr(at_, literal.size()) != literal) return fault("invalid literal");
      at_ += literal.size();
      if (at_ < text_.size() && !isJsonSpace(text_[at_]) &&
          std::string_view(",]}").find(text_[at_]) == std::string_view::npos) {
        return fault("invalid literal");
      }
      return std::nullopt;
    }
    return fault("unexpected character or misplaced separator");
  }

  std::optional<SyntaxFault> string() {
    const auto start = at_++;
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return std::nullopt;
      }
      if (c < 0x20) return fault("control character in string");
      if (c != '\\') {
        ++at_;
        continue;
      }
      if (at_ + 1 == text_.size()) break;
      const char escape = text_[at_ + 1];
      if (escape == 'u') {
        for (std::size_t k = 2; k < 6; ++k) {
          if (at_ + k >= text_.size() || !isHexDigit(text_[at_ + k])) return fault("invalid string escape");
        }
        at_ += 6;
      } else if (std::string_view("\"\\/bfnrt").find(escape) != std::string_view::npos) {
        at_ += 2;
      } else {
        return fault("invalid string escape");
      }
    }
    return SyntaxFault{"unclosed string", start};
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, any number of digits.
  std::optional<SyntaxFault> number() {
    const auto start = at_;
    const auto digits = [&] {
      const auto from = at_;
      while (at_ < text_.size() && isDigit(text_[at_])) ++at_;
      return at_ - from;
    };
    const auto invalid = [&] { return SyntaxFault{"invalid number", start}; };
    if (text_[at_] == '-') ++at_;
    if (at_ < text_.size() && text_[at_] == '0') {
      ++at_;
    } else if (digits() == 0) {
      return invalid();
    }
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (digits() == 0) return invalid();
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (digits() == 0) return invalid();
    }
    if (at_ < text_.size() && !isJsonSpace(text_[at_]) &&
        std::string_view(",]}").find(text_[at_]) == std::string_view::npos) {
      return invalid();
    }
    return std::nullopt;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

Error syntaxError(const SyntaxFault& fault, std::string_view input) {
  std::string text = "syntax error";
  if (fault.offset && *fault.offset <= input.size()) {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < *fault.offset; ++i) {
      if (input[i] == '\n') {
        ++line, column = 1;
      } else {
        ++column;
      }
    }
    text += " at line " + std::to_string(line) + ", column " + std::to_string(column);
  }
  return Error(text + ": " + std::string(fault.what));
}

// Fails with "json: syntax error ...", the unprefixed error kept as its cause.
Status validate(std::string_view input) {
  if (auto fault = SyntaxChecker(input).check()) return Fail(Error::Wrap("json", syntaxError(*fault, input)));
  return {};
}

std::uint32_t hexValue(std::string_view four) {
  std::uint32_t value = 0;
  for (const char c : four) {
    value = value * 16 + static_cast<std::uint32_t>(HexDigitValue(c));
  }
  return value;
}

bool isHighSurrogate(std::uint32_t unit) { return unit >= 0xd800 && unit <= 0xdbff; }
bool isLowSurrogate(std::uint32_t unit) { return unit >= 0xdc00 && unit <= 0xdfff; }

// The text of a validated string token that starts at `quoted` (its opening
// quote). A surrogate escape that is not half of a pair reads as U+FFFD: the
// grammar allows it, but no UTF-8 text can hold it.
std::string unescape(const char* quoted) {
  std::string out;
  const char* p = quoted + 1;
  for (;;) {
    const char* run = p;
    while (*p != '"' && *p != '\\') ++p;
    out.append(run, static_cast<std::size_t>(p - run));
    if (*p == '"') return out;
    const char escape = p[1];
    p += 2;
    switch (escape) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        std::uint32_t cp = hexValue({p, 4});
        p += 4;
        if (isHighSurrogate(cp) && p[0] == '\\' && p[1] == 'u') {
          const auto low = hexValue({p + 2, 4});
          if (isLowSurrogate(low)) {
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
            p += 6;
          }
        }
        AppendUtf8(out, cp >= 0xd800 && cp <= 0xdfff ? U'\ufffd' : static_cast<char32_t>(cp));
        break;
      }
      default:
        out += escape;  // " \ /
    }
  }
}

// ---- The value cursor ---------------------------------------------------------

template <class V>  // od::document (the root) or od::value
class OnDemandValue final : public Value {
 public:
  // `input` is the start of the text being read, where offsets count from.
  OnDemandValue(V& value, const char* input) : value_(value), input_(input) {}

  Kind kind() override {
    od::json_type type;
    if (value_.type().get(type)) return Kind::kNull;  // cannot happen on validated input
    switch (type) {
      case od::json_type::array:
        return Kind::kArray;
      case od::json_type::object:
        return Kind::kObject;
      case od::json_type::number:
        return Kind::kNumber;
      case od::json_type::string:
        return Kind::kString;
      case od::json_type::boolean:
        return Kind::kBoolean;
      case od::json_type::null:
        return Kind::kNull;
    }
    return Kind::kNull;
  }

  Result<std::string> getString() override {
    const auto token = scalarToken();
    if (token.empty() || token.front() != '"') return Fail("json: expected string");
    return unescape(token.data());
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
      default:
        text = scalarToken();
    }
    if (err) return Fail(fromSimdjson(err));
    return std::string(trimRight(text));
  }

  std::size_t offset() override { return static_cast<std::size_t>(scalarToken().data() - input_); }

  Status forEachElement(const std::function<Status(Value&)>& visit) override {
    od::array array;
    if (auto err = value_.get_array().get(array)) return Fail(fromSimdjson(err));
    for (auto element : array) {
      od::value item;
      if (auto err = element.get(item)) return Fail(fromSimdjson(err));
      OnDemandValue<od::value> cursor(item, input_);
      if (auto visited = visit(cursor); !visited) return visited;
    }
    return {};
  }

  Status forEachMember(const std::function<Status(std::string_view, Value&)>& visit) override {
    od::object object;
    if (auto err = value_.get_object().get(object)) return Fail(fromSimdjson(err));
    for (auto member : object) {
      simdjson::ondemand::raw_json_string rawKey;
      if (auto err = member.key().get(rawKey)) return Fail(fromSimdjson(err));
      const auto key = unescape(rawKey.raw() - 1);  // raw() points just past the opening quote
      od::value item;
      if (auto err = member.value().get(item)) return Fail(fromSimdjson(err));
      OnDemandValue<od::value> cursor(item, input_);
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
  const char* input_;
};

}  // namespace

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBoolean:
      return "boolean";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

Status CheckSyntax(std::string_view text) { return validate(text); }

std::string_view FirstLoneSurrogate(std::string_view token) {
  for (std::size_t at = 0; at + 1 < token.size(); ++at) {
    if (token[at] != '\\') continue;
    if (token[at + 1] != 'u') {
      ++at;  // \" \\ \n ...: the escaped character is no escape of its own
      continue;
    }
    const auto unit = hexValue(token.substr(at + 2, 4));
    if (isHighSurrogate(unit) && token.substr(at + 6, 2) == "\\u" &&
        isLowSurrogate(hexValue(token.substr(at + 8, 4)))) {
      at += 11;
      continue;
    }
    if (isHighSurrogate(unit) || isLowSurrogate(unit)) return token.substr(at, 6);
    at += 5;
  }
  return {};
}

Status Parse(std::string_view text, const std::function<Status(Value&)>& visit) {
  if (auto valid = validate(text); !valid) return valid;
  const simdjson::padded_string input(text);

  od::parser parser;
  od::document doc;
  if (auto err = parser.iterate(input).get(doc)) return Fail(fromSimdjson(err));
  OnDemandValue<od::document> root(doc, input.data());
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

}  // namespace detail
}  // namespace tpack::json
