// The JSON layer of the pack formats: an exact writer, a strict reader, and
// records described once by a member table that both use.
//
// Writing. Two styles: compact (no white space at all) and indented (two spaces a
// level, one member or element per line, "key": value, "[]" and "{}" for empty
// containers, no line break after the last brace). Strings escape \" \\ \n \r \t,
// other control characters as \u00XX, "<" ">" "&" U+2028 U+2029 as \u003c \u003e
// \u0026 \u2028 \u2029, and each byte of invalid UTF-8 as \ufffd. Record members
// come in table order, map keys in byte order.
//
// Raw members (RawJSON) keep the exact text of one JSON value as read: written
// back, the value is re-laid out with the document while its tokens stay as they
// were (member order, duplicate keys, number spelling, string escapes); only
// "<" ">" "&" U+2028 U+2029 inside its strings get escaped as above. An absent
// raw member is written null. Writing fails only for a raw text that is not one
// valid JSON value.
//
// Reading. Strict RFC 8259 over the whole input, raw values included; nothing but
// white space may follow the value. Every number and escape the grammar allows is
// accepted: raw members keep 18446744073709551616, 1e400 or "\ud800" exactly as
// written, and a text member reads a surrogate escape that is not half of a pair
// as U+FFFD. Arrays and objects nest at most kMaxDepth deep; deeper input fails
// with "nesting too deep". A key fills the member whose name matches
// exactly, else the first whose name matches regardless of ASCII case; other keys
// are ignored; null empties a member (a raw member stores the value null); a later
// duplicate key wins; a value of the wrong type fails the whole read. No defaults
// are applied: members the input lacks stay empty. Errors are one short line that
// says what and where: `json: policy.hide_mods_ui: expected boolean, found string`,
// `json: syntax error at line 3, column 14: invalid number`.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "tpack/error.h"
#include "tpack/text.h"

namespace tpack::json {

// The deepest nesting of arrays and objects the reader accepts. Packs nest a few
// levels; the limit keeps hostile input from costing more than a bounded stack.
inline constexpr std::size_t kMaxDepth = 512;

// The exact text of one JSON value, or nothing (absent).
struct RawJSON {
  std::optional<std::string> text;

  RawJSON() = default;
  explicit RawJSON(std::string json) : text(std::move(json)) {}
  bool absent() const { return !text.has_value(); }
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

// An object's members in document order, duplicates included, values kept raw.
struct RawMembers {
  std::vector<std::pair<std::string, RawJSON>> items;
  friend bool operator==(const RawMembers&, const RawMembers&) = default;
};

// A list of text with three states: absent (nullopt), empty and filled.
using TextList = std::optional<std::vector<std::string>>;

enum class Style { kCompact, kIndented };

// Appends `text` as a quoted JSON string under the escaping rules above.
void AppendQuoted(std::string& out, std::string_view text);

// Streams one JSON document into a string. The caller keeps the calls balanced;
// the writer places every separator, line break and indentation itself.
class Writer {
 public:
  explicit Writer(Style style) : style_(style) {}
  // Writes on after what `out` already holds, which stays in front of the document.
  Writer(Style style, std::string out) : style_(style), out_(std::move(out)) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);
  void string(std::string_view text);
  void integer(std::int64_t value);
  void boolean(bool value);
  void null();
  // Checks that `json` is one valid JSON value, then writes it re-laid out here.
  Status raw(std::string_view json);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  struct Frame {
    bool object;
    std::size_t count;
  };
  void beforeValue();
  void open(char bracket, bool object);
  void close(char bracket);
  void newline();
  void keyToken(std::string_view quoted);
  void valueToken(std::string_view token);
  bool expectingKey() const;

  Style style_;
  std::string out_;
  std::vector<Frame> frames_;
  bool afterKey_ = false;
};

// ---- Record descriptions ----------------------------------------------------

enum class Omit { kNever, kWhenEmpty };

template <class Record, class T>
struct Member {
  std::string_view key;
  T Record::*field;
  Omit omit = Omit::kNever;
};

template <class Record, class T>
constexpr Member<Record, T> field(std::string_view key, T Record::*ptr, Omit omit = Omit::kNever) {
  return {key, ptr, omit};
}

// Specialise with `static constexpr auto members = std::tuple{field(...), ...};`
// listing a record's members in the order they are written.
template <class Record>
struct Schema;

template <class T>
concept Described = requires {
  Schema<T>::members;
};

// ---- Reading: a value cursor over the parsed input --------------------------

enum class Kind { kNull, kBoolean, kNumber, kString, kArray, kObject };
std::string_view KindName(Kind kind);

// One value of the document being read. Valid only inside the callback that
// received it; each value is consumed once, front to back.
class Value {
 public:
  virtual Kind kind() = 0;
  virtual Result<std::string> getString() = 0;
  virtual Result<bool> getBoolean() = 0;
  // An integer written without fraction or exponent that fits in 64 bits.
  virtual Result<std::int64_t> getInteger() = 0;
  // The value's exact text, without the white space around it.
  virtual Result<std::string> rawText() = 0;
  // Where the value's text begins in the input given to Parse, in bytes. It
  // reads nothing, so it may be asked before the value is read: with it a
  // caller can keep the places of values in its own copy of the input instead
  // of copies of their text.
  virtual std::size_t offset() = 0;
  virtual Status forEachElement(const std::function<Status(Value&)>& visit) = 0;
  virtual Status forEachMember(const std::function<Status(std::string_view key, Value&)>& visit) = 0;

 protected:
  ~Value() = default;
};

// Validates all of `text`, then hands its root value to `visit`.
Status Parse(std::string_view text, const std::function<Status(Value&)>& visit);

// Checks that `text` is exactly one valid JSON value.
Status CheckSyntax(std::string_view text);

// The first escape in a valid string token (quotes included, as rawText()
// gives it) that is half a surrogate pair without its other half, as written
// ("\ud800"): what a text read gives as U+FFFD. Empty when there is none.
std::string_view FirstLoneSurrogate(std::string_view token);

// ---- Encoding and decoding ---------------------------------------------------

namespace detail {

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

template <class T>
bool isEmpty(const T& value) {
  if constexpr (std::is_same_v<T, RawJSON>) {
    return value.absent();
  } else if constexpr (IsOptional<T>::value) {
    return !value.has_value() || isEmpty(*value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return !value;
  } else if constexpr (std::is_integral_v<T>) {
    return value == 0;
  } else if constexpr (requires { value.empty(); }) {
    return value.empty();
  } else {
    return false;  // records are never empty
  }
}

template <class T>
Status encode(Writer& out, const T& value);

// A described record: its members in table order, those marked kWhenEmpty
// left out while empty.
template <class T>
Status encodeRecord(Writer& out, const T& value) {
  out.beginObject();
  Status status;
  std::apply(
      [&](const auto&... member) {
        (void)((status = [&]() -> Status {
                 const auto& field = value.*(member.field);
                 if (member.omit == Omit::kWhenEmpty && isEmpty(field)) return {};
                 out.key(member.key);
                 return encode(out, field);
               }()) &&
               ...);
      },
      Schema<T>::members);
  if (!status) return status;
  out.endObject();
  return {};
}

template <class T>
Status encode(Writer& out, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    out.string(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.boolean(value);
  } else if constexpr (std::is_integral_v<T>) {
    out.integer(static_cast<std::int64_t>(value));
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    if (value.absent()) {
      out.null();
    } else if (auto written = out.raw(*value.text); !written) {
      return written;
    }
  } else if constexpr (IsOptional<T>::value) {
    if (!value) {
      out.null();
    } else {
      return encode(out, *value);
    }
  } else if constexpr (IsVector<T>::value) {
    out.beginArray();
    for (const auto& element : value) {
      if (auto written = encode(out, element); !written) return written;
    }
    out.endArray();
  } else if constexpr (std::is_same_v<T, RawMembers>) {
    out.beginObject();
    for (const auto& [name, element] : value.items) {
      out.key(name);
      if (auto written = encode(out, element); !written) return written;
    }
    out.endObject();
  } else if constexpr (IsTextMap<T>::value) {
    out.beginObject();
    for (const auto& [name, element] : value) {  // std::map: byte order
      out.key(name);
      if (auto written = encode(out, element); !written) return written;
    }
    out.endObject();
  } else {
    static_assert(Described<T>, "no JSON form for this type");
    return encodeRecord(out, value);
  }
  return {};
}

Error typeError(std::string_view path, std::string_view expected, Value& found);
std::string memberPath(std::string_view parent, std::string_view key);

template <class T>
Status decode(Value& in, T& out, std::string_view path);

// Each element is read in place at the end; errors name it "path[index]".
template <class T>
Status decodeVector(Value& in, T& out, std::string_view path) {
  if (in.kind() != Kind::kArray) return Fail(typeError(path, "array", in));
  T elements;
  std::size_t index = 0;
  auto read = in.forEachElement([&](Value& element) -> Status {
    const auto elementPath = std::string(path) + "[" + std::to_string(index++) + "]";
    return decode(element, elements.emplace_back(), elementPath);
  });
  if (!read) return read;
  out = std::move(elements);
  return {};
}

inline Status decodeRawMembers(Value& in, RawMembers& out, std::string_view path) {
  if (in.kind() != Kind::kObject) return Fail(typeError(path, "object", in));
  RawMembers members;
  auto read = in.forEachMember([&](std::string_view key, Value& element) -> Status {
    auto text = element.rawText();
    if (!text) return Fail(text.error());
    members.items.emplace_back(std::string(key), RawJSON(std::move(*text)));
    return {};
  });
  if (!read) return read;
  out = std::move(members);
  return {};
}

template <class T>
Status decodeTextMap(Value& in, T& out, std::string_view path) {
  if (in.kind() != Kind::kObject) return Fail(typeError(path, "object", in));
  T entries;
  auto read = in.forEachMember([&](std::string_view key, Value& element) -> Status {
    typename T::mapped_type item{};
    if (auto got = decode(element, item, memberPath(path, key)); !got) return got;
    entries.insert_or_assign(std::string(key), std::move(item));  // a later duplicate wins
    return {};
  });
  if (!read) return read;
  out = std::move(entries);
  return {};
}

// A described record: a key fills the member of exactly its name, else the
// first whose name matches regardless of ASCII case.
template <class T>
Status decodeRecord(Value& in, T& out, std::string_view path) {
  if (in.kind() != Kind::kObject) return Fail(typeError(path, "object", in));
  T record{};  // a later duplicate of a nested record replaces it whole
  auto read = in.forEachMember([&](std::string_view key, Value& element) -> Status {
    const auto visitMatching = [&](auto matches) -> std::optional<Status> {
      std::optional<Status> result;
      std::apply(
          [&](const auto&... member) {
            (void)((matches(member.key) &&
                    (result = decode(element, record.*(member.field), memberPath(path, member.key)), true)) ||
                   ...);
          },
          Schema<T>::members);
      return result;
    };
    if (auto exact = visitMatching([&](std::string_view name) { return name == key; })) return *exact;
    if (auto folded = visitMatching([&](std::string_view name) { return EqualsIgnoringAsciiCase(name, key); })) {
      return *folded;
    }
    return {};  // unknown keys are passed over
  });
  if (!read) return read;
  out = std::move(record);
  return {};
}

template <class T>
Status decode(Value& in, T& out, std::string_view path) {
  if (in.kind() == Kind::kNull) {
    if constexpr (std::is_same_v<T, RawJSON>) {
      out = RawJSON("null");
    } else {
      out = T{};
    }
    return {};
  }

  if constexpr (std::is_same_v<T, std::string>) {
    if (in.kind() != Kind::kString) return Fail(typeError(path, "string", in));
    auto text = in.getString();
    if (!text) return Fail(text.error());
    out = std::move(*text);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (in.kind() != Kind::kBoolean) return Fail(typeError(path, "boolean", in));
    auto flag = in.getBoolean();
    if (!flag) return Fail(flag.error());
    out = *flag;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (in.kind() != Kind::kNumber) return Fail(typeError(path, "integer", in));
    auto number = in.getInteger();
    if (!number) return Fail(Error::Wrap("json: " + std::string(path), number.error()));
    out = *number;
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    auto text = in.rawText();
    if (!text) return Fail(text.error());
    out = RawJSON(std::move(*text));
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type inner{};
    if (auto read = decode(in, inner, path); !read) return read;
    out = std::move(inner);
  } else if constexpr (IsVector<T>::value) {
    return decodeVector(in, out, path);
  } else if constexpr (std::is_same_v<T, RawMembers>) {
    return decodeRawMembers(in, out, path);
  } else if constexpr (IsTextMap<T>::value) {
    return decodeTextMap(in, out, path);
  } else {
    static_assert(Described<T>, "no JSON form for this type");
    return decodeRecord(in, out, path);
  }
  return {};
}

}  // namespace detail

// Writes `value` as a JSON document in the given style at the end of `out`,
// after what it holds: a caller that wraps the document writes the wrapper's
// head first and never copies the document. On failure `out` holds what was
// written up to it.
template <class T>
Status MarshalAppend(std::string& out, const T& value, Style style) {
  Writer writer(style, std::move(out));
  auto written = detail::encode(writer, value);
  out = writer.take();
  return written;
}

// `value` as a JSON document in the given style.
template <class T>
Result<std::string> Marshal(const T& value, Style style) {
  std::string out;
  if (auto written = MarshalAppend(out, value, style); !written) return Fail(written.error());
  return out;
}

// Reads one value already reached inside a document (a call's argument, an
// element of a list) into `out`, by the reading rules above; errors name the
// path below that value.
template <class T>
Status Decode(Value& in, T& out) {
  return detail::decode(in, out, "");
}

// Reads `text` into a new value, by the reading rules above.
template <class T>
Result<T> Unmarshal(std::string_view text) {
  T value{};
  auto read = Parse(text, [&](Value& root) { return Decode(root, value); });
  if (!read) return Fail(read.error());
  return value;
}

}  // namespace tpack::json
