// The one door from the page to the App: the binding table.
//
// The page calls an operation by name with its arguments as a JSON array, and
// gets back the result as the studio's compact JSON (a Manifest in its JSON
// form, null for an absent manifest, nothing for an operation without a result)
// or the operation's error text unchanged (for the shells, with an explanation
// for the author in front: ForAuthor below). Both shells dispatch through this
// table and nothing else; a new operation is one line in it.
//
// Every call waits until the App's startup has returned, and may run on any
// thread, beside other calls. A wrong name, number or kind of arguments fails
// with the binding layer's own message; nothing escapes as an exception.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "studio/app.h"
#include "tpack/error.h"

namespace studio {

// The result's JSON text, or nothing for an operation without a result.
using CallResult = tpack::Result<std::optional<std::string>>;

class Bindings {
 public:
  explicit Bindings(App& app) : app_(app) {}
  // For an author's page: an operation's failure of a kind the author can act
  // on comes with an explanation and a next step in front (error_advice.h).
  struct ForAuthor {};
  Bindings(App& app, ForAuthor) : app_(app), adviseAuthor_(true) {}

  CallResult call(std::string_view operation, std::string_view arguments) const;

  // As call, with the result's JSON text written at the end of `out`, after
  // what it holds, so that a shell wraps a large result (a manifest of
  // thousands of mods) without copying it. True when the operation has a
  // result; on failure `out` holds anything.
  tpack::Result<bool> callInto(std::string_view operation, std::string_view arguments, std::string& out) const;

  // The names of the bound operations, for a shell that announces them to the page.
  static std::span<const std::string_view> names();

 private:
  App& app_;
  bool adviseAuthor_ = false;
};

}  // namespace studio
