/*
 * Writes JSON text into a string held by Writer. AppendQuoted turns arbitrary bytes into a quoted
 * string token. Writer keeps a stack of frames, each with an object flag and a count of values
 * written so far, plus an afterKey_ flag. Every value or key call goes through beforeValue, which
 * places commas and, in indented style, newlines indented by two spaces per open frame. raw checks
 * a JSON text and then replays its tokens through the same calls, so pasted JSON is laid out in
 * the writer's own style.
 */
#include <cstdio>

#include "tpack/json.h"
#include "tpack/text.h"

namespace tpack::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xf];
  out += kHex[(code >> 8) & 0xf];
  out += kHex[(code >> 4) & 0xf];
  out += kHex[code & 0xf];
}

// The bytes of U+2028 and U+2029, which some JavaScript parsers take as line ends.
bool isLineSeparator(std::string_view text) {
  return text.size() >= 3 && text[0] == '\xe2' && text[1] == '\x80' && (text[2] == '\xa8' || text[2] == '\xa9');
}

// Appends a string token copied from valid JSON, escaping only what the writer
// escapes beyond JSON itself: a literal "<" ">" "&" U+2028 U+2029 there can only be
// a character of its own, never part of an escape sequence.
void appendTokenEscapingHtml(std::string& out, std::string_view token) {
  for (std::size_t i = 0; i < token.size(); ++i) {
    const char c = token[i];
    if (c == '<' || c == '>' || c == '&') {
      appendUnicodeEscape(out, static_cast<unsigned char>(c));
    } else if (isLineSeparator(token.substr(i))) {
      // The third byte tells U+2028 from U+2029; adding 2 here, plus the loop's own increment,
      // steps past all three bytes of the sequence.
      appendUnicodeEscape(out, token[i + 2] == '\xa8' ? 0x2028 : 0x2029);
      i += 2;
    } else {
      out += c;
    }
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          appendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            appendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Bytes of 0x80 and above are taken a sequence at a time, so a valid multibyte character is
    // copied whole unless it is one of the two line separators.
    const auto [length, codePoint] = Utf8SequenceAt(text.substr(i));
    if (length == 0) {
      out += "\\ufffd";  // one replacement per byte that starts no valid sequence
      ++i;
    } else if (codePoint == 0x2028 || codePoint == 0x2029) {
      appendUnicodeEscape(out, codePoint);
      i += length;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  out += '"';
}

void Writer::newline() {
  if (style_ != Style::kIndented) return;
  out_ += '\n';
  out_.append(2 * frames_.size(), ' ');
}

void Writer::beforeValue() {
  // A key has already written its separator and colon, so the value that follows it gets no comma
  // and no newline.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  // A top-level value has no container to separate it from anything.
  if (frames_.empty()) return;
  // A comma goes before every value but the first in its container: the third element sees count
  // 2, writes a comma, and leaves count at 3.
  if (frames_.back().count++ > 0) out_ += ',';
  newline();
}

bool Writer::expectingKey() const { return !frames_.empty() && frames_.back().object && !afterKey_; }

void Writer::open(char bracket, bool object) {
  beforeValue();
  out_ += bracket;
  frames_.push_back({object, 0});
}

void Writer::close(char bracket) {
  // An empty container closes on its own line, as "{}" rather than "{" then "}" on the next line.
  // The frame is popped before newline so that the closing bracket is indented at the parent's
  // depth.
  const bool empty = frames_.back().count == 0;
  frames_.pop_back();
  if (!empty) newline();
  out_ += bracket;
}

void Writer::beginObject() { open('{', true); }
void Writer::endObject() { close('}'); }
void Writer::beginArray() { open('[', false); }
void Writer::endArray() { close(']'); }

void Writer::key(std::string_view name) {
  beforeValue();
  AppendQuoted(out_, name);
  // Indented style puts a space after the colon, and compact style does not.
  out_ += style_ == Style::kIndented ? ": " : ":";
  afterKey_ = true;
}

void Writer::keyToken(std::string_view quoted) {
  beforeValue();
  appendTokenEscapingHtml(out_, quoted);
  out_ += style_ == Style::kIndented ? ": " : ":";
  afterKey_ = true;
}

void Writer::valueToken(std::string_view token) {
  beforeValue();
  appendTokenEscapingHtml(out_, token);
}

void Writer::string(std::string_view text) {
  beforeValue();
  AppendQuoted(out_, text);
}

void Writer::integer(std::int64_t value) {
  beforeValue();
  out_ += std::to_string(value);
}

void Writer::boolean(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
}

void Writer::null() {
  beforeValue();
  out_ += "null";
}

Status Writer::raw(std::string_view json) {
  // The cause is taken so that the new prefix replaces CheckSyntax's "json" instead of adding to
  // it.
  if (auto valid = CheckSyntax(json); !valid) {
    return Fail(Error::Wrap("json: raw value", *valid.error().cause()));  // "json: raw value: syntax error ..."
  }

  // The text is valid JSON, so a plain token scan suffices: separators are the
  // writer's to place, strings and scalars are copied as they stand.
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::size_t i = 0;
  while (i < json.size()) {
    const char c = json[i];
    // Whitespace, commas and colons are dropped because beforeValue and key place their own.
    if (isSpace(c) || c == ',' || c == ':') {
      ++i;
    } else if (c == '{') {
      beginObject(), ++i;
    } else if (c == '[') {
      beginArray(), ++i;
    } else if (c == '}') {
      endObject(), ++i;
    } else if (c == ']') {
      endArray(), ++i;
    } else if (c == '"') {
      std::size_t end = i + 1;
      while (json[end] != '"') end += json[end] == '\\' ? 2u : 1u;
      const auto token = json.substr(i, end + 1 - i);
      // Inside an object, a string met where a key is due is written as the key.
      if (expectingKey()) {
        keyToken(token);
      } else {
        valueToken(token);
      }
      i = end + 1;
    } else {
      std::size_t end = i;
      // Numbers and the literals end at whitespace, a comma or a closing bracket.
      while (end < json.size() && !isSpace(json[end]) && json[end] != ',' && json[end] != ']' && json[end] != '}') {
        ++end;
      }
      valueToken(json.substr(i, end - i));
      i = end;
    }
  }
  return {};
}

}  // namespace tpack::json
