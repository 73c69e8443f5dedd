// The tools on a pack as a whole: list the packs, read one, create one, change
// its identity, versions, policy, updater or notes.
#include <string>
#include <sys/stat.h>
#include <vector>

#include "tool_registry.h"
#include "tpack/manifest.h"
#include "tpack/path.h"

namespace agent {
namespace {

// ---- Records --------------------------------------------------------------------

struct NoArguments {};

struct PackArguments {
  std::string PackID;
};

struct CreateArguments {
  std::string PackID;
  std::string DisplayName;
};

// Changes is a raw object whose allowed members come from manifestChanges().
struct UpdateArguments {
  std::string PackID;
  tpack::json::RawJSON Changes;  // an object that manifestChanges() admits
};

// A pack as list_packs shows it; "error" only for a pack whose manifest does
// not read, named then by its folder.
struct PackSummary {
  std::string ID;
  std::string DisplayName;
  std::string PackVersion;
  std::string Author;
  std::string Loader;
  std::string Error;
};

struct PackList {
  std::vector<PackSummary> Packs;
};

struct ManifestResult {
  tpack::Manifest Manifest;
};

}  // namespace
}  // namespace agent

// No members, so list_packs takes no arguments.
template <>
struct tpack::json::Schema<agent::NoArguments> {
  static constexpr auto members = std::tuple{};
};

template <>
struct tpack::json::Schema<agent::PackArguments> {
  using A = agent::PackArguments;
  static constexpr auto members =
      std::tuple{agent::toolField("pack_id", &A::PackID, agent::kRequired | agent::kNotEmpty, agent::kPackIdText)};
};

template <>
struct tpack::json::Schema<agent::CreateArguments> {
  using A = agent::CreateArguments;
  static constexpr auto members = std::tuple{
      agent::toolField("pack_id", &A::PackID, agent::kRequired | agent::kNotEmpty, agent::kPackIdText),
      agent::toolField("display_name", &A::DisplayName, agent::kRequired, "Name shown to players; empty takes the id."),
  };
};

namespace agent {
namespace {
// Declared ahead because the schema specialization below takes &agent::manifestChanges before its
// definition further down.
Json manifestChanges();
}
}  // namespace agent

template <>
struct tpack::json::Schema<agent::UpdateArguments> {
  using A = agent::UpdateArguments;
  static constexpr auto members = std::tuple{
      agent::toolField("pack_id", &A::PackID, agent::kRequired | agent::kNotEmpty, agent::kPackIdText),
      agent::toolField("changes", &A::Changes, agent::kRequired,
                       "Only the members given change; everything else stays as it is.", &agent::manifestChanges),
  };
};

template <>
struct tpack::json::Schema<agent::PackSummary> {
  using P = agent::PackSummary;
  static constexpr auto members = std::tuple{
      field("id", &P::ID),
      field("display_name", &P::DisplayName),
      field("pack_version", &P::PackVersion),
      field("author", &P::Author),
      field("loader", &P::Loader),
      field("error", &P::Error, Omit::kWhenEmpty),
  };
};

template <>
struct tpack::json::Schema<agent::PackList> {
  static constexpr auto members = std::tuple{field("packs", &agent::PackList::Packs)};
};

template <>
struct tpack::json::Schema<agent::ManifestResult> {
  static constexpr auto members = std::tuple{field("manifest", &agent::ManifestResult::Manifest)};
};

namespace agent {
namespace {

// What update_pack may not change: what the studio keeps itself (format, id,
// icon, timestamps), and what other tools and files own (mods, repositories,
// the lists of inherited and excluded content). Any other member of the
// manifest, one added later too, is a change update_pack takes.
constexpr std::string_view kFixedMembers[] = {
    "format", "format_version", "id",     "icon",          "created_at",   "updated_at",
    "mods",   "repositories",   "assets", "inherits_from", "exclude_mods",
};
// Extra descriptions for changeable members. "updater.url" is written with a dot, which names the
// url member inside updater.
constexpr std::pair<std::string_view, std::string_view> kChangeDescriptions[] = {
    {"notes", "Release notes of this version, published in version.json."},
    {"updater.url", "version.json address; empty takes the studio's default."},
};

Json manifestChanges() {
  // The change schema is built from the Manifest's own schema without the fixed members, so a
  // member added to Manifest later becomes changeable with no edit here.
  auto schema = changesSchema<tpack::Manifest>({kFixedMembers, kChangeDescriptions});
  // Replaces whatever description the generated schema carried.
  schema.set("description", Json("Only the members given change; everything else stays as it is."));
  return schema;
}

// ---- The tools ------------------------------------------------------------------

tpack::Result<PackList> listPacks(ToolCall& call, const NoArguments&) {
  auto entries = call.workspace().list();
  if (!entries) return tpack::Fail(tpack::Error::Wrap("leer el espacio de trabajo", entries.error()));
  PackList list;
  for (auto& entry : *entries) {
    // Each summary field is moved out of the workspace's entry by name.
    list.Packs.push_back({std::move(entry["id"]), std::move(entry["display_name"]), std::move(entry["pack_version"]),
                          std::move(entry["author"]), std::move(entry["loader"]), std::move(entry["error"])});
  }
  call.done("Leída la lista de packs (" + std::to_string(list.Packs.size()) + ")");
  return list;
}

tpack::Result<ManifestResult> getPack(ToolCall& call, const PackArguments& args) {
  auto slug = packSlug(args.PackID);
  if (!slug) return tpack::Fail(slug.error());
  auto manifest = loadPack(call.workspace(), *slug);
  if (!manifest) return tpack::Fail(manifest.error());
  call.done("Leído el pack " + *slug);
  return ManifestResult{std::move(*manifest)};
}

tpack::Result<ManifestResult> createPack(ToolCall& call, const CreateArguments& args) {
  auto slug = packSlug(args.PackID);
  if (!slug) return tpack::Fail(slug.error());
  // The turn is taken before the existence check, so two create_pack calls for one slug cannot
  // both find the pack missing.
  call.takeTurn(*slug);
  struct stat st {};
  // lstat does not follow links, so even a dangling link named manifest.json counts as an existing
  // pack. Any lstat failure lets creation go on.
  if (::lstat(tpack::JoinPath({call.workspace().projectDir(*slug), "manifest.json"}).c_str(), &st) == 0) {
    return tpack::Fail("ya existe el pack " + *slug);
  }
  call.start("Creando el pack " + *slug + "…", *slug);
  auto manifest = call.workspace().create(*slug, args.DisplayName);
  if (!manifest) return tpack::Fail(tpack::Error::Wrap("crear " + *slug, manifest.error()));
  call.done("Creado el pack " + *slug);
  return ManifestResult{std::move(*manifest)};
}

// The names of the members a change object gives, in its order: "author, notes".
std::string changedNames(std::string_view changes) {
  // The parse result is ignored. Names gathered before a parse error are kept, and text that never
  // reaches a member gives "", which updatePack refuses. For example, {"author":"x","notes":"y"}
  // gives "author, notes".
  std::string names;
  (void)tpack::json::Parse(changes, [&](tpack::json::Value& root) {
    return root.forEachMember([&](std::string_view key, tpack::json::Value&) -> tpack::Status {
      names.append(names.empty() ? "" : ", ").append(key);
      return {};
    });
  });
  return names;
}

tpack::Result<ManifestResult> updatePack(ToolCall& call, const UpdateArguments& args) {
  auto slug = packSlug(args.PackID);
  if (!slug) return tpack::Fail(slug.error());
  const auto changed = changedNames(args.Changes.text.value_or("{}"));
  // An empty change is refused before the turn is taken, so nothing is locked or written.
  if (changed.empty()) return tpack::Fail("changes no pide ningún cambio");
  call.takeTurn(*slug);
  auto saved = call.workspace().change(*slug, [&](tpack::Manifest& manifest) -> tpack::Status {
    call.start("Actualizando " + *slug + "…", *slug);
    // Changes.text is present here, because an absent one would have given no names above.
    return applyChanges(manifest, *args.Changes.text);
  });
  if (!saved) return tpack::Fail(saved.error());
  call.done("Actualizado " + *slug + " (" + changed + ")");
  // The result is the manifest as it was saved, with the changes applied.
  return ManifestResult{std::move(*saved)};
}

}  // namespace

// Registers the four pack tools. update_pack is marked idempotent because applying the same
// changes twice leaves the same manifest.
void addPackTools(ToolSet& tools) {
  tools.add<NoArguments, PackList>(
      {.name = "list_packs",
       .title = "Listar packs",
       .description = "Lists the packs in the studio's workspace: id, name, version, author and loader of each.",
       .hints = {.readOnly = true, .idempotent = true}},
      listPacks);
  tools.add<PackArguments, ManifestResult>(
      {.name = "get_pack",
       .title = "Ver pack",
       .description = "The pack's whole manifest.json: identity, policy, updater, mods and notes.",
       .hints = {.readOnly = true, .idempotent = true}},
      getPack);
  tools.add<CreateArguments, ManifestResult>(
      {.name = "create_pack",
       .title = "Crear pack",
       .description = "Creates a new pack as the studio's \"Nuevo pack\" does (game 1.21.1, NeoForge, version 0.1.0). "
                      "Refuses an id that already names a pack.",
       .hints = {}},
      createPack);
  tools.add<UpdateArguments, ManifestResult>(
      {.name = "update_pack",
       .title = "Cambiar datos del pack",
       .description = "Changes the pack's identity, versions, policy, updater or release notes. Only the members "
                      "given change.",
       .hints = {.idempotent = true}},
      updatePack);
}

}  // namespace agent
