#include "manifest_merge.h"

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "tpack/json.h"

namespace studio {
namespace {

namespace json = tpack::json;

// A raw value laid out compactly, so that two texts of one value compare equal.
std::optional<std::string> compact(const json::RawJSON& value) {
  if (value.absent()) return std::nullopt;
  json::Writer out(json::Style::kCompact);
  if (!out.raw(*value.text)) return *value.text;  // unreadable: compared as it stands
  return out.take();
}

template <class T>
bool sameAsShown(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, json::TextList>) {
    const auto& none = std::vector<std::string>();
    return (a ? *a : none) == (b ? *b : none);
  } else if constexpr (std::is_same_v<T, json::RawJSON>) {
    return a == b || compact(a) == compact(b);  // the same text needs no second layout
  } else {
    return a == b;
  }
}

// One entry of a mod list: its id when it is an object with a text "id", else
// its whole compact text, and the entry's text as it came.
struct ListEntry {
  std::string key;
  std::string text;
};

std::optional<std::vector<ListEntry>> entriesOf(const json::RawJSON& list) {
  if (list.absent()) return std::nullopt;
  std::vector<ListEntry> entries;
  auto read = json::Parse(*list.text, [&](json::Value& root) -> tpack::Status {
    if (root.kind() != json::Kind::kArray) return tpack::Fail("not a list");
    return root.forEachElement([&](json::Value& element) -> tpack::Status {
      auto text = element.rawText();
      if (!text) return tpack::Fail(text.error());
      std::string key;
      const auto id = json::Parse(*text, [&](json::Value& entry) -> tpack::Status {
        if (entry.kind() != json::Kind::kObject) return {};
        return entry.forEachMember([&](std::string_view name, json::Value& value) -> tpack::Status {
          if (name == "id" && value.kind() == json::Kind::kString) {
            auto got = value.getString();
            if (got) key = "id:" + *got;
          }
          return {};
        });
      });
      if (!id || key.empty()) key = "text:" + compact(json::RawJSON(*text)).value_or(*text);
      entries.push_back({std::move(key), std::move(*text)});
      return {};
    });
  });
  if (!read) return std::nullopt;
  return entries;
}

// The file's mods with the page's own changes made to them: entries the page
// removed go, entries it added or changed take the page's text (in the file's
// place when the file has that mod, at the end when not), and every other entry
// stays as the file holds it. A list that is no list in any of the three keeps
// the page's value, as a whole.
json::RawJSON mergeMods(const json::RawJSON& loaded, const json::RawJSON& wanted, const json::RawJSON& current) {
  const auto base = entriesOf(loaded);
  const auto mine = entriesOf(wanted);
  auto merged = entriesOf(current);
  if (!base || !mine || !merged) return wanted;

  const auto find = [](const std::vector<ListEntry>& list, const std::string& key) {
    return std::find_if(list.begin(), list.end(), [&](const ListEntry& e) { return e.key == key; });
  };
  for (const auto& entry : *base) {
    if (find(*mine, entry.key) != mine->end()) continue;
    std::erase_if(*merged, [&](const ListEntry& e) { return e.key == entry.key; });
  }
  for (const auto& entry : *mine) {
    const auto before = find(*base, entry.key);
    if (before != base->end() && sameAsShown(json::RawJSON(before->text), json::RawJSON(entry.text))) continue;
    if (auto there =
            std::find_if(merged->begin(), merged->end(), [&](const ListEntry& e) { return e.key == entry.key; });
        there != merged->end()) {
      there->text = entry.text;
    } else {
      merged->push_back(entry);
    }
  }

  std::string text = "[";
  for (const auto& entry : *merged) {
    if (text.size() > 1) text += ',';
    text += entry.text;
  }
  text += ']';
  return json::RawJSON(std::move(text));
}

template <class Record>
void mergeRecord(const Record& loaded, Record& wanted, const Record& current) {
  std::apply(
      [&](const auto&... member) {
        (
            [&] {
              const auto field = member.field;
              using T = std::remove_cvref_t<decltype(wanted.*field)>;
              if constexpr (json::Described<T>) {
                mergeRecord(loaded.*field, wanted.*field, current.*field);
              } else if (sameAsShown(loaded.*field, wanted.*field)) {
                wanted.*field = current.*field;
              }
            }(),
            ...);
      },
      json::Schema<Record>::members);
}

}  // namespace

tpack::Manifest mergeEdits(tpack::Manifest loaded, tpack::Manifest wanted, tpack::Manifest current) {
  // The mods are settled first, by mod, and taken out of all three: the
  // record's merge then passes over them, and a list of thousands is neither
  // compared nor copied twice.
  auto mods = sameAsShown(loaded.Mods, wanted.Mods) ? std::move(current.Mods)
                                                    : mergeMods(loaded.Mods, wanted.Mods, current.Mods);
  loaded.Mods = wanted.Mods = current.Mods = json::RawJSON();
  mergeRecord(loaded, wanted, current);
  wanted.Mods = std::move(mods);
  return wanted;
}

}  // namespace studio
