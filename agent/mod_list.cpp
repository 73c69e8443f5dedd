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

// The "id" of the entry being read: exact for any spelling of the key or the
// value. A later duplicate wins, as everywhere the studio reads JSON.
std::string idOf(tj::Value& entry) {
  std::string id;
  if (entry.kind() != tj::Kind::kObject) return id;
  (void)entry.forEachMember([&](std::string_view key, tj::Value& member) -> tpack::Status {
    if (key != "id") return {};
    auto text = member.kind() == tj::Kind::kString ? member.getString() : tpack::Result<std::string>();
    id = text ? std::move(*text) : std::string();
    return {};
  });
  return id;
}

// Where the value before `next` (the next value, or the closing bracket) ends
// in a valid list: the white space and the one comma between them are passed
// over backwards. No value ends in either.
std::size_t endBefore(std::string_view text, std::size_t next) {
  while (next > 0 && isSpace(text[next - 1])) --next;
  if (next > 0 && text[next - 1] == ',') --next;
  while (next > 0 && isSpace(text[next - 1])) --next;
  return next;
}

std::string_view kindName(tj::Kind kind) {
  switch (kind) {
    case tj::Kind::kObject:
      return "un objeto";
    case tj::Kind::kString:
      return "texto";
    case tj::Kind::kBoolean:
      return "un booleano";
    default:
      return "un número";
  }
}

}  // namespace

tpack::Result<ModList> ModList::read(tj::RawJSON mods) {
  ModList list;
  if (mods.absent()) return list;
  // One pass of the reader finds where each entry starts, and its id; the
  // text is then kept whole and each entry is its place in it.
  std::string text = std::move(*mods.text);
  std::optional<tj::Kind> otherKind;
  auto read = tj::Parse(text, [&](tj::Value& root) -> tpack::Status {
    if (const auto kind = root.kind(); kind != tj::Kind::kArray) {
      otherKind = kind;
      return {};
    }
    return root.forEachElement([&](tj::Value& entry) -> tpack::Status {
      const auto at = entry.offset();
      list.entries_.push_back({at, 0, idOf(entry)});
      return {};
    });
  });
  if (!read) return tpack::Fail(read.error());
  if (otherKind == tj::Kind::kNull) return list;
  if (otherKind) return tpack::Fail("mods no es una lista sino " + std::string(kindName(*otherKind)) + "; no se toca");

  // The list is one value, so its last bracket is the one that closes it.
  list.close_ = text.rfind(']');
  for (std::size_t i = 0; i < list.entries_.size(); ++i) {
    const auto next = i + 1 < list.entries_.size() ? list.entries_[i + 1].offset : list.close_;
    list.entries_[i].length = endBefore(text, next) - list.entries_[i].offset;
  }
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
  std::string id;
  (void)tj::Parse(entry, [&](tj::Value& value) -> tpack::Status {
    id = idOf(value);
    return {};
  });
  return id;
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
