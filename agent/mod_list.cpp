#include "agent/mod_list.h"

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

bool isObjectText(std::string_view text) { return !text.empty() && text.front() == '{'; }

}  // namespace

tpack::Result<ModList> ModList::read(const tj::RawJSON& mods) {
  ModList list;
  if (mods.absent()) return list;
  std::string_view kind;
  auto read = tj::Parse(*mods.text, [&](tj::Value& value) -> tpack::Status {
    if (value.kind() == tj::Kind::kNull) return {};
    if (value.kind() != tj::Kind::kArray) {
      kind = tj::KindName(value.kind());
      return {};
    }
    return value.forEachElement([&](tj::Value& element) -> tpack::Status {
      auto raw = element.rawText();
      if (!raw) return tpack::Fail(raw.error());
      list.entries_.push_back(std::move(*raw));
      return {};
    });
  });
  if (!read) return tpack::Fail(tpack::Error::Wrap("mods", read.error()));
  if (!kind.empty()) return tpack::Fail("mods no es una lista sino " + std::string(kind) + "; no se toca");
  return list;
}

std::optional<std::size_t> ModList::find(std::string_view id) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (modId(entries_[i]) == id) return i;
  }
  return std::nullopt;
}

void ModList::erase(std::size_t index) { entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index)); }

tj::RawJSON ModList::toRaw() const {
  std::size_t length = 2;
  for (const auto& entry : entries_) length += entry.size() + 1;
  std::string text;
  text.reserve(length);
  text += '[';
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i != 0) text += ',';
    text += entries_[i];
  }
  text += ']';
  return tj::RawJSON(std::move(text));
}

std::string modId(std::string_view entry) {
  if (!isObjectText(entry)) return {};
  std::string id;
  (void)tj::Parse(entry, [&](tj::Value& value) -> tpack::Status {
    return value.forEachMember([&](std::string_view key, tj::Value& member) -> tpack::Status {
      if (key != "id") return {};
      // A later duplicate wins, as everywhere the studio reads JSON.
      if (member.kind() == tj::Kind::kString) {
        auto text = member.getString();
        id = text ? std::move(*text) : std::string();
      } else {
        id.clear();
      }
      return {};
    });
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
