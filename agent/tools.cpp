#include "agent/tools.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cwctype>
#include <functional>
#include <optional>
#include <stop_token>
#include <sys/stat.h>
#include <unistd.h>

#include "jar_info.h"
#include "mod_list.h"
#include "schema_check.h"
#include "shell/shell.h"
#include "studio/app.h"
#include "studio/slug.h"
#include "tpack/feed.h"
#include "tpack/file_io.h"
#include "tpack/manifest.h"
#include "tpack/path.h"
#include "tpack/text.h"
#include "tpack/unique_fd.h"

namespace agent {

using Handler = tpack::Result<Json> (*)(Tools::Call&, const Json& arguments);

struct Tools::Definition {
  std::string name;
  std::string title;
  std::string description;
  std::string inputSchema;  // JSON text, as tools/list shows it
  std::string outputSchema;  // JSON text
  bool readOnly = false;
  bool destructive = false;
  bool idempotent = false;
  Handler handler = nullptr;
};

namespace {

// ---- The studio's core, without a window ---------------------------------

// The agent's shell: no window and no page. Its file dialogs answer with the
// path the tool was given, so the App's import and export run exactly as they
// do for a user who picked that file; a save dialog without a path takes
// the name the App suggests inside `saveFolder`. The events the App sends its
// page go to `onEvent`, on the thread of the operation that sent them.
class ToolShell final : public shell::Shell {
 public:
  using EventSink = std::function<void(std::string_view event, std::string_view json)>;
  ToolShell(std::string chosenPath, EventSink onEvent)
      : chosenPath_(std::move(chosenPath)), onEvent_(std::move(onEvent)) {}

  void minimise() override {}
  void toggleMaximise() override {}
  void quit() override {}
  void logError(std::string_view line) override {
    std::fprintf(stderr, "tavro-mcp: %.*s\n", static_cast<int>(line.size()), line.data());
  }
  void emit(std::string_view event, std::string_view json) override { onEvent_(event, json); }
  tpack::Result<std::string> openFileDialog(const shell::OpenDialogOptions&) override { return chosenPath_; }
  void setSaveFolder(std::string folder) { saveFolder_ = std::move(folder); }
  tpack::Result<std::string> saveFileDialog(const shell::SaveDialogOptions& options) override {
    if (!chosenPath_.empty()) return chosenPath_;
    return tpack::JoinPath({saveFolder_, options.suggestedName});
  }

 private:
  std::string chosenPath_;
  EventSink onEvent_;
  std::string saveFolder_;
};

// ---- Small helpers ------------------------------------------------------------

std::string quoted(std::string_view text) {
  std::string out(1, '"');
  out.append(text);
  out += '"';
  return out;
}

const std::string& textArg(const Json& arguments, std::string_view key) {
  static const std::string kEmpty;
  const Json* value = arguments.find(key);
  return value && value->isString() ? value->asString() : kEmpty;
}

// A path as the tools report it: relative ones are taken from the directory the
// agent runs in.
std::string absolutePath(const std::string& path) {
  if (path.starts_with('/')) return tpack::CleanPath(path);
  char* cwd = ::getcwd(nullptr, 0);
  const std::string base = cwd ? cwd : ".";
  std::free(cwd);
  return tpack::JoinPath({base, path});
}

std::string baseName(std::string_view path) { return std::string(path.substr(path.rfind('/') + 1)); }

bool isMissing(const tpack::Error& error) { return error.code() == std::errc::no_such_file_or_directory; }

tpack::Status requireFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return tpack::Fail("no existe el archivo " + path);
    return tpack::Fail(tpack::SystemError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return tpack::Fail(path + " no es un archivo");
  return {};
}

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

tpack::Result<std::string> slugArg(const Json& arguments) {
  const auto& id = textArg(arguments, "pack_id");
  auto slug = studio::slugify(id);
  if (slug.empty()) {
    return tpack::Fail("pack_id " + quoted(id) + " no da un id de pack: el studio solo conserva a-z, 0-9, - y _");
  }
  return slug;
}

Json manifestJson(const tpack::Manifest& manifest) {
  // The record was read or written just now, so its raw members are valid JSON.
  return Json::raw(tpack::EncodeManifest(manifest).value_or("null"));
}

// What the studio's page shows of a value: text as it is, numbers and
// booleans as written, anything else nothing.
std::string shownText(const Json* value) {
  if (value == nullptr) return {};
  if (value->isRaw()) {
    auto parsed = Json::parse(value->rawText());
    return parsed ? shownText(&*parsed) : std::string();
  }
  if (value->isString()) return value->asString();
  if (value->isNumber()) return value->numberText();
  if (value->isBool()) return value->asBool() ? "true" : "false";
  return {};
}

// The mod's name as the page shows it: its displayName, else its id.
std::string modName(const Json& mod) {
  auto name = shownText(mod.find("displayName"));
  return name.empty() ? shownText(mod.find("id")) : name;
}

// ---- The page's mod filter ----------------------------------------------------

// What JavaScript's String.prototype.trim() takes off both ends.
bool isTrimmed(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0xa0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000 || cp == 0xfeff;
}

// Lower case by Unicode's simple mapping, as far as the C library knows it.
std::u32string lowered(std::u32string text) {
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  for (auto& cp : text) {
    if (cp >= U'A' && cp <= U'Z') {
      cp = cp - U'A' + U'a';
    } else if (cp >= 0x80 && utf8 != nullptr) {
      cp = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), utf8));
    }
  }
  return text;
}

// The page's filter: the query trimmed and lower-cased is looked for in the
// mod's displayName, id and source type, joined by spaces and lower-cased.
class ModFilter {
 public:
  explicit ModFilter(std::string_view query) {
    auto text = tpack::DecodeUtf8(query);
    const auto first = std::find_if_not(text.begin(), text.end(), isTrimmed);
    const auto last = std::find_if_not(text.rbegin(), text.rend(), isTrimmed).base();
    query_ = first < last ? lowered(std::u32string(first, last)) : std::u32string();
  }

  bool matches(const Json& mod) const {
    if (query_.empty()) return true;
    const Json* source = mod.find("source");
    std::string typeText;
    if (source != nullptr && source->isRaw()) {
      auto parsed = Json::parse(source->rawText());
      if (parsed) typeText = shownText(parsed->find("type"));
    }
    const auto haystack = shownText(mod.find("displayName")) + " " + shownText(mod.find("id")) + " " + typeText;
    return lowered(tpack::DecodeUtf8(haystack)).find(query_) != std::u32string::npos;
  }

 private:
  std::u32string query_;
};

}  // namespace

// ---- One call -----------------------------------------------------------------

class Tools::Call {
 public:
  Call(Tools& tools, std::string_view tool, CallControl& control) : tools_(tools), tool_(tool), control_(control) {}

  // The studio's core for this call, made once. Its dialogs answer with
  // `chosenPath`, or for a save without one, the suggested name inside the
  // folder given to saveInto().
  //
  // Every call has an App of its own, which is also its cancel scope: the
  // client's cancel runs that App's CancelOperation, which stops the export or
  // import it runs and no other call's.
  studio::App& core(std::string chosenPath = {}) {
    if (app_) return *app_;
    shell_ = std::make_unique<ToolShell>(
        std::move(chosenPath), [this](std::string_view event, std::string_view json) { onAppEvent(event, json); });
    app_ = std::make_unique<studio::App>();
    app_->clock = tools_.clock_;
    app_->sweepOnStartup = false;  // the program swept once when it started
    // startup resolves the workspace as the studio does and makes it; the App
    // has no bridge starter here. Its shutdown is never called: it would remove
    // the running studio's lock file.
    app_->startup(shell_.get());
    cancelHook_.emplace(control_.stopToken(), CancelApp{app_.get()});
    return *app_;
  }

  void saveInto(std::string folder) { shell_->setSaveFolder(std::move(folder)); }

  // Loads a pack by its slug, with the studio's own reading rules.
  tpack::Result<tpack::Manifest> loadPack(const std::string& slug) {
    auto manifest = core().LoadProject(slug);
    if (manifest) return manifest;
    if (isMissing(manifest.error())) return tpack::Fail("no existe el pack " + slug);
    return tpack::Fail(tpack::Error::Wrap("el manifest de " + slug + " no se lee", manifest.error()));
  }

  // Reads, changes and saves a pack under its lock, which every program that
  // edits packs takes (App::changeProject): the manifest as saved. Laying it
  // out again as the tool's result costs as much as the save itself, so only
  // a tool that returns it does so.
  tpack::Result<tpack::Manifest> changePack(const std::string& slug,
                                            const std::function<tpack::Status(tpack::Manifest&)>& change) {
    return core().changeProject(slug, change);
  }

  // Holds off other calls on the same pack until the call ends.
  void lockPack(const std::string& slug) {
    packLock_ = tools_.packLock(slug);
    held_ = std::unique_lock(*packLock_);
  }

  void start(std::string message, std::string packId) {
    started_ = true;
    packId_ = std::move(packId);
    report("start", std::move(message), packId_);
  }
  // The "ok" message, posted once the tool has succeeded.
  void done(std::string message, std::string packId = {}) {
    doneMessage_ = std::move(message);
    if (!packId.empty()) packId_ = std::move(packId);
  }

  bool cancelled() const { return control_.cancelled(); }

  // The last progress report of an export or import, once the tool's own work
  // after the App's is done too: everything of the archive's total (1 when
  // there was no archive, as for a legacy JSON import).
  void finishProgress(std::string_view message) {
    const auto total = archiveTotal_ > 0 ? archiveTotal_ : 1;
    control_.progress(total, total, message);
  }

  void report(std::string phase, std::string message, std::string packId) {
    studio::MCPActionEvent event;
    event.Tool = tool_;
    event.Phase = std::move(phase);
    event.Message = std::move(message);
    event.PackID = std::move(packId);
    event.At = tpack::FormatTimestamp(tools_.clock_());
    tools_.reporter_.post(std::move(event));
  }

  bool started() const { return started_; }
  const std::string& packId() const { return packId_; }
  const std::string& doneMessage() const { return doneMessage_; }
  const std::string& tool() const { return tool_; }

 private:
  struct CancelApp {
    studio::App* app;
    void operator()() const { app->CancelOperation(); }
  };

  // The App's "tpack:progress" events ({"op", "pack_id", "done", "total",
  // "file"}, bytes), on the thread running the export or import, passed on as
  // the client's progress with the file at work. The App's last one (all done)
  // is held back for finishProgress: the tool still has work after it.
  void onAppEvent(std::string_view event, std::string_view json) {
    if (event != "tpack:progress") return;
    if (cancelled()) {
      // A cancel read before the operation took its stop token missed it: each
      // CancelOperation stops only the operations running at that moment. Said
      // again from inside the operation, it lands at its next chunk.
      app_->CancelOperation();
      return;
    }
    const auto report = Json::parse(json);
    if (!report) return;
    const auto number = [&](std::string_view key) -> std::int64_t {
      const Json* value = report->find(key);
      return value && value->isNumber() ? value->asInteger().value_or(0) : 0;
    };
    const auto done = number("done");
    archiveTotal_ = number("total");
    if (done >= archiveTotal_) return;
    std::string message = textArg(*report, "op") == "export" ? "Exportando " : "Importando ";
    if (const auto& pack = textArg(*report, "pack_id"); !pack.empty()) message += pack + ": ";
    message += textArg(*report, "file");
    control_.progress(done, archiveTotal_, message);
  }

  Tools& tools_;
  std::string tool_;
  CallControl& control_;
  std::unique_ptr<ToolShell> shell_;
  std::unique_ptr<studio::App> app_;
  // Registered once the App exists, and gone before it: a cancel read while
  // the call ends waits for this hook to let go of the App.
  std::optional<std::stop_callback<CancelApp>> cancelHook_;
  std::int64_t archiveTotal_ = 0;  // the operation's thread only
  std::shared_ptr<std::mutex> packLock_;
  std::unique_lock<std::mutex> held_;
  bool started_ = false;
  std::string packId_;
  std::string doneMessage_;
};

namespace {

// A handler's way of saying it stopped because the call was cancelled.
tpack::Result<Json> cancelledResult() {
  return tpack::Fail(tpack::Error("cancelado", std::make_error_code(std::errc::operation_canceled)));
}
bool isCancelled(const tpack::Error& error) { return error.code() == std::errc::operation_canceled; }

// ---- The tools ------------------------------------------------------------------

tpack::Result<Json> listPacks(Tools::Call& call, const Json&) {
  auto entries = call.core().ListProjects();
  if (!entries) return tpack::Fail(tpack::Error::Wrap("leer el espacio de trabajo", entries.error()));
  JsonArray packs;
  for (const auto& entry : *entries) {
    JsonObject pack;
    for (const auto& [key, value] : entry) pack.emplace_back(key, Json(value));
    packs.emplace_back(std::move(pack));
  }
  call.done("Leída la lista de packs (" + std::to_string(packs.size()) + ")");
  return Json(JsonObject{{"packs", std::move(packs)}});
}

tpack::Result<Json> getPack(Tools::Call& call, const Json& arguments) {
  auto slug = slugArg(arguments);
  if (!slug) return tpack::Fail(slug.error());
  auto manifest = call.loadPack(*slug);
  if (!manifest) return tpack::Fail(manifest.error());
  call.done("Leído el pack " + *slug);
  return Json(JsonObject{{"manifest", manifestJson(*manifest)}});
}

tpack::Result<Json> createPack(Tools::Call& call, const Json& arguments) {
  auto slug = slugArg(arguments);
  if (!slug) return tpack::Fail(slug.error());
  auto& app = call.core();
  call.lockPack(*slug);
  struct stat st {};
  if (::lstat(tpack::JoinPath({app.workDir, *slug, "manifest.json"}).c_str(), &st) == 0) {
    return tpack::Fail("ya existe el pack " + *slug);
  }
  call.start("Creando el pack " + *slug + "…", *slug);
  auto manifest = app.NewProject(*slug, textArg(arguments, "display_name"));
  if (!manifest) return tpack::Fail(tpack::Error::Wrap("crear " + *slug, manifest.error()));
  call.done("Creado el pack " + *slug);
  return Json(JsonObject{{"manifest", manifestJson(*manifest)}});
}

// Sets the record's text members that `changes` names, in place.
void applyPackChanges(tpack::Manifest& manifest, const Json& changes) {
  const std::pair<std::string_view, std::string tpack::Manifest::*> texts[] = {
      {"display_name", &tpack::Manifest::DisplayName},
      {"author", &tpack::Manifest::Author},
      {"description", &tpack::Manifest::Description},
      {"copyright", &tpack::Manifest::Copyright},
      {"pack_version", &tpack::Manifest::PackVersion},
      {"game_version", &tpack::Manifest::GameVersion},
      {"loader", &tpack::Manifest::Loader},
      {"notes", &tpack::Manifest::Notes},
  };
  for (const auto& [key, member] : texts) {
    if (const Json* value = changes.find(key)) manifest.*member = value->asString();
  }
  if (const Json* policy = changes.find("policy")) {
    auto& p = manifest.Policy;
    const std::pair<std::string_view, bool tpack::Policy::*> flags[] = {
        {"is_protected_by_author", &tpack::Policy::IsProtectedByAuthor},
        {"allow_mod_auto_updates", &tpack::Policy::AllowModAutoUpdates},
        {"block_pack_mod_updates", &tpack::Policy::BlockPackModUpdates},
        {"allow_open_folder", &tpack::Policy::AllowOpenFolder},
        {"hide_mods_ui", &tpack::Policy::HideModsUI},
    };
    for (const auto& [key, member] : flags) {
      if (const Json* value = policy->find(key)) p.*member = value->asBool();
    }
    const std::pair<std::string_view, tpack::json::TextList tpack::Policy::*> lists[] = {
        {"default_resource_packs", &tpack::Policy::DefaultResourcePacks},
        {"default_shader_packs", &tpack::Policy::DefaultShaderPacks},
    };
    for (const auto& [key, member] : lists) {
      const Json* value = policy->find(key);
      if (value == nullptr) continue;
      std::vector<std::string> entries;
      for (const auto& entry : value->asArray()) entries.push_back(entry.asString());
      p.*member = std::move(entries);
    }
  }
  if (const Json* updater = changes.find("updater")) {
    if (const Json* url = updater->find("url")) manifest.Updater.URL = url->asString();
    if (const Json* channel = updater->find("channel")) manifest.Updater.Channel = channel->asString();
  }
}

tpack::Result<Json> updatePack(Tools::Call& call, const Json& arguments) {
  auto slug = slugArg(arguments);
  if (!slug) return tpack::Fail(slug.error());
  const Json& changes = *arguments.find("changes");
  if (changes.asObject().empty()) return tpack::Fail("changes no pide ningún cambio");
  call.lockPack(*slug);
  std::string changed;
  for (const auto& [key, value] : changes.asObject()) changed += (changed.empty() ? "" : ", ") + key;
  auto saved = call.changePack(*slug, [&](tpack::Manifest& manifest) -> tpack::Status {
    call.start("Actualizando " + *slug + "…", *slug);
    applyPackChanges(manifest, changes);
    return {};
  });
  if (!saved) return tpack::Fail(saved.error());
  call.done("Actualizado " + *slug + " (" + changed + ")");
  return Json(JsonObject{{"manifest", manifestJson(*saved)}});
}

// The pack's mods, taken out of the manifest to be read or changed.
tpack::Result<ModList> modsOf(tpack::Manifest& manifest, const std::string& slug) {
  auto mods = ModList::read(std::move(manifest.Mods));
  if (!mods) return tpack::Fail(tpack::Error::Wrap("el manifest de " + slug, mods.error()));
  return mods;
}

// A change of a pack's mod list: `edit` gets the list, and the list it leaves
// is saved, all under the pack's lock. `modId`, when given, names a mod that
// must be in the list; `edit` then gets its index too. The pack's slug, once
// saved.
using ModEditor = std::function<tpack::Status(ModList& mods, std::size_t index)>;

tpack::Result<std::string> editMods(Tools::Call& call, const Json& arguments, const std::string* modId,
                                    const ModEditor& edit) {
  auto slug = slugArg(arguments);
  if (!slug) return tpack::Fail(slug.error());
  call.lockPack(*slug);
  auto saved = call.changePack(*slug, [&](tpack::Manifest& manifest) -> tpack::Status {
    auto mods = modsOf(manifest, *slug);
    if (!mods) return tpack::Fail(mods.error());
    std::size_t index = 0;
    if (modId != nullptr) {
      const auto found = mods->find(*modId);
      if (!found) return tpack::Fail("no hay ningún mod con id " + *modId + " en " + *slug);
      index = *found;
    }
    if (auto edited = edit(*mods, index); !edited) return edited;
    manifest.Mods = std::move(*mods).take();
    return {};
  });
  if (!saved) return tpack::Fail(saved.error());
  return *slug;
}

tpack::Result<Json> listMods(Tools::Call& call, const Json& arguments) {
  auto slug = slugArg(arguments);
  if (!slug) return tpack::Fail(slug.error());
  auto manifest = call.loadPack(*slug);
  if (!manifest) return tpack::Fail(manifest.error());
  auto mods = modsOf(*manifest, *slug);
  if (!mods) return tpack::Fail(mods.error());
  const ModFilter filter(textArg(arguments, "query"));
  JsonArray found;
  for (std::size_t i = 0; i < mods->size(); ++i) {
    auto members = modMembers(mods->entry(i));
    if (!members) return tpack::Fail(members.error());
    if (filter.matches(Json(std::move(*members)))) found.push_back(Json::raw(std::string(mods->entry(i))));
  }
  call.done("Leídos los mods de " + *slug + " (" + std::to_string(found.size()) + " de " +
            std::to_string(mods->size()) + ")");
  const auto total = static_cast<std::int64_t>(mods->size());
  return Json(JsonObject{{"mods", std::move(found)}, {"total", total}});
}

tpack::Result<Json> addMod(Tools::Call& call, const Json& arguments) {
  const Json& mod = *arguments.find("mod");
  const auto& id = mod.find("id")->asString();
  auto entry = mod.dump();
  if (!entry) return tpack::Fail(entry.error());
  const auto pack = studio::slugify(textArg(arguments, "pack_id"));
  std::size_t count = 0;
  auto slug = editMods(call, arguments, nullptr, [&](ModList& mods, std::size_t) -> tpack::Status {
    if (mods.find(id)) return tpack::Fail("ya hay un mod con id " + id + " en " + pack);
    call.start("Añadiendo " + modName(mod) + " a " + pack + "…", pack);
    mods.append(*entry);
    count = mods.size();
    return {};
  });
  if (!slug) return tpack::Fail(slug.error());
  call.done("Añadido " + modName(mod) + " a " + *slug);
  return Json(JsonObject{{"mod", Json::raw(std::move(*entry))}, {"count", static_cast<std::int64_t>(count)}});
}

const Json& modSchema();

tpack::Result<Json> updateMod(Tools::Call& call, const Json& arguments) {
  const auto& id = textArg(arguments, "mod_id");
  const Json& changes = *arguments.find("changes");
  const auto pack = studio::slugify(textArg(arguments, "pack_id"));
  std::string merged;
  std::string name;
  auto slug = editMods(call, arguments, &id, [&](ModList& mods, std::size_t index) -> tpack::Status {
    auto patched = mergePatch(mods.entry(index), changes);
    if (!patched) return tpack::Fail(patched.error());
    auto mod = Json::parse(*patched);
    if (!mod) return tpack::Fail(mod.error());
    // Only what the changes touch is checked: a member the studio never wrote
    // the way the schema says stays the owner's business until it is changed.
    JsonObject touched;
    for (const auto& [key, value] : mod->asObject()) {
      if (key == "id" || changes.find(key) != nullptr) touched.emplace_back(key, value);
    }
    if (auto valid = checkSchema(modSchema(), Json(std::move(touched)), "mod"); !valid) {
      return tpack::Fail(tpack::Error::Wrap("con esos cambios el mod no sería válido", valid.error()));
    }
    const auto& newId = mod->find("id")->asString();
    if (newId != id && mods.find(newId)) return tpack::Fail("ya hay un mod con id " + newId + " en " + pack);
    name = modName(*mod);
    call.start("Actualizando " + name + " en " + pack + "…", pack);
    mods.replace(index, *patched);
    merged = std::move(*patched);
    return {};
  });
  if (!slug) return tpack::Fail(slug.error());
  call.done("Actualizado " + name + " en " + *slug);
  return Json(JsonObject{{"mod", Json::raw(std::move(merged))}});
}

tpack::Result<Json> removeMod(Tools::Call& call, const Json& arguments) {
  const auto& id = textArg(arguments, "mod_id");
  const auto pack = studio::slugify(textArg(arguments, "pack_id"));
  std::size_t count = 0;
  auto slug = editMods(call, arguments, &id, [&](ModList& mods, std::size_t index) -> tpack::Status {
    call.start("Quitando " + id + " de " + pack + "…", pack);
    mods.erase(index);
    count = mods.size();
    return {};
  });
  if (!slug) return tpack::Fail(slug.error());
  call.done("Quitado " + id + " de " + *slug);
  return Json(JsonObject{{"removed", Json(id)}, {"count", static_cast<std::int64_t>(count)}});
}

tpack::Result<Json> inspectJarTool(Tools::Call& call, const Json& arguments) {
  const auto path = absolutePath(textArg(arguments, "path"));
  auto info = inspectJar(path);
  if (!info) return tpack::Fail(info.error());
  call.done("Leído " + info->filename);
  return Json(JsonObject{
      {"filename", Json(info->filename)},
      {"size", Json(info->size)},
      {"sha1", Json(info->sha1)},
      {"sha512", Json(info->sha512)},
      {"loader", Json(info->loader)},
      {"mod_id", Json(info->modId)},
      {"display_name", Json(info->displayName)},
      {"version", Json(info->version)},
  });
}

// The picture at `path`, open, when it is a regular file that begins with the
// 8 bytes of every PNG. Checked on the descriptor the icon is then copied from:
// a path that turns into a fifo, or another file, after the check changes
// nothing.
tpack::Result<tpack::UniqueFd> openPng(const std::string& path) {
  auto picture = tpack::OpenRegularFile(path);
  if (!picture) {
    if (isMissing(picture.error())) return tpack::Fail("no existe el archivo " + path);
    return tpack::Fail(picture.error());
  }
  unsigned char head[8] = {};
  std::size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = ::pread(picture->get(), head + got, sizeof head - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tpack::Fail(tpack::SystemError("read", path, errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  static constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (got != sizeof head || !std::equal(head, head + 8, kSignature)) return tpack::Fail(path + " no es una imagen PNG");
  return picture;
}

tpack::Result<Json> setIcon(Tools::Call& call, const Json& arguments) {
  auto slug = slugArg(arguments);
  if (!slug) return tpack::Fail(slug.error());
  const auto path = absolutePath(textArg(arguments, "path"));
  auto picture = openPng(path);
  if (!picture) return tpack::Fail(picture.error());
  auto& app = call.core();
  call.lockPack(*slug);
  if (auto manifest = app.loadForChange(*slug); !manifest) return tpack::Fail(manifest.error());
  call.start("Cambiando el icono de " + *slug + "…", *slug);
  auto icon = app.setIconFromFile(*slug, picture->get(), path);
  if (!icon) return tpack::Fail(tpack::Error::Wrap("icono de " + *slug, icon.error()));
  call.done("Icono de " + *slug + " cambiado");
  return Json(JsonObject{{"icon", Json(*icon)}});
}

tpack::Result<Json> importPack(Tools::Call& call, const Json& arguments) {
  const auto path = absolutePath(textArg(arguments, "path"));
  if (auto file = requireFile(path); !file) return tpack::Fail(file.error());
  auto& app = call.core(path);
  if (call.cancelled()) return cancelledResult();
  call.start("Importando " + baseName(path) + "…", "");
  auto manifest = app.ImportTPack();
  if (!manifest) return tpack::Fail(tpack::Error::Wrap("importar " + baseName(path), manifest.error()));
  if (!*manifest) return tpack::Fail("importar " + baseName(path) + ": no se eligió archivo");
  call.finishProgress("Importado " + (*manifest)->ID);
  call.done("Importado " + (*manifest)->ID, (*manifest)->ID);
  return Json(JsonObject{{"manifest", manifestJson(**manifest)}});
}

tpack::Result<Json> exportPack(Tools::Call& call, const Json& arguments) {
  auto slug = slugArg(arguments);
  if (!slug) return tpack::Fail(slug.error());
  const auto& given = textArg(arguments, "path");
  const auto chosen = given.empty() ? std::string() : absolutePath(given);
  auto& app = call.core(chosen);
  call.saveInto(tpack::JoinPath({app.workDir, *slug, "exports"}));
  call.lockPack(*slug);
  if (auto manifest = call.loadPack(*slug); !manifest) return tpack::Fail(manifest.error());
  if (call.cancelled()) return cancelledResult();
  call.start("Exportando " + *slug + "…", *slug);
  auto archive = app.ExportTPack(*slug);
  if (!archive) return tpack::Fail(tpack::Error::Wrap("exportar " + *slug, archive.error()));
  // The archive is in place: the export has happened, and a cancel read from
  // here on only leaves the call unanswered.
  auto digest = tpack::FileSHA256(*archive);
  if (!digest) return tpack::Fail(tpack::Error::Wrap("exportado " + *archive + ", pero", digest.error()));
  struct stat st {};
  if (::stat(archive->c_str(), &st) != 0) return tpack::Fail(tpack::SystemError("stat", *archive, errno));
  call.finishProgress("Exportado " + baseName(*archive));
  call.done("Exportado " + baseName(*archive));
  return Json(JsonObject{
      {"path", Json(*archive)}, {"size", Json(static_cast<std::int64_t>(st.st_size))}, {"sha256", Json(*digest)}});
}

tpack::Result<Json> buildFeed(Tools::Call& call, const Json& arguments) {
  auto slug = slugArg(arguments);
  if (!slug) return tpack::Fail(slug.error());
  auto& app = call.core();
  call.lockPack(*slug);
  if (auto manifest = call.loadPack(*slug); !manifest) return tpack::Fail(manifest.error());
  call.start("Generando el version.json de " + *slug + "…", *slug);
  auto path = app.BuildUpdaterJSON(*slug, textArg(arguments, "download_url"));
  if (!path) return tpack::Fail(tpack::Error::Wrap("version.json de " + *slug, path.error()));
  auto feed = tpack::ReadFile(*path);
  if (!feed) return tpack::Fail(feed.error());
  call.done("Generado el version.json de " + *slug);
  return Json(JsonObject{{"path", Json(*path)}, {"feed", Json::raw(std::move(*feed))}});
}

// ---- The tool table ------------------------------------------------------------

constexpr std::string_view kPackId =
    R"({"type":"string","minLength":1,"description":"The pack's id as list_packs gives it. )"
    R"(Slugged as the studio does: \"Mi Pack\" is mi-pack."})";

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

constexpr std::string_view kManifestSchema = R"({
  "type": "object",
  "description": "The pack's manifest.json.",
  "required": ["id"],
  "properties": {
    "format": {"type": "string"}, "format_version": {"type": "integer"},
    "id": {"type": "string"}, "display_name": {"type": "string"}, "description": {"type": "string"},
    "author": {"type": "string"}, "copyright": {"type": "string"}, "icon": {"type": "string"},
    "game_version": {"type": "string"}, "loader": {"type": "string"}, "pack_version": {"type": "string"},
    "created_at": {"type": "string"}, "updated_at": {"type": "string"},
    "policy": {"type": ["object", "null"]}, "updater": {"type": ["object", "null"]},
    "mods": {"description": "The mod list: an array of mod entries, or null."},
    "repositories": {}, "notes": {"type": "string"}
  }
})";

std::string objectSchema(std::string_view properties, std::string_view required) {
  return R"({"type":"object","properties":{)" + std::string(properties) + R"(},"required":[)" + std::string(required) +
         R"(],"additionalProperties":false})";
}

std::string manifestResult() { return objectSchema(R"("manifest":)" + std::string(kManifestSchema), R"("manifest")"); }

std::string text(std::string_view description) {
  return R"({"type":"string","description":")" + std::string(description) + R"("})";
}

const Json& modSchema() {
  static const Json schema = Json::parse(kModSchema).value();
  return schema;
}

std::vector<Tools::Definition> makeDefinitions() {
  const std::string packId = R"("pack_id":)" + std::string(kPackId);
  const std::string mod(kModSchema);
  const std::string policy = R"({"type":"object","additionalProperties":false,"properties":{
      "is_protected_by_author":{"type":"boolean"},"allow_mod_auto_updates":{"type":"boolean"},
      "block_pack_mod_updates":{"type":"boolean"},"allow_open_folder":{"type":"boolean"},
      "default_resource_packs":{"type":"array","items":{"type":"string"}},
      "default_shader_packs":{"type":"array","items":{"type":"string"}},"hide_mods_ui":{"type":"boolean"}}})";
  const std::string changes = R"({"type":"object","additionalProperties":false,
      "description":"Only the members given change; everything else stays as it is.","properties":{
      "display_name":{"type":"string"},"author":{"type":"string"},"description":{"type":"string"},
      "copyright":{"type":"string"},"pack_version":{"type":"string"},"game_version":{"type":"string"},
      "loader":{"type":"string"},
      "notes":{"type":"string","description":"Release notes of this version, published in version.json."},
      "policy":)" + policy + R"(,
      "updater":{"type":"object","additionalProperties":false,"properties":{
        "url":{"type":"string","description":"version.json address; empty takes the studio's default."},
        "channel":{"type":"string"}}}}})";
  const std::string packSummary = R"({"type":"object","required":["id","display_name","pack_version","author","loader"],
      "properties":{"id":{"type":"string"},"display_name":{"type":"string"},"pack_version":{"type":"string"},
      "author":{"type":"string"},"loader":{"type":"string"}}})";
  const std::string mods = R"({"type":"array","items":{"description":"A mod entry, as the pack holds it."}})";

  return {
      {"list_packs", "Listar packs",
       "Lists the packs in the studio's workspace: id, name, version, author and loader of each.", objectSchema("", ""),
       objectSchema(R"("packs":{"type":"array","items":)" + packSummary + "}", R"("packs")"), true, false, true,
       listPacks},
      {"get_pack", "Ver pack", "The pack's whole manifest.json: identity, policy, updater, mods and notes.",
       objectSchema(packId, R"("pack_id")"), manifestResult(), true, false, true, getPack},
      {"create_pack", "Crear pack",
       "Creates a new pack as the studio's \"Nuevo pack\" does (game 1.21.1, NeoForge, version 0.1.0). Refuses an id "
       "that already names a pack.",
       objectSchema(packId + R"(,"display_name":)" + text("Name shown to players; empty takes the id."),
                    R"("pack_id","display_name")"),
       manifestResult(), false, false, false, createPack},
      {"update_pack", "Cambiar datos del pack",
       "Changes the pack's identity, versions, policy, updater or release notes. Only the members given change.",
       objectSchema(packId + R"(,"changes":)" + changes, R"("pack_id","changes")"), manifestResult(), false, false,
       true, updatePack},
      {"list_mods", "Listar mods",
       "The pack's mods, optionally filtered as the studio's filter does: the query, trimmed and in any case, found in "
       "the mod's name, id or source type. total is the number of mods in the pack.",
       objectSchema(packId + R"(,"query":)" + text("Text to look for; empty lists every mod."), R"("pack_id")"),
       objectSchema(R"("mods":)" + mods + R"(,"total":{"type":"integer","minimum":0})", R"("mods","total")"), true,
       false, true, listMods},
      {"add_mod", "Añadir mod",
       "Appends a mod entry to the pack's mod list. inspect_jar gives the data of a jar; record the file under "
       "compatibility, keyed by the pack's game version and loader. Refuses an id already in the list.",
       objectSchema(packId + R"(,"mod":)" + mod, R"("pack_id","mod")"),
       objectSchema(R"("mod":{"type":"object"},"count":{"type":"integer","minimum":0})", R"("mod","count")"), false,
       false, false, addMod},
      {"update_mod", "Cambiar mod",
       "Merges changes into one mod entry (JSON Merge Patch): a member set to null is removed, an object merges into "
       "an "
       "object, any other value replaces. Other mods and members stay as they are.",
       objectSchema(packId + R"(,"mod_id":{"type":"string","minLength":1},"changes":{"type":"object"})",
                    R"("pack_id","mod_id","changes")"),
       objectSchema(R"("mod":{"type":"object"})", R"("mod")"), false, true, false, updateMod},
      {"remove_mod", "Quitar mod", "Removes one mod entry from the pack's mod list.",
       objectSchema(packId + R"(,"mod_id":{"type":"string","minLength":1})", R"("pack_id","mod_id")"),
       objectSchema(R"("removed":{"type":"string"},"count":{"type":"integer","minimum":0})", R"("removed","count")"),
       false, true, false, removeMod},
      {"inspect_jar", "Leer jar de mod",
       "Reads a mod jar's own metadata (META-INF/neoforge.mods.toml, META-INF/mods.toml or fabric.mod.json) and the "
       "file's size, SHA-1 and SHA-512, as a mod entry records them.",
       objectSchema(R"("path":)" + text("The jar's path; a relative one is taken from the agent's directory."),
                    R"("path")"),
       objectSchema(R"("filename":{"type":"string"},"size":{"type":"integer","minimum":0},"sha1":{"type":"string"},
          "sha512":{"type":"string"},"loader":{"type":"string","enum":["neoforge","forge","fabric"]},
          "mod_id":{"type":"string"},"display_name":{"type":"string"},"version":{"type":"string"})",
                    R"("filename","size","sha1","sha512","loader","mod_id","display_name","version")"),
       true, false, true, inspectJarTool},
      {"set_icon", "Poner icono", "Copies a PNG image into the pack as its icon.png.",
       objectSchema(packId + R"(,"path":)" + text("The PNG's path."), R"("pack_id","path")"),
       objectSchema(R"("icon":{"type":"string"})", R"("icon")"), false, true, true, setIcon},
      {"import_pack", "Importar pack",
       "Imports a pack as the studio's \"Importar\" does: a .tpack (also .tavropack or .zip) replaces the pack of "
       "its id; a legacy launcher .json becomes a pack. Reports progress by bytes; a cancel stops it and leaves the "
       "pack "
       "as it was.",
       objectSchema(R"("path":)" + text("The archive or JSON file's path."), R"("path")"), manifestResult(), false,
       true, false, importPack},
      {"export_pack", "Exportar pack",
       "Exports the pack as a .tpack archive, as the studio's \"Exportar .tpack\" does. Without path it goes to "
       "exports/<id>-<pack_version>.tpack in the pack, where build_feed finds it. Reports progress by bytes; a cancel "
       "stops it and leaves no archive.",
       objectSchema(packId + R"(,"path":)" + text("Where to write the archive; .tpack is appended when missing."),
                    R"("pack_id")"),
       objectSchema(R"("path":{"type":"string"},"size":{"type":"integer","minimum":0},"sha256":{"type":"string"})",
                    R"("path","size","sha256")"),
       false, true, true, exportPack},
      {"build_feed", "Generar version.json",
       "Writes the pack's update feed, exports/version.json, as the studio's \"Generar version.json\" does; it "
       "carries the SHA-256 of exports/<id>-<pack_version>.tpack when that archive exists.",
       objectSchema(packId + R"(,"download_url":)" +
                        text("Where players download the .tpack; empty takes the studio's default."),
                    R"("pack_id")"),
       objectSchema(
           R"("path":{"type":"string"},"feed":{"type":"object","required":["version","url","pub_date"],"properties":{
          "version":{"type":"string"},"notes":{"type":"string"},"pub_date":{"type":"string"},"url":{"type":"string"},
          "sha256":{"type":"string"}}})",
           R"("path","feed")"),
       false, true, true, buildFeed},
  };
}

}  // namespace

Tools::Tools(StudioReporter& reporter, tpack::Clock clock)
    : reporter_(reporter), clock_(std::move(clock)), definitions_(makeDefinitions()) {
  JsonArray list;
  for (const auto& definition : definitions_) {
    // The schemas are this file's own text: a fault in one is a bug to see at once.
    inputs_.push_back(Json::parse(definition.inputSchema).value());
    list.emplace_back(JsonObject{
        {"name", definition.name},
        {"title", definition.title},
        {"description", definition.description},
        {"inputSchema", inputs_.back()},
        {"outputSchema", Json::parse(definition.outputSchema).value()},
        {"annotations", JsonObject{{"title", definition.title},
                                   {"readOnlyHint", definition.readOnly},
                                   {"destructiveHint", definition.destructive},
                                   {"idempotentHint", definition.idempotent},
                                   {"openWorldHint", false}}},
    });
  }
  listJson_ = Json(std::move(list)).dump().value();
}

bool Tools::has(std::string_view name) const {
  return std::any_of(definitions_.begin(), definitions_.end(), [&](const auto& d) { return d.name == name; });
}

ToolResult Tools::call(std::string_view name, const Json& arguments, CallControl& control) {
  const auto found =
      std::find_if(definitions_.begin(), definitions_.end(), [&](const auto& d) { return d.name == name; });
  const auto& definition = *found;
  Call call(*this, name, control);
  tpack::Result<Json> result;
  if (auto valid = checkSchema(inputs_[static_cast<std::size_t>(found - definitions_.begin())], arguments); !valid) {
    result = tpack::Fail(valid.error());
  } else if (auto ids = requireUnicodeIds(arguments); !ids) {
    result = tpack::Fail(ids.error());
  } else {
    // The one boundary filter of the tools: nothing a handler throws (an
    // allocation, a library) escapes to the protocol.
    try {
      result = definition.handler(call, arguments);
    } catch (const std::exception& error) {
      result = tpack::Fail(std::string("fallo interno: ") + error.what());
    }
  }

  if (!result && isCancelled(result.error())) {
    if (call.started()) {
      auto message = "Cancelado " + std::string(name);
      if (!call.packId().empty()) message += " en " + call.packId();
      call.report("ok", std::move(message), call.packId());
    }
    return {.json = {}, .error = {}, .cancelled = true};
  }
  tpack::Result<std::string> json = result ? result->dump() : tpack::Result<std::string>(tpack::Fail(result.error()));
  if (!json) {
    call.report("error", json.error().text(), call.packId());
    return {.json = {}, .error = json.error().text(), .cancelled = false};
  }
  call.report("ok", call.doneMessage(), call.packId());
  return {.json = std::move(*json), .error = {}, .cancelled = false};
}

Tools::~Tools() = default;

std::shared_ptr<std::mutex> Tools::packLock(const std::string& slug) {
  const std::lock_guard lock(locksMu_);
  auto& slot = packLocks_[slug];
  auto mu = slot.lock();
  if (!mu) slot = mu = std::make_shared<std::mutex>();
  std::erase_if(packLocks_, [](const auto& entry) { return entry.second.expired(); });
  return mu;
}

}  // namespace agent
