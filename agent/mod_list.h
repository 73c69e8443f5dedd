// The pack's mod list as the agent edits it: each entry kept as the exact JSON
// text the manifest holds, so that whatever the tools do not know of an entry
// (members, their order, number spellings, escapes) and every entry they do not
// touch goes back to the file as it came.
//
// An entry is normally an object with an "id" (docs/mod-entry.md); entries of
// another shape are carried and never match an id.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/json_value.h"
#include "tpack/error.h"
#include "tpack/json.h"

namespace agent {

class ModList {
 public:
  // The manifest's "mods" as the reader left it (one valid JSON value), taken
  // over whole: absent or null is an empty list; any other value that is not
  // an array is refused ("mods no es una lista sino un objeto; no se toca").
  static tpack::Result<ModList> read(tpack::json::RawJSON mods);

  std::size_t size() const { return entries_.size(); }
  std::string_view entry(std::size_t index) const {
    return std::string_view(text_).substr(entries_[index].offset, entries_[index].length);
  }
  // The first entry whose "id" is exactly `id`.
  std::optional<std::size_t> find(std::string_view id) const;

  void append(std::string_view entry);
  void replace(std::size_t index, std::string_view entry);
  void erase(std::size_t index);

  // The list as the manifest's raw member, handing its text over; the
  // manifest's writer lays it out.
  tpack::json::RawJSON take() &&;

 private:
  // Edits are made in the list's own text, so a list of thousands is neither
  // copied nor cut into pieces: each entry is its place in that text.
  void shift(std::size_t after, std::ptrdiff_t by);

  // Each entry is its place in the text, and its id, found as it was read.
  struct Entry {
    std::size_t offset;
    std::size_t length;
    std::string id;  // modId() of the entry
  };

  std::string text_ = "[]";
  std::vector<Entry> entries_;
  std::size_t close_ = 1;  // where the closing "]" stands
};

// The entry's "id" when it is an object whose "id" is a string; "" otherwise.
std::string modId(std::string_view entry);

// The entry read for a reader: an object's members as raw values (the rest of
// the agent needs no more of it).
tpack::Result<JsonObject> modMembers(std::string_view entry);

// `entry` with `patch` merged into it by the rules of JSON Merge Patch (RFC
// 7396): a member set to null is removed, an object merges into an object, any
// other value replaces. Members the patch does not name keep their raw text and
// their place; new ones are appended. Compact JSON.
tpack::Result<std::string> mergePatch(std::string_view entry, const Json& patch);

}  // namespace agent
