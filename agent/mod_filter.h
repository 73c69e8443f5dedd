// The filter of the mod list, by the page's rule, so that a query given to the
// agent keeps the mods a user typing it into the page would see.
//
// The query is trimmed of JavaScript's white space and lower-cased; a mod
// matches when the query, so made, is part of its text: its displayName, id
// and source type joined by spaces and lower-cased, each member taken only
// when it is text ("", never "7" or "true", for a number or a boolean). An
// entry that is not an object has the text "entrada no válida " and its JSON
// kind: "string", "number", "array", "null" or "boolean". An empty query keeps
// every mod. Lower case is JavaScript's toLowerCase(), final sigma included.
//
// Known differences from the page: a string escape that is half a surrogate
// pair reads here as U+FFFD where the page keeps the half, and bytes of the
// query that are not UTF-8 each read as U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace agent {

class ModFilter {
 public:
  // `query` as UTF-8, untrimmed, in any case.
  explicit ModFilter(std::string_view query);

  // Whether `entry`, the exact JSON text of one element of a pack's "mods",
  // passes the filter. A text that is not JSON passes only an empty query.
  bool matches(std::string_view entry) const;

 private:
  std::u32string query_;
};

}  // namespace agent
