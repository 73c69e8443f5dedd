// The page's views: the window's buttons, the status bar with its task bar,
// the project rail and the pack editor. They, and the mod list (mod_list.js)
// inside the list element the editor hands it, are all that touch the page's
// elements.
// Each view binds its handlers once, on a container that stays for the page's
// life, and looks at each event for the element it came from: renders replace
// the buttons inside, never the listeners. What a view shows is written as
// markup, every pack value escaped on its way in.
"use strict";

// ---- Shared pieces ------------------------------------------------------------------

function byId(id) {
  return document.getElementById(id);
}

function escapeHtml(s) {
  if (s === null || s === undefined) return "";
  return String(s)
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

// Runs a button's command, marking the button busy until it settles; a second
// press meanwhile is ignored.
async function runCommand(button, run) {
  if (button.getAttribute("aria-busy") === "true") return;
  button.setAttribute("aria-busy", "true");
  try {
    await run();
  } finally {
    button.removeAttribute("aria-busy");
  }
}

// One click listener on `container` for its whole life: `dispatch` gets the
// button clicked inside it, whichever render put that button there.
function onButton(container, dispatch) {
  container.addEventListener("click", (event) => {
    const button = event.target.closest("button");
    if (button && container.contains(button)) dispatch(button);
  });
}

// Runs the command of `commands` named by the clicked button's id, if any.
function byButtonId(commands) {
  return (button) => {
    if (Object.hasOwn(commands, button.id)) runCommand(button, commands[button.id]);
  };
}

// ---- Window ----------------------------------------------------------------------------

// The window's own buttons, in the page's header.
function bindWindowButtons({ minimise, toggleMaximise, quit }) {
  const commands = { "btn-min": minimise, "btn-max": toggleMaximise, "btn-close": quit };
  onButton(document.querySelector(".chrome-actions"), byButtonId(commands));
}

// Hides the window buttons whose command the shell does not serve.
function showWindowButtons(served) {
  const buttons = { "btn-min": "minimise", "btn-max": "maximise", "btn-close": "close" };
  for (const [id, command] of Object.entries(buttons)) byId(id).hidden = !served.includes(command);
}

// The studio has stopped under a page that stays (a browser's tab): the page
// says so and takes no more commands.
function showStudioClosed(statusBar) {
  statusBar.show("El estudio se cerró", "closed");
  document.querySelector(".app").inert = true;
}

// A file dropped on the page would replace it; the studio takes none.
function refuseDrops() {
  for (const type of ["dragover", "drop"]) document.addEventListener(type, (event) => event.preventDefault());
}

// The id and the name of a new pack, asked one after the other; null when the
// id is cancelled or left empty. A cancelled name is the id.
function askNewPack() {
  const id = window.prompt("ID del pack (slug)", "mi-pack");
  if (!id) return null;
  return { id, name: window.prompt("Nombre visible", id) || id };
}

// ---- Unsaved edits --------------------------------------------------------------------

// The question put before the form's unsaved edits could be lost: a modal of
// the page's own, the same in the window and in a browser, with its three
// answers. Escape, like "Cancelar", keeps everything as it is.
class UnsavedQuestion {
  constructor() {
    this.dialog = byId("unsaved-dialog");
    this.message = byId("unsaved-text");
    onButton(this.dialog, (button) => this.dialog.close(button.value));
  }

  // Resolves with "save", "discard" or "cancel".
  ask(name) {
    this.message.textContent = "Tenés cambios sin guardar en " + name + ". ¿Guardar, descartar o cancelar?";
    this.dialog.returnValue = "cancel";
    this.dialog.showModal();
    byId("unsaved-save").focus();
    return new Promise((resolve) => {
      this.dialog.addEventListener("close", () => resolve(this.dialog.returnValue || "cancel"), { once: true });
    });
  }

  // Brings an open question to the front again, for a second request while
  // the first is unanswered.
  remind() {
    if (this.dialog.open) byId("unsaved-save").focus();
  }
}

// The game versions the packs of the workspace use, newest first, as the
// version field's suggestions.
function suggestGameVersions(entries) {
  const versions = [...new Set(entries.map((entry) => str(entry.game_version).trim()).filter(Boolean))];
  versions.sort((a, b) => b.localeCompare(a, "en", { numeric: true }));
  const list = byId("game-versions");
  list.replaceChildren(
    ...versions.map((version) => {
      const option = document.createElement("option");
      option.value = version;
      return option;
    }),
  );
}

// What to do with a file whose packs' ids (`ids`) are taken: "replace",
// "copy", or null when the user cancels (the button or Escape). Asked in a
// dialog of the page, the same in the window and in a browser; the copy, which
// loses nothing, has the focus.
function askImportChoice(ids) {
  const message =
    ids.length === 1
      ? `Ya existe el pack ${ids[0]}. ¿Reemplazarlo o importarlo como copia?`
      : `Ya existen los packs ${ids.join(", ")}. ¿Reemplazarlos o importarlos como copia?`;
  const dialog = document.createElement("dialog");
  dialog.id = "import-choice";
  dialog.className = "ask";
  dialog.innerHTML = `<p>${escapeHtml(message)}</p>
    <div class="ask-actions">
      <button type="button" class="cta ghost" value="replace">Reemplazar</button>
      <button type="button" class="cta" value="copy">Importar como copia</button>
      <button type="button" class="cta ghost" value="">Cancelar</button>
    </div>`;
  document.body.append(dialog);
  return new Promise((resolve) => {
    const settle = (choice) => {
      if (!dialog.isConnected) return;
      dialog.remove();
      resolve(choice || null);
    };
    dialog.addEventListener("click", (event) => {
      const button = event.target.closest("button");
      if (button) settle(button.value);
    });
    dialog.addEventListener("cancel", () => settle(null));
    dialog.showModal();
    dialog.querySelector('button[value="copy"]').focus();
  });
}

// ---- Status bar -----------------------------------------------------------------------

class StatusBar {
  constructor() {
    this.bar = byId("statusbar");
    this.message = byId("mcp-msg");
  }

  // The bar keeps to one line: a long message ends in an ellipsis, and the
  // whole of it is the message's tooltip.
  show(msg, phase) {
    this.message.textContent = msg;
    this.message.title = msg;
    this.bar.classList.toggle("busy", phase === "start");
    this.bar.classList.toggle("err", phase === "error");
    this.bar.classList.toggle("cancelled", phase === "cancelled");
  }

  // "Error: " and the operation's message, as the bar shows failures.
  error(error) {
    this.show(error instanceof Error ? String(error) : "Error: " + error, "error");
  }

  // A cancelled operation says so calmly; anything else is a failure.
  outcome(error) {
    if (error instanceof Error && error.message === "cancelado") this.show("Cancelado", "cancelled");
    else this.error(error);
  }
}

// ---- Long work: export and import --------------------------------------------------------

// While an export or import runs, the pack buttons wait for it, and the status
// bar shows its progress: a bar, the percentage, the file being worked on and
// "Cancelar". The bar shows from the first progress event, so a file dialog the
// user cancels leaves the status bar as it was.
const PACK_BUTTONS = [
  "btn-new", "btn-import", "btn-icon", "btn-save", "btn-export", "btn-default-url", "btn-version-json",
];

class TaskBar {
  constructor() {
    this.task = byId("task");
    this.bar = byId("task-bar");
    this.fill = byId("task-fill");
    this.percent = byId("task-pct");
    this.file = byId("task-file");
    this.cancel = byId("btn-cancel");
    this.held = null; // Map<button, whether we marked it busy> while work runs
  }

  // Holds the pack buttons until release().
  hold() {
    this.held = new Map();
    this.holdButtons();
  }

  // Also after each render of the editor, whose buttons are new.
  holdButtons() {
    if (!this.held) return;
    for (const id of PACK_BUTTONS) {
      const button = byId(id);
      if (!button || this.held.has(button)) continue;
      const markBusy = button.getAttribute("aria-busy") !== "true";
      if (markBusy) button.setAttribute("aria-busy", "true");
      button.disabled = true;
      this.held.set(button, markBusy);
    }
  }

  // Hides the bar and gives the held buttons back; a button some command of
  // its own still marks busy stays marked.
  release() {
    const held = this.held;
    this.held = null;
    this.task.hidden = true;
    for (const [button, markedBusy] of held) {
      button.disabled = false;
      if (markedBusy) button.removeAttribute("aria-busy");
    }
  }

  show() {
    this.cancel.disabled = false;
    this.task.hidden = false;
  }

  // `done` of `total` bytes; work of unknown size shows as complete.
  progress(done, total, file) {
    const percent = total > 0 ? Math.min(100, Math.floor((done * 100) / total)) : 100;
    this.fill.style.width = percent + "%";
    this.bar.setAttribute("aria-valuenow", String(percent));
    this.percent.textContent = percent + "%";
    this.file.textContent = file;
    this.file.title = file;
  }

  // One cancel is enough: the button stays off until the work's answer ends
  // the bar, or `cancel` fails and calls cancelFailed().
  bindCancel(cancel) {
    this.cancel.addEventListener("click", () => {
      this.cancel.disabled = true;
      cancel();
    });
  }

  cancelFailed() {
    this.cancel.disabled = false;
  }
}

// ---- Project rail ------------------------------------------------------------------------

class ProjectRail {
  constructor() {
    this.rail = document.querySelector(".rail");
    this.list = byId("project-list");
    this.entries = []; // what the list's buttons show, in their order
  }

  // `open(id)` opens a pack; `broken(reason)` answers a click on a folder
  // that could not be read.
  bind({ newPack, importPack, open, broken }) {
    onButton(this.rail, byButtonId({ "btn-new": newPack, "btn-import": importPack }));
    onButton(this.list, (button) => {
      const entry = this.entries[Array.prototype.indexOf.call(this.list.children, button)];
      if (!entry) return;
      if (entry.error) broken(entry.error);
      else runCommand(button, () => open(entry.id));
    });
  }

  clear() {
    this.entries = [];
    this.list.replaceChildren();
  }

  // Shows `entries` in their order, the one of pack `selectId` marked.
  show(entries, selectId) {
    this.entries = entries;
    this.selectId = selectId;
    this.list.innerHTML = entries.map((entry) => railEntry(entry, selectId)).join("");
  }

  // Shows `entries` as the workspace has them now, the same pack marked. The
  // list is rebuilt only when something in it changed, so that a change that
  // shows nothing (most often the studio's own save coming back) neither
  // flickers nor takes the keyboard's place; a rebuilt list gives the focus
  // back to the entry that had it.
  follow(entries) {
    if (JSON.stringify(entries) === JSON.stringify(this.entries)) return;
    const focused = this.entries[Array.prototype.indexOf.call(this.list.children, document.activeElement)];
    this.show(entries, this.selectId);
    const again = focused ? entries.findIndex((entry) => entry.id === focused.id) : -1;
    if (again >= 0) this.list.children[again].focus();
  }
}

// One entry of the rail. A folder whose manifest cannot be read or decoded
// comes with an "error": it shows its folder's name, a mark and the reason,
// and a click shows that reason instead of opening it.
function railEntry(entry, selectId) {
  if (entry.error) {
    return (
      '<button type="button" class="broken" title="' + escapeHtml(entry.error) + '"><span class="flag">⚠</span>' +
      "<strong>" + escapeHtml(entry.id) + '</strong><span class="meta">' + escapeHtml(entry.error) + "</span></button>"
    );
  }
  const meta = [entry.id, "v" + (entry.pack_version || "?"), entry.loader].filter(Boolean).join(" · ");
  return (
    '<button type="button"' + (sameProject(selectId, entry.id) ? ' class="active"' : "") + ">" +
    "<strong>" + escapeHtml(entry.display_name || entry.id) + '</strong><span class="meta">' + escapeHtml(meta) +
    "</span></button>"
  );
}

// ---- Editor ---------------------------------------------------------------------------

class Editor {
  // `taskBar` holds the pack buttons of each render while long work runs.
  constructor(taskBar) {
    this.stage = byId("editor");
    this.taskBar = taskBar;
    // The stage as the page starts: the welcome, shown again while no pack is open.
    this.welcome = this.stage.innerHTML;
    this.modList = new ModList(this.stage);
    // The form as the last render wrote it, so that a reload can tell which
    // fields the user has changed since; no pack while the welcome shows.
    this.rendered = { pack: null, values: new Map() };
    // The head and the tabs stay in view as the stage scrolls, and the mod
    // filter stays just under them: it is told their height (--editor-top).
    this.topResized = new ResizeObserver(() => this.placeStickyParts());
  }

  // Handlers of the editor's commands; `icon` and `defaultUrl` get the pack as
  // rendered, whatever the form holds since. `tab(name)` asks for a tab.
  bind({ save, icon, exportPack, defaultUrl, versionJson, tab }) {
    const command = byButtonId({
      "btn-save": save,
      "btn-icon": () => icon(this.rendered.pack),
      "btn-export": exportPack,
      "btn-default-url": () => defaultUrl(this.rendered.pack),
      "btn-version-json": versionJson,
    });
    onButton(this.stage, (button) => (button.dataset.tab !== undefined ? tab(button.dataset.tab) : command(button)));
    this.stage.addEventListener("input", (event) => {
      if (event.target.id === "mod-q") this.modList.filter(event.target.value);
    });
    for (const type of ["input", "change"]) this.stage.addEventListener(type, () => this.showChanged());
    document.addEventListener("keydown", (event) => {
      if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "s") {
        event.preventDefault();
        const button = byId("btn-save");
        if (button) button.click();
      }
    });
    // The icon preview covers its tile only while it holds a picture: a pack
    // without icon.png, or a file that is no picture, leaves the tile's letter
    // in view rather than a broken image. Load and error do not bubble; they
    // are caught on their way down.
    this.stage.addEventListener("load", (event) => markIconLoaded(event.target, true), true);
    this.stage.addEventListener("error", (event) => markIconLoaded(event.target, false), true);
  }

  showWelcome() {
    this.stage.innerHTML = this.welcome;
    this.rendered = { pack: null, values: new Map() };
  }

  // Renders `pack` with tab `tab` shown and its icon at `iconSrc`. With
  // keepEdits, fields the user changed since the last render of the same pack
  // keep what they hold, and so do the mod filter, the focus and the scroll
  // position; the result is how many fields were kept.
  render(pack, { tab, iconSrc, keepEdits }) {
    const mods = Array.isArray(pack.mods) ? pack.mods : [];
    const keep = keepEdits && this.rendered.pack !== null && sameProject(this.rendered.pack.id, pack.id);
    const place = keep ? this.userPlace() : null;

    this.stage.innerHTML = editorMarkup(pack, mods, tab, iconSrc);
    this.topResized.disconnect();
    const top = this.stage.querySelector(".editor-top");
    if (top) this.topResized.observe(top);
    this.placeStickyParts();
    // Another pack, or the same one reopened, starts at its head.
    if (!keep) this.stage.scrollTop = 0;
    // Only the rows in view are made, so the first paint waits for no more.
    this.modList.show(byId("mod-list"), mods);
    this.taskBar.holdButtons();
    this.rendered = { pack, values: this.formValues() };
    if (keep) this.restore(place);
    this.showChanged();
    return keep ? place.edits.size : 0;
  }

  placeStickyParts() {
    const top = this.stage.querySelector(".editor-top");
    if (top) this.stage.style.setProperty("--editor-top", top.offsetHeight + "px");
  }

  // From now on the form's edits are measured against `values` (formValues()
  // as a save sent them), so that a render keeping edits keeps only what was
  // typed after them.
  measureEditsFrom(values) {
    if (this.rendered.pack !== null) this.rendered = { pack: this.rendered.pack, values };
  }

  // Whether the form holds anything the user changed since the last render,
  // which is the pack as the studio last loaded or saved it. A field changed
  // and changed back holds nothing unsaved.
  hasEdits() {
    if (this.rendered.pack === null) return false;
    for (const [id, value] of this.formValues()) {
      if (this.rendered.values.has(id) && this.rendered.values.get(id) !== value) return true;
    }
    return false;
  }

  // The rendered pack's name, as the head shows it.
  packName() {
    const pack = this.rendered.pack;
    return pack ? text(pack.display_name || pack.id) : "";
  }

  // The changed marker: a dot beside the title, and "Sin guardar" as the save
  // button's tooltip, from the first edit until a save (or a reload that
  // kept no edit).
  showChanged() {
    const changed = this.hasEdits();
    // Written only when it changes: this runs at every keystroke.
    const mark = byId("changed-mark");
    if (mark && mark.hidden === changed) mark.hidden = !changed;
    const save = byId("btn-save");
    if (save) changeAttribute(save, "title", changed ? "Sin guardar" : "Guardar (Ctrl+S)");
  }

  // Switching tabs only changes which panel shows: every panel is in the page,
  // so nothing typed in another tab is lost.
  showTab(tab) {
    for (const button of this.stage.querySelectorAll(".tabs button")) {
      button.className = button.dataset.tab === tab ? "on" : "";
    }
    for (const panel of this.stage.querySelectorAll(".panel")) {
      panel.hidden = panel.id !== "tab-" + tab;
    }
  }

  // What the field with `id` holds, "" when the editor has none.
  field(id) {
    const element = byId(id);
    return element ? element.value : "";
  }

  showIcon(address) {
    const preview = byId("icon-preview");
    if (preview) preview.src = address;
  }

  showUpdaterUrl(url) {
    const target = byId("u-url");
    if (target) target.value = url;
    this.showChanged();
  }

  // The manifest the form describes: `pack` with the form's fields over it,
  // a field the page does not show keeping the pack's value.
  manifestFromForm(pack) {
    const policy = asObject(pack.policy);
    const updater = asObject(pack.updater);
    return {
      ...pack,
      id: formText("f-id", pack.id),
      display_name: formText("f-name", pack.display_name),
      author: formText("f-author", pack.author || ""),
      pack_version: formText("f-ver", pack.pack_version),
      game_version: formText("f-mc", pack.game_version),
      loader: formText("f-loader", pack.loader),
      description: formText("f-desc", pack.description || ""),
      copyright: formText("f-copy", pack.copyright || ""),
      notes: formText("u-notes", pack.notes || ""),
      policy: {
        ...policy,
        is_protected_by_author: formBox("p-protect", policy.is_protected_by_author),
        hide_mods_ui: formBox("p-hide", policy.hide_mods_ui),
        block_pack_mod_updates: formBox("p-block", policy.block_pack_mod_updates),
        allow_mod_auto_updates: formBox("p-auto", policy.allow_mod_auto_updates),
        allow_open_folder: formBox("p-folder", policy.allow_open_folder),
        default_resource_packs: formLines("p-rp", policy.default_resource_packs || []),
        default_shader_packs: formLines("p-sp", policy.default_shader_packs || []),
      },
      updater: {
        url: formText("u-url", updater.url || ""),
        channel: formText("u-channel", updater.channel || "stable") || "stable",
      },
    };
  }

  // The form's fields by id: text fields by value, boxes by tick. The mod
  // filter is no part of the pack and is left out.
  formValues() {
    const values = new Map();
    for (const element of this.stage.querySelectorAll("input[id], textarea[id]")) {
      if (element.id === "mod-q") continue;
      values.set(element.id, element.type === "checkbox" ? element.checked : element.value);
    }
    return values;
  }

  // Where the user is in the rendered form, for a render that keeps it: the
  // fields changed since the last render, the mod filter, the focus and the
  // stage's scroll position.
  userPlace() {
    const edits = new Map();
    for (const [id, value] of this.formValues()) {
      if (this.rendered.values.has(id) && this.rendered.values.get(id) !== value) edits.set(id, value);
    }
    const active = document.activeElement;
    return {
      edits,
      query: this.field("mod-q"),
      focus: active && active.id && this.stage.contains(active) ? caretOf(active) : null,
      scrollTop: this.stage.scrollTop,
    };
  }

  restore({ edits, query, focus, scrollTop }) {
    for (const [id, value] of edits) {
      const element = byId(id);
      if (!element) continue;
      if (element.type === "checkbox") element.checked = value;
      else element.value = value;
    }
    const filter = byId("mod-q");
    if (filter && query) {
      filter.value = query;
      this.modList.filter(query);
    }
    this.stage.scrollTop = scrollTop;
    if (focus) restoreCaret(focus);
  }
}

function markIconLoaded(target, loaded) {
  if (target instanceof HTMLImageElement && target.id === "icon-preview") target.classList.toggle("loaded", loaded);
}

function formText(id, fallback) {
  const element = byId(id);
  return element ? element.value : fallback;
}

function formBox(id, fallback) {
  const element = byId(id);
  return element ? element.checked : fallback;
}

// A list field: one entry a line, trimmed, blank lines dropped.
function formLines(id, fallback) {
  const element = byId(id);
  if (!element) return fallback;
  return element.value
    .split("\n")
    .map((line) => line.trim())
    .filter((line) => line !== "");
}

// Where the user was typing: the element's id and its selection, if it has one.
function caretOf(element) {
  const typed = element instanceof HTMLTextAreaElement || (element instanceof HTMLInputElement && element.type === "text");
  return typed
    ? { id: element.id, start: element.selectionStart, end: element.selectionEnd, direction: element.selectionDirection }
    : { id: element.id };
}

function restoreCaret(focus) {
  const element = byId(focus.id);
  if (!element) return;
  element.focus({ preventScroll: true });
  if (focus.start !== undefined) element.setSelectionRange(focus.start, focus.end, focus.direction);
}

// ---- Editor markup ------------------------------------------------------------------------

function editorMarkup(pack, mods, tab, iconSrc) {
  return (
    '<div class="editor-top">' + editorHead(pack, mods, iconSrc) + editorTabs(tab, mods.length) + "</div>" +
    identityPanel(pack, tab) +
    modsPanel(pack, tab) + policyPanel(pack, tab) + publishPanel(pack, tab)
  );
}

// The first letter of the pack's name, for the tile shown where it has no icon.
function initial(name) {
  const first = Array.from(text(name).trim())[0];
  return first ? first.toUpperCase() : "?";
}

// The picture covers the tile once it has loaded (see markIconLoaded); until
// then, and for a pack without one, the tile shows the name's first letter.
function editorHead(pack, mods, iconSrc) {
  const title = pack.display_name || pack.id;
  const summary =
    mods.length + " mods · " + (pack.loader || "?") + " " + text(pack.game_version) + " · v" +
    (pack.pack_version || "0.1.0");
  return (
    '<div class="head"><div class="head-id">' +
    '<div class="icon-box"><span class="icon-tile" aria-hidden="true">' + escapeHtml(initial(title)) + "</span>" +
    '<img id="icon-preview" class="icon-preview" alt="icon" src="' + escapeHtml(iconSrc) + '"></div>' +
    '<div class="head-text"><div class="title-line"><h1 title="' + escapeHtml(title) + '">' + escapeHtml(title) +
    '</h1><span id="changed-mark" class="changed-mark" role="img" aria-label="Sin guardar" title="Sin guardar" hidden>' +
    "●</span></div>" +
    '<p title="' + escapeHtml(summary) + '">' + escapeHtml(summary) + "</p></div></div>" +
    '<div class="row-actions">' +
    '<button id="btn-icon" class="cta ghost" type="button">Icono</button>' +
    '<button id="btn-save" class="cta ghost" type="button">Guardar</button>' +
    '<button id="btn-export" class="cta" type="button">Exportar .tpack</button>' +
    "</div></div>"
  );
}

function editorTabs(tab, modCount) {
  const button = (id, label) =>
    '<button type="button" data-tab="' + id + '" class="' + (tab === id ? "on" : "") + '">' + escapeHtml(label) +
    "</button>";
  return (
    '<div class="tabs">' +
    button("id", "Identidad") + button("mods", "Mods (" + modCount + ")") +
    button("policy", "Política") + button("pub", "Publicar") +
    "</div>"
  );
}

// Every panel is written; only the one of the chosen tab shows.
function panel(id, tab, body) {
  return (
    '<div id="tab-' + id + '" class="panel"' + (tab === id ? "" : " hidden") + '><div class="card">' + body +
    "</div></div>"
  );
}

function identityPanel(pack, tab) {
  return panel(
    "id",
    tab,
    "<h2>Identidad</h2>" +
      '<div class="grid">' +
      labelled("ID", input("f-id", pack.id)) +
      labelled("Nombre", input("f-name", pack.display_name)) +
      labelled("Autor", input("f-author", pack.author)) +
      labelled("Versión pack", input("f-ver", pack.pack_version || "0.1.0")) +
      labelled("Minecraft", input("f-mc", pack.game_version, "game-versions")) +
      labelled("Loader", input("f-loader", pack.loader, "loaders")) +
      "</div>" +
      labelled("Descripción", textarea("f-desc", pack.description), "wide") +
      labelled("Copyright", textarea("f-copy", pack.copyright), "wide"),
  );
}

// "mods" that is no list is kept as the pack has it, but not shown.
function modsPanel(pack, tab) {
  const shown = pack.mods === null || pack.mods === undefined || Array.isArray(pack.mods);
  return panel(
    "mods",
    tab,
    "<h2>Mods del pack</h2>" +
      (shown
        ? '<div class="modbar"><input type="text" id="mod-q" placeholder="Filtrar por nombre, id o plataforma…"></div>' +
          '<div id="mod-list" class="mod-list" role="list" tabindex="0" aria-label="Mods del pack"></div>'
        : '<p class="hint">Este pack guarda sus mods en un formato que el editor no muestra (no es una lista). ' +
          "Se conservan tal cual al guardar.</p>"),
  );
}

function policyPanel(pack, tab) {
  const policy = asObject(pack.policy);
  return panel(
    "policy",
    tab,
    "<h2>Política que lee el launcher</h2>" +
      checkbox("p-protect", "Protección de autor", policy.is_protected_by_author) +
      checkbox("p-hide", "Ocultar UI de mods", policy.hide_mods_ui) +
      checkbox("p-block", "Bloquear updates de mods del pack", policy.block_pack_mod_updates) +
      checkbox("p-auto", "Permitir auto-update de mods", policy.allow_mod_auto_updates) +
      checkbox("p-folder", "Permitir abrir carpeta del perfil", policy.allow_open_folder) +
      labelled("Resource packs default", textarea("p-rp", listText(policy.default_resource_packs)), "spaced") +
      labelled("Shader packs default", textarea("p-sp", listText(policy.default_shader_packs)), "spaced"),
  );
}

function publishPanel(pack, tab) {
  const updater = asObject(pack.updater);
  return panel(
    "pub",
    tab,
    "<h2>Updater remoto</h2>" +
      '<p class="hint">El cliente consulta este <code>version.json</code> y baja un <code>.tpack</code> nuevo. ' +
      "Las configs van en <code>overrides/</code>.</p>" +
      labelled("Updater URL", input("u-url", updater.url)) +
      labelled("Canal", input("u-channel", updater.channel || "stable"), "spaced") +
      labelled("Notas de release", textarea("u-notes", pack.notes), "spaced") +
      '<div class="row-actions wide">' +
      '<button id="btn-default-url" class="cta ghost" type="button">URL default Tavro</button>' +
      '<button id="btn-version-json" class="cta ghost" type="button">Generar version.json</button>' +
      "</div>",
  );
}

// `list`: the id of a <datalist> whose values the field suggests; any other
// text is still taken.
function input(id, value, list) {
  return (
    '<input type="text" id="' + id + '"' + (list ? ' list="' + list + '" autocomplete="off"' : "") + ' value="' +
    escapeHtml(value) + '">'
  );
}

function textarea(id, value) {
  return '<textarea id="' + id + '">' + escapeHtml(value) + "</textarea>";
}

function labelled(caption, control, extraClass) {
  return "<label" + (extraClass ? ' class="' + extraClass + '"' : "") + ">" + caption + control + "</label>";
}

function checkbox(id, caption, checked) {
  return (
    '<label class="check"><input type="checkbox" id="' + id + '"' + (checked === true ? " checked" : "") +
    "> " + caption + "</label>"
  );
}

function listText(list) {
  return Array.isArray(list) ? list.map(text).join("\n") : "";
}
