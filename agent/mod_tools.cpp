// The tools on a pack's mod list: list and filter it, add, change and remove
// one entry. Each entry stays the exact JSON text the manifest holds
// (mod_list.h), so what the tools do not touch goes back as it came.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mod_filter.h"
#include "mod_list.h"
#include "schema_check.h"
#include "tool_registry.h"

namespace agent {
namespace {

// One entry of a pack's "mods" (docs/mod-entry.md). Members not named here are
// allowed and kept as they are.
constexpr std::string_view kModSchema = R"({
  "type": "object",
  "required": ["id"],
  "properties": {
    "id": {"type": "string", "minLength": 1,
           "description": "The mod's id, unique in the pack (its loader mod id or its platform slug)."},
    "displayName": {"type": "string", "description": "Name shown in the studio."},
    "version": {"type": "string"},
    "source": {
      "type": "object",
      "required": ["type"],
      "description": "Where the mod comes from: modrinth {project_id, version_id}, )"
                                        R"(curseforge {project_id, file_id}, url {url} or local.",
      "properties": {
        "type": {"type": "string", "enum": ["modrinth", "curseforge", "url", "local"]},
        "project_id": {"type": ["string", "integer"]},
        "version_id": {"type": "string"},
        "file_id": {"type": ["string", "integer"]},
        "url": {"type": "string"}
      }
    },
    "studio": {"type": "object", "properties": {"platform": {"type": "string"}}},
    "compatibility": {
      "type": "object",
      "description": "The file to download, by game version then loader: )"
                                        R"({\"1.21.1\": {\"neoforge\": {filename, url, sha1, sha512, size}}}.",
      "additionalProperties": {
        "type": "object",
        "additionalProperties": {
          "type": "object",
          "properties": {
            "filename": {"type": "string"},
            "url": {"type": "string"},
            "sha1": {"type": "string"},
            "sha512": {"type": "string"},
            "size": {"type": "integer", "minimum": 0}
          }
        }
      }
    }
  }
})";

// The mod entry's schema: a constant of this file, so a fault in it is a bug
// to see at once.
Json modSchema() {
  // Parsed once, on the first call, and kept for the life of the program; each call returns a copy
  // of the parsed schema.
  static const Json schema = Json::parse(kModSchema).value();
  return schema;
}

// A schema that only asks for an object; it is the shape given for update_mod's changes and for
// the mod in the add and update results.
Json anyObject() { return Json(JsonObject{{"type", Json("object")}}); }

// The items carry only a description, so the list result does not promise that every entry it
// returns matches the mod schema, since entries go out as the manifest holds them.
Json modEntries() {
  return Json(JsonObject{{"type", Json("array")},
                         {"items", Json(JsonObject{{"description", Json("A mod entry, as the pack holds it.")}})}});
}

// ---- Records --------------------------------------------------------------------

struct ListArguments {
  std::string PackID;
  std::string Query;
};

// Mod stays raw JSON; it is described to the client by modSchema through its field below.
struct AddArguments {
  std::string PackID;
  tpack::json::RawJSON Mod;
};

// ModID finds the entry to change, and Changes is a merge patch applied to that entry.
struct UpdateArguments {
  std::string PackID;
  std::string ModID;
  tpack::json::RawJSON Changes;
};

struct RemoveArguments {
  std::string PackID;
  std::string ModID;
};

// Mods holds the matching entries' raw text, and Total counts the whole list, not just the
// matches.
struct ModsFound {
  std::vector<tpack::json::RawJSON> Mods;
  std::int64_t Total = 0;
};

struct ModAdded {
  tpack::json::RawJSON Mod;
  std::int64_t Count = 0;
};

struct ModUpdated {
  tpack::json::RawJSON Mod;
};

struct ModRemoved {
  std::string Removed;
  std::int64_t Count = 0;
};

}  // namespace
}  // namespace agent

namespace tpack::json {

template <>
struct Schema<agent::ListArguments> {
  using A = agent::ListArguments;
  static constexpr auto members = std::tuple{
      agent::toolField("pack_id", &A::PackID, agent::kRequired | agent::kNotEmpty, agent::kPackIdText),
      agent::toolField("query", &A::Query, agent::kOptional, "Text to look for; empty lists every mod."),
  };
};

template <>
struct Schema<agent::AddArguments> {
  using A = agent::AddArguments;
  // pack_id must be given and not empty, and mod is described by the full mod schema.
  static constexpr auto members = std::tuple{
      agent::toolField("pack_id", &A::PackID, agent::kRequired | agent::kNotEmpty, agent::kPackIdText),
      agent::toolField("mod", &A::Mod, agent::kRequired, {}, &agent::modSchema),
  };
};

template <>
struct Schema<agent::UpdateArguments> {
  using A = agent::UpdateArguments;
  static constexpr auto members = std::tuple{
      agent::toolField("pack_id", &A::PackID, agent::kRequired | agent::kNotEmpty, agent::kPackIdText),
      agent::toolField("mod_id", &A::ModID, agent::kRequired | agent::kNotEmpty),
      agent::toolField("changes", &A::Changes, agent::kRequired, {}, &agent::anyObject),
  };
};

template <>
struct Schema<agent::RemoveArguments> {
  using A = agent::RemoveArguments;
  static constexpr auto members = std::tuple{
      agent::toolField("pack_id", &A::PackID, agent::kRequired | agent::kNotEmpty, agent::kPackIdText),
      agent::toolField("mod_id", &A::ModID, agent::kRequired | agent::kNotEmpty),
  };
};

template <>
struct Schema<agent::ModsFound> {
  using R = agent::ModsFound;
  static constexpr auto members = std::tuple{
      agent::toolField("mods", &R::Mods, agent::kOptional, {}, &agent::modEntries),
      agent::toolField("total", &R::Total, agent::kAtLeastZero, "The number of mods in the pack."),
  };
};

template <>
struct Schema<agent::ModAdded> {
  using R = agent::ModAdded;
  static constexpr auto members = std::tuple{
      agent::toolField("mod", &R::Mod, agent::kOptional, {}, &agent::anyObject),
      agent::toolField("count", &R::Count, agent::kAtLeastZero),
  };
};

template <>
struct Schema<agent::ModUpdated> {
  static constexpr auto members =
      std::tuple{agent::toolField("mod", &agent::ModUpdated::Mod, agent::kOptional, {}, &agent::anyObject)};
};

template <>
struct Schema<agent::ModRemoved> {
  using R = agent::ModRemoved;
  static constexpr auto members = std::tuple{
      field("removed", &R::Removed),
      agent::toolField("count", &R::Count, agent::kAtLeastZero),
  };
};

}  // namespace tpack::json

namespace agent {
namespace {

// What the page shows of a value: text as it is, anything else nothing.
std::string textOf(const Json* value) { return value != nullptr && value->isString() ? value->asString() : ""; }

// The mod's name as the page shows it: its displayName, else its id.
std::string modName(const Json& mod) {
  // A displayName that is missing, not a string or empty falls back to the id, so {"id":"sodium"}
  // shows as "sodium".
  auto name = textOf(mod.find("displayName"));
  return name.empty() ? textOf(mod.find("id")) : name;
}

// The pack's mods, taken out of the manifest to be read or changed.
tpack::Result<ModList> modsOf(tpack::Manifest& manifest, const std::string& slug) {
  // The list is moved out of the manifest, which leaves manifest.Mods emptied; editMods puts the
  // edited list back, and listMods only reads its own loaded copy.
  auto mods = ModList::read(std::move(manifest.Mods));
  // Read errors are prefixed with the pack they came from.
  if (!mods) return tpack::Fail(tpack::Error::Wrap("el manifest de " + slug, mods.error()));
  return mods;
}

// A change of a pack's mod list: `edit` gets the list, and the list it leaves
// is saved, all under the pack's lock. `modId`, when given, names a mod that
// must be in the list; `edit` then gets its index too.
using ModEditor = std::function<tpack::Status(ModList& mods, std::size_t index)>;

// The pack's turn is taken before the manifest is read, and the read, the edit and the write all
// run inside workspace().change. This means a check made in `edit` (such as a duplicate id) sees
// the same list that gets saved.
tpack::Status editMods(ToolCall& call, const std::string& slug, const std::string* modId, const ModEditor& edit) {
  call.takeTurn(slug);
  auto saved = call.workspace().change(slug, [&](tpack::Manifest& manifest) -> tpack::Status {
    auto mods = modsOf(manifest, slug);
    if (!mods) return tpack::Fail(mods.error());
    // With no modId the index stays 0, and the editors that pass nullptr ignore it.
    std::size_t index = 0;
    if (modId != nullptr) {
      const auto found = mods->find(*modId);
      if (!found) return tpack::Fail("no hay ningún mod con id " + *modId + " en " + slug);
      index = *found;
    }
    // A failed edit returns before the list is handed back, so the change callback reports the
    // failure instead of a result.
    if (auto edited = edit(*mods, index); !edited) return edited;
    // take() hands the list's text, with untouched entries byte for byte, back as the manifest's
    // raw member.
    manifest.Mods = std::move(*mods).take();
    return {};
  });
  if (!saved) return tpack::Fail(saved.error());
  return {};
}

// ---- The tools ------------------------------------------------------------------

tpack::Result<ModsFound> listMods(ToolCall& call, const ListArguments& args) {
  auto slug = packSlug(args.PackID);
  if (!slug) return tpack::Fail(slug.error());
  // Reading only: no turn is taken, because nothing is written.
  auto manifest = loadPack(call.workspace(), *slug);
  if (!manifest) return tpack::Fail(manifest.error());
  auto mods = modsOf(*manifest, *slug);
  if (!mods) return tpack::Fail(mods.error());
  const ModFilter filter(args.Query);
  ModsFound found;
  for (std::size_t i = 0; i < mods->size(); ++i) {
    // The filter sees each entry's raw text, and a match is copied out as that same text.
    if (filter.matches(mods->entry(i))) found.Mods.emplace_back(std::string(mods->entry(i)));
  }
  // This is the size of the whole list, so 3 matches out of 40 mods give Total 40 and a message of
  // "(3 de 40)".
  found.Total = static_cast<std::int64_t>(mods->size());
  call.done("Leídos los mods de " + *slug + " (" + std::to_string(found.Mods.size()) + " de " +
            std::to_string(mods->size()) + ")");
  return found;
}

tpack::Result<ModAdded> addMod(ToolCall& call, const AddArguments& args) {
  auto slug = packSlug(args.PackID);
  if (!slug) return tpack::Fail(slug.error());
  // An absent argument is parsed as null.
  auto mod = Json::parse(args.Mod.text.value_or("null"));
  if (!mod) return tpack::Fail(mod.error());
  // This reads "id" as a string with no check, which relies on the mod having the string id that
  // modSchema requires.
  const auto& id = mod->find("id")->asString();
  // The entry stored is the parsed value laid out again by dump(), not the client's own text; that
  // same text is what the result returns.
  auto entry = mod->dump();
  if (!entry) return tpack::Fail(entry.error());
  // Set inside the editor, so it holds the list's size after the append only when the edit
  // succeeded.
  std::size_t count = 0;
  auto added = editMods(call, *slug, nullptr, [&](ModList& mods, std::size_t) -> tpack::Status {
    // The duplicate check runs on the list read under the turn, so two add_mod calls with one id
    // cannot both pass it.
    if (mods.find(id)) return tpack::Fail("ya hay un mod con id " + id + " en " + *slug);
    // The start is announced only after the check, so a refused add shows no progress.
    call.start("Añadiendo " + modName(*mod) + " a " + *slug + "…", *slug);
    mods.append(*entry);
    count = mods.size();
    return {};
  });
  if (!added) return tpack::Fail(added.error());
  call.done("Añadido " + modName(*mod) + " a " + *slug);
  // The appended text has already been copied into the list, which is why the entry can be moved
  // into the result here.
  return ModAdded{tpack::json::RawJSON(std::move(*entry)), static_cast<std::int64_t>(count)};
}

tpack::Result<ModUpdated> updateMod(ToolCall& call, const UpdateArguments& args) {
  auto slug = packSlug(args.PackID);
  if (!slug) return tpack::Fail(slug.error());
  // Absent changes become {}, which merges nothing.
  auto changes = Json::parse(args.Changes.text.value_or("{}"));
  if (!changes) return tpack::Fail(changes.error());
  const auto& id = args.ModID;
  std::string merged;
  std::string name;
  auto updated = editMods(call, *slug, &id, [&](ModList& mods, std::size_t index) -> tpack::Status {
    // The patch works on the raw entry, so members it does not name keep their exact text and
    // place.
    auto patched = mergePatch(mods.entry(index), *changes);
    if (!patched) return tpack::Fail(patched.error());
    auto mod = Json::parse(*patched);
    if (!mod) return tpack::Fail(mod.error());
    // Only what the changes touch is checked: a member the studio never wrote
    // the way the schema says stays the owner's business until it is changed.
    JsonObject touched;
    // Only "id" and the members named in the changes are checked. For example, with changes
    // {"version":"2.0","source":null}, touched holds id and version, and source, now removed, is
    // not in the merged mod at all.
    for (const auto& [key, value] : mod->asObject()) {
      if (key == "id" || changes->find(key) != nullptr) touched.emplace_back(key, value);
    }
    // Because "id" is always kept in touched, the schema's rules on id (a string of at least one
    // character) are checked again on every update.
    if (auto valid = checkSchema(modSchema(), Json(std::move(touched)), "mod"); !valid) {
      return tpack::Fail(tpack::Error::Wrap("con esos cambios el mod no sería válido", valid.error()));
    }
    const auto& newId = mod->find("id")->asString();
    // A rename is refused when another entry already has the new id. When the id is unchanged the
    // lookup is skipped, since it would only find this entry.
    if (newId != id && mods.find(newId)) return tpack::Fail("ya hay un mod con id " + newId + " en " + *slug);
    // Kept outside the editor for the "done" message, which is sent after the save.
    name = modName(*mod);
    call.start("Actualizando " + name + " en " + *slug + "…", *slug);
    // replace() reads `patched` before it is moved into `merged`, so these two lines must stay in
    // this order.
    mods.replace(index, *patched);
    merged = std::move(*patched);
    return {};
  });
  if (!updated) return tpack::Fail(updated.error());
  call.done("Actualizado " + name + " en " + *slug);
  return ModUpdated{tpack::json::RawJSON(std::move(merged))};
}

tpack::Result<ModRemoved> removeMod(ToolCall& call, const RemoveArguments& args) {
  auto slug = packSlug(args.PackID);
  if (!slug) return tpack::Fail(slug.error());
  std::size_t count = 0;
  // Passing the id makes editMods refuse a missing mod before this editor runs.
  auto removed = editMods(call, *slug, &args.ModID, [&](ModList& mods, std::size_t index) -> tpack::Status {
    // The progress text shows the id, not the name, because the entry is never parsed here.
    call.start("Quitando " + args.ModID + " de " + *slug + "…", *slug);
    mods.erase(index);
    // The count left after the erase, for example 12 entries before become 11.
    count = mods.size();
    return {};
  });
  if (!removed) return tpack::Fail(removed.error());
  call.done("Quitado " + args.ModID + " de " + *slug);
  return ModRemoved{args.ModID, static_cast<std::int64_t>(count)};
}

}  // namespace

// Registers the four mod tools: list is read-only and idempotent, add has no hints, and update and
// remove are marked destructive.
void addModTools(ToolSet& tools) {
  tools.add<ListArguments, ModsFound>(
      {.name = "list_mods",
       .title = "Listar mods",
       .description = "The pack's mods, optionally filtered as the studio's filter does: the query, trimmed and in "
                      "any case, found in the mod's name, id or source type. total is the number of mods in the pack.",
       .hints = {.readOnly = true, .idempotent = true}},
      listMods);
  tools.add<AddArguments, ModAdded>(
      {.name = "add_mod",
       .title = "Añadir mod",
       .description = "Appends a mod entry to the pack's mod list. inspect_jar gives the data of a jar; record the "
                      "file under compatibility, keyed by the pack's game version and loader. Refuses an id already "
                      "in the list.",
       .hints = {}},
      addMod);
  tools.add<UpdateArguments, ModUpdated>(
      {.name = "update_mod",
       .title = "Cambiar mod",
       .description = "Merges changes into one mod entry (JSON Merge Patch): a member set to null is removed, an "
                      "object merges into an object, any other value replaces. Other mods and members stay as they "
                      "are.",
       .hints = {.destructive = true}},
      updateMod);
  tools.add<RemoveArguments, ModRemoved>({.name = "remove_mod",
                                          .title = "Quitar mod",
                                          .description = "Removes one mod entry from the pack's mod list.",
                                          .hints = {.destructive = true}},
                                         removeMod);
}

}  // namespace agent
