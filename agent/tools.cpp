// The call plumbing every tool goes through: the arguments checked against the
// tool's schema and for ids that are no text, the handler run behind the one
// exception boundary of the tools, and the outcome reported to the studio.
#include "agent/tools.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <unistd.h>
#include <utility>

#include "pack_turns.h"
#include "schema_check.h"
#include "studio/slug.h"
#include "tool_call.h"
#include "tool_registry.h"
#include "tpack/path.h"

namespace agent {
namespace {

// Ids are compared and stored as text, and a lone surrogate escape has none:
// the reader gives "\ud800" and "\udc00" alike as U+FFFD, so two ids would
// become one. Such an id is refused rather than changed.
tpack::Status requireUnicodeIds(const Json& arguments) {
  const std::pair<std::string_view, std::string_view> ids[] = {
      {"pack_id", ""}, {"mod_id", ""}, {"mod", "id"}, {"changes", "id"}};
  for (const auto& [member, inner] : ids) {
    const Json* id = arguments.find(member);
    if (id != nullptr && !inner.empty()) id = id->find(inner);
    if (id == nullptr || !id->isString() || id->loneSurrogate().empty()) continue;
    const auto name = std::string(member) + (inner.empty() ? "" : ".") + std::string(inner);
    return tpack::Fail(name + ": no es texto Unicode válido (" + std::string(id->loneSurrogate()) +
                       " es medio par sustituto, sin su otra mitad)");
  }
  return {};
}

const ToolEntry* findTool(const std::vector<ToolEntry>& entries, std::string_view name) {
  const auto found = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.spec.name == name; });
  return found == entries.end() ? nullptr : &*found;
}

tpack::Result<std::string> runChecked(const ToolEntry& tool, ToolCall& call, const Json& arguments) {
  if (auto valid = checkSchema(tool.input, arguments); !valid) return tpack::Fail(valid.error());
  if (auto ids = requireUnicodeIds(arguments); !ids) return tpack::Fail(ids.error());
  auto text = arguments.dump();
  if (!text) return tpack::Fail(text.error());
  // The one boundary filter of the tools: nothing a handler throws (an
  // allocation, a library) escapes to the protocol.
  try {
    return tool.run(call, *text);
  } catch (const std::exception& error) {
    return tpack::Fail(std::string("fallo interno: ") + error.what());
  }
}

}  // namespace

tpack::Result<std::string> packSlug(std::string_view packId) {
  auto slug = studio::slugify(packId);
  if (slug.empty()) {
    return tpack::Fail("pack_id \"" + std::string(packId) +
                       "\" no da un id de pack: el studio solo conserva a-z, 0-9, - y _");
  }
  return slug;
}

tpack::Result<tpack::Manifest> loadPack(const studio::Workspace& workspace, const std::string& slug) {
  auto manifest = workspace.load(slug);
  if (manifest) return manifest;
  if (manifest.error().code() == std::errc::no_such_file_or_directory) {
    return tpack::Fail("no existe el pack " + slug);
  }
  return tpack::Fail(tpack::Error::Wrap("el manifest de " + slug + " no se lee", manifest.error()));
}

std::string absolutePath(std::string_view path) {
  if (path.starts_with('/')) return tpack::CleanPath(path);
  char* cwd = ::getcwd(nullptr, 0);
  const std::string base = cwd ? cwd : ".";
  std::free(cwd);
  return tpack::JoinPath({base, path});
}

Tools::Tools(StudioReporter& reporter, std::string workDir, tpack::Clock clock)
    : reporter_(reporter),
      clock_(std::move(clock)),
      turns_(std::make_unique<PackTurns>()),
      workDir_(std::move(workDir)) {
  ToolSet tools;
  addPackTools(tools);
  addModTools(tools);
  addFileTools(tools);
  entries_ = std::move(tools).take();

  JsonArray list;
  for (const auto& tool : entries_) {
    const auto& [name, title, description, hints] = tool.spec;
    list.emplace_back(JsonObject{
        {"name", Json(name)},
        {"title", Json(title)},
        {"description", Json(description)},
        {"inputSchema", tool.input},
        {"outputSchema", tool.output},
        {"annotations", JsonObject{{"title", Json(title)},
                                   {"readOnlyHint", hints.readOnly},
                                   {"destructiveHint", hints.destructive},
                                   {"idempotentHint", hints.idempotent},
                                   {"openWorldHint", false}}},
    });
  }
  // The schemas are made from this program's own records: a fault in one is a
  // bug to see at once.
  listJson_ = Json(std::move(list)).dump().value();
}

Tools::~Tools() = default;

bool Tools::has(std::string_view name) const { return findTool(entries_, name) != nullptr; }

ToolResult Tools::call(std::string_view name, const Json& arguments, CallControl& control) {
  const ToolEntry& tool = *findTool(entries_, name);
  const ToolContext context{studio::Workspace(workDir_, clock_, &removals_), reporter_, clock_, *turns_};
  ToolCall call(context, name, control);
  auto result = runChecked(tool, call, arguments);

  if (!result && isCancelled(result.error())) {
    if (call.started()) {
      auto message = "Cancelado " + std::string(name);
      if (!call.packId().empty()) message += " en " + call.packId();
      call.report("ok", std::move(message), call.packId());
    }
    return {.json = {}, .error = {}, .cancelled = true};
  }
  if (!result) {
    call.report("error", result.error().text(), call.packId());
    return {.json = {}, .error = result.error().text(), .cancelled = false};
  }
  call.report("ok", call.doneMessage(), call.packId());
  return {.json = std::move(*result), .error = {}, .cancelled = false};
}

}  // namespace agent
