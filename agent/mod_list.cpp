#include "mod_list.h"

#include <algorithm>

namespace agent {
namespace {

namespace tj = tpack::json;

// An object of raw members, or nothing when `text` is valid JSON of another kind.
tpack::Result<std::optional<tj::RawMembers>> rawObject(std::string_view text) {
  std::optional<tj::RawMembers> members;
  auto read = tj::Parse(text, [&](tj::Value& value) -> tpack::Status {
    if (value.kind() != tj::Kind::kObject) return {};
    members.emplace();
    return value.forEachMember([&](std::string_view key, tj::Value& element) -> tpack::Status {
      auto raw = element.rawText();
      if (!raw) return tpack::Fail(raw.error());
      members->items.emplace_back(std::string(key), tj::RawJSON(std::move(*raw)));
      return {};
    });
  });
  if (!read) return tpack::Fail(read.error());
  return members;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the string token that opens at `at` ends (one past its closing quote):
// the first quote after it not escaped by an odd run of backslashes.
std::size_t stringEnd(std::string_view text, std::size_t at) {
  for (std::size_t from = at + 1; from < text.size();) {
    const auto quote = text.find('"', from);
    if (quote == std::string_view::npos) break;
    std::size_t backslashes = 0;
    while (quote - backslashes > from && text[quote - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return quote + 1;
    from = quote + 1;
  }
  return text.size();
}

// Where the value that starts at `at` ends.
std::size_t valueEnd(std::string_view text, std::size_t at) {
  if (at >= text.size()) return at;
  if (text[at] == '"') return stringEnd(text, at);
  if (text[at] != '{' && text[at] != '[') {
    return std::min(text.find_first_of(",}] \t\r\n", at), text.size());
  }
  std::size_t depth = 0;
  for (std::size_t i = at; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      i = stringEnd(text, i);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return text.size();
}

std::size_t skipSpace(std::string_view text, std::size_t at) {
  while (at < text.size() && isSpace(text[at])) ++at;
  return at;
}

// The "id" of an entry through the reader: exact for any spelling of the key
// or the value. A later duplicate wins, as everywhere the studio reads JSON.
std::string modIdParsed(std::string_view entry) {
  std::string id;
  (void)tj::Parse(entry, [&](tj::Value& value) -> tpack::Status {
    if (value.kind() != tj::Kind::kObject) return {};
    return value.forEachMember([&](std::string_view key, tj::Value& member) -> tpack::Status {
      if (key != "id") return {};
      auto text = member.kind() == tj::Kind::kString ? member.getString() : tpack::Result<std::string>();
      id = text ? std::move(*text) : std::string();
      return {};
    });
  });
  return id;
}

struct EntryScan {
  std::size_t end;  // one past the entry's last byte
  std::string id;  // modId() of the entry
};

// The entry that starts at `at`, in one pass: where it ends and its "id".
// Entries come from the reader (or from the agent's own writer), so they are
// valid JSON; an object's members are walked by a plain scan instead of a
// parse, as a pack may hold thousands. A key or an id written with escapes is
// left to the reader, which is exact for any spelling.
EntryScan scanEntry(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] != '{') return {valueEnd(text, at), {}};
  std::string id;
  bool escaped = false;
  std::size_t i = skipSpace(text, at + 1);
  while (i < text.size() && text[i] == '"') {
    const auto keyEnd = stringEnd(text, i);
    const auto key = text.substr(i + 1, keyEnd - i - 2);
    const auto valueAt = skipSpace(text, skipSpace(text, keyEnd) + 1);  // past the colon
    const auto end = valueEnd(text, valueAt);
    if (key.find('\\') != std::string_view::npos) {
      escaped = true;
    } else if (key == "id") {
      if (text[valueAt] != '"') {
        id.clear();
      } else {
        id = text.substr(valueAt + 1, end - valueAt - 2);
        escaped = escaped || id.find('\\') != std::string::npos;
      }
    }
    i = skipSpace(text, end);
    if (i < text.size() && text[i] == ',') i = skipSpace(text, i + 1);
  }
  const auto end = std::min(i + 1, text.size());  // past the closing brace
  if (escaped) id = modIdParsed(text.substr(at, end - at));
  return {end, std::move(id)};
}

}  // namespace

tpack::Result<ModList> ModList::read(tj::RawJSON mods) {
  ModList list;
  if (mods.absent()) return list;
  // A raw member holds exactly one valid JSON value, checked when the manifest
  // was read, so the entries are found by a scan: a second parse of a
  // 10,000-mod list would cost as much as reading the whole manifest again.
  std::string text = std::move(*mods.text);
  std::size_t i = skipSpace(text, 0);
  if (i >= text.size() || text[i] != '[') {
    if (std::string_view(text).substr(i, 4) == "null") return list;
    const char c = i < text.size() ? text[i] : ' ';
    const std::string_view kind = c == '{'               ? "un objeto"
                                  : c == '"'             ? "texto"
                                  : c == 't' || c == 'f' ? "un booleano"
                                                         : "un número";
    return tpack::Fail("mods no es una lista sino " + std::string(kind) + "; no se toca");
  }
  i = skipSpace(text, i + 1);
  while (i < text.size() && text[i] != ']') {
    auto [end, id] = scanEntry(text, i);
    list.entries_.push_back({i, end - i, std::move(id)});
    i = skipSpace(text, end);
    if (i < text.size() && text[i] == ',') i = skipSpace(text, i + 1);
  }
  list.close_ = std::min(i, text.size());
  list.text_ = std::move(text);
  return list;
}

std::optional<std::size_t> ModList::find(std::string_view id) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].id == id) return i;
  }
  return std::nullopt;
}

void ModList::shift(std::size_t after, std::ptrdiff_t by) {
  for (std::size_t i = after; i < entries_.size(); ++i) {
    entries_[i].offset = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(entries_[i].offset) + by);
  }
  close_ = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(close_) + by);
}

void ModList::append(std::string_view entry) {
  const bool first = entries_.empty();
  if (!first) text_.insert(close_, 1, ',');
  const std::size_t at = close_ + (first ? 0 : 1);
  text_.insert(at, entry);
  entries_.push_back({at, entry.size(), modId(entry)});
  close_ = at + entry.size();
}

void ModList::replace(std::size_t index, std::string_view entry) {
  auto& replaced = entries_[index];
  text_.replace(replaced.offset, replaced.length, entry);
  const auto by = static_cast<std::ptrdiff_t>(entry.size()) - static_cast<std::ptrdiff_t>(replaced.length);
  replaced.length = entry.size();
  replaced.id = modId(entry);
  shift(index + 1, by);
}

void ModList::erase(std::size_t index) {
  // The entry goes with the separator after it, or before it when it is last.
  const auto& erased = entries_[index];
  std::size_t from = erased.offset, to = erased.offset + erased.length;
  if (index + 1 < entries_.size()) {
    to = entries_[index + 1].offset;
  } else if (index > 0) {
    from = entries_[index - 1].offset + entries_[index - 1].length;
  }
  text_.erase(from, to - from);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
  shift(index, -static_cast<std::ptrdiff_t>(to - from));
}

tj::RawJSON ModList::take() && { return tj::RawJSON(std::move(text_)); }

std::string modId(std::string_view entry) {
  const auto at = skipSpace(entry, 0);
  return scanEntry(entry.substr(at), 0).id;
}

tpack::Result<JsonObject> modMembers(std::string_view entry) {
  auto members = rawObject(entry);
  if (!members) return tpack::Fail(members.error());
  JsonObject object;
  if (!*members) return object;
  for (auto& [key, value] : (*members)->items) object.emplace_back(key, Json::raw(std::move(*value.text)));
  return object;
}

tpack::Result<std::string> mergePatch(std::string_view entry, const Json& patch) {
  if (!patch.isObject()) return patch.dump();
  auto target = rawObject(entry);
  if (!target) return tpack::Fail(target.error());
  auto members = target->value_or(tj::RawMembers{});  // a value of another kind merges as {}
  for (const auto& [key, value] : patch.asObject()) {
    auto& items = members.items;
    auto first = std::find_if(items.begin(), items.end(), [&](const auto& item) { return item.first == key; });
    if (value.isNull()) {
      std::erase_if(items, [&](const auto& item) { return item.first == key; });
      continue;
    }
    // The member the reader would take is the last of that name.
    auto last = std::find_if(items.rbegin(), items.rend(), [&](const auto& item) { return item.first == key; });
    const std::string_view current = last != items.rend() ? std::string_view(*last->second.text) : "{}";
    auto merged = value.isObject() ? mergePatch(current, value) : value.dump();
    if (!merged) return tpack::Fail(merged.error());
    if (first == items.end()) {
      items.emplace_back(key, tj::RawJSON(std::move(*merged)));
    } else {
      first->second = tj::RawJSON(std::move(*merged));
      for (auto it = first + 1; it != items.end();) it = it->first == key ? items.erase(it) : it + 1;
    }
  }
  return tj::Marshal(members, tj::Style::kCompact);
}

}  // namespace agent
