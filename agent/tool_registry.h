// How a tool is made: one registration of its name, its words for the client,
// its hints, and a handler that takes a decoded argument record and gives a
// result record. Both schemas come from the records' descriptions
// (tool_schema.h); the arguments a call sends are checked against the one,
// then decoded by the JSON layer into the record the handler gets.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/json_value.h"
#include "tool_call.h"
#include "tool_schema.h"
#include "tpack/error.h"
#include "tpack/json.h"
#include "tpack/manifest.h"

namespace agent {

// What a client may assume of a tool (MCP's tool annotations).
struct Hints {
  bool readOnly = false;  // changes nothing
  bool destructive = false;  // may replace or remove what is there
  bool idempotent = false;  // the same call twice does no more than once
};

struct ToolSpec {
  std::string_view name;
  std::string_view title;
  std::string_view description;
  Hints hints;
};

struct ToolEntry {
  ToolSpec spec;
  Json input;  // the arguments' schema
  Json output;  // the result's schema
  // Runs the handler on arguments that the input schema admits (compact
  // JSON): the result as compact JSON.
  std::function<tpack::Result<std::string>(ToolCall&, std::string_view arguments)> run;
};

template <class Args, class Out>
using ToolHandler = tpack::Result<Out> (*)(ToolCall&, const Args&);

class ToolSet {
 public:
  template <class Args, class Out>
  void add(const ToolSpec& spec, ToolHandler<Args, Out> handler) {
    entries_.push_back({spec, schemaOf<Args>(SchemaFor::kArguments), schemaOf<Out>(SchemaFor::kResult),
                        [handler](ToolCall& call, std::string_view arguments) -> tpack::Result<std::string> {
                          auto args = tpack::json::Unmarshal<Args>(arguments);
                          if (!args) return tpack::Fail(tpack::Error::Wrap("argumentos", args.error()));
                          auto out = handler(call, *args);
                          if (!out) return tpack::Fail(out.error());
                          return tpack::json::Marshal(*out, tpack::json::Style::kCompact);
                        }});
  }

  std::vector<ToolEntry> take() && { return std::move(entries_); }

 private:
  std::vector<ToolEntry> entries_;
};

// ---- What the tools share ------------------------------------------------------

inline constexpr std::string_view kPackIdText =
    "The pack's id as list_packs gives it. Slugged as the studio does: \"Mi Pack\" is mi-pack.";

// The pack folder a tool's pack_id names: its slug, refused when nothing of it
// is left.
tpack::Result<std::string> packSlug(std::string_view packId);

// The pack in the folder `slug`, read with the studio's own rules: "no existe
// el pack SLUG" when there is none.
tpack::Result<tpack::Manifest> loadPack(const studio::Workspace& workspace, const std::string& slug);

// A path as the tools report it: relative ones are taken from the directory the
// agent runs in.
std::string absolutePath(std::string_view path);

// The tools, by subject.
void addPackTools(ToolSet& tools);  // pack_tools.cpp
void addModTools(ToolSet& tools);  // mod_tools.cpp
void addFileTools(ToolSet& tools);  // file_tools.cpp

}  // namespace agent
