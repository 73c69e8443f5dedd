// Tavro Studio's page: the project rail, the status bar, the pack editor and
// the pack actions. It reaches the studio only through window.tavroShell (see
// shell/page_interface.md), so it runs unchanged in the window and in a browser.
"use strict";

// ---- Page state ----------------------------------------------------------------

let current = null; // the open pack's manifest; never null again once a pack opened
let editorTab = "mods";
let listGeneration = 0; // the last started list refresh fills the list

const WELCOME =
  '<div class="welcome">' +
  '<span class="welcome-kicker">Tavro · MCP vivo</span>' +
  "<h2>Abrí un pack y trabajalo acá</h2>" +
  "<p>Importá el Tavro, afiná mods y configs, y publicá el <code>version.json</code> para el launcher.</p>" +
  "</div>";

// ---- Shared pieces ---------------------------------------------------------------

function api() {
  return window.tavroShell.App;
}

// The studio keeps its work directory for its whole run, so the page asks once.
let workDirAnswer = null;
function workDirectory() {
  if (!workDirAnswer) {
    workDirAnswer = api().WorkDir();
    workDirAnswer.catch(() => (workDirAnswer = null)); // asked again next time
  }
  return workDirAnswer;
}

// The bar keeps to one line: a long message ends in an ellipsis, and the whole
// of it is the message's tooltip.
function setStatus(msg, phase) {
  const message = document.getElementById("mcp-msg");
  message.textContent = msg;
  message.title = msg;
  const bar = document.getElementById("statusbar");
  bar.classList.toggle("busy", phase === "start");
  bar.classList.toggle("err", phase === "error");
  bar.classList.toggle("cancelled", phase === "cancelled");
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

function val(id) {
  const element = document.getElementById(id);
  return element ? element.value : "";
}

// "Error: " and the operation's message, as the status bar shows failures.
function errorText(error) {
  return error instanceof Error ? String(error) : "Error: " + error;
}

function showError(error) {
  setStatus(errorText(error), "error");
}

// A pack's folder in the workspace is named by the slug of its id, as the
// studio makes it: lower case, white space trimmed from both ends, inner spaces
// as "-", and nothing but "a"-"z", "0"-"9", "-" and "_" kept. A pack imported
// with the id "Mi Pack" lives in mi-pack and keeps that id until it is saved,
// so ids are compared by their slugs.
const EDGE_SPACE =
  /^[\t-\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+|[\t-\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+$/g;

function slugify(id) {
  const lower = Array.from(text(id), (c) =>
    c >= "A" && c <= "Z" ? c.toLowerCase() : c === "\u212a" ? "k" : c === "\u0130" ? "i" : c,
  ).join("");
  return lower.replace(EDGE_SPACE, "").replace(/ /g, "-").replace(/[^a-z0-9_-]/g, "");
}

// Whether two ids name the same pack folder.
function sameProject(a, b) {
  const slug = slugify(a);
  return slug !== "" && slug === slugify(b);
}

// The address of the icon file at `path`, as the shell serves it, with the
// time added so that the web view reads the file anew.
function iconAddress(path) {
  const address = window.tavroShell.iconAddress(path);
  return address + (address.includes("?") ? "&" : "?") + "t=" + Date.now();
}

// Runs a button's command, marking the button busy until it settles; a second
// press meanwhile is ignored.
function command(button, run) {
  return async () => {
    if (button.getAttribute("aria-busy") === "true") return;
    button.setAttribute("aria-busy", "true");
    try {
      await run();
    } finally {
      button.removeAttribute("aria-busy");
    }
  };
}

function bindCommand(id, run) {
  const button = document.getElementById(id);
  if (button) button.addEventListener("click", command(button, run));
}

// ---- Project list ------------------------------------------------------------------

// One entry of the rail. A folder whose manifest cannot be read or decoded
// comes with an "error": it shows its folder's name, a mark and the reason,
// and a click shows that reason instead of opening it. Every value goes in as
// text.
function projectRow(entry, selectId) {
  const button = document.createElement("button");
  button.type = "button";
  const name = document.createElement("strong");
  const meta = document.createElement("span");
  meta.className = "meta";
  if (entry.error) {
    button.classList.add("broken");
    button.title = entry.error;
    const mark = document.createElement("span");
    mark.className = "flag";
    mark.textContent = "⚠";
    name.textContent = entry.id;
    meta.textContent = entry.error;
    button.append(mark, name, meta);
    button.addEventListener("click", () => showError(entry.error));
    return button;
  }
  name.textContent = entry.display_name || entry.id;
  meta.textContent = [entry.id, "v" + (entry.pack_version || "?"), entry.loader].filter(Boolean).join(" · ");
  button.append(name, meta);
  if (sameProject(selectId, entry.id)) button.classList.add("active");
  button.addEventListener("click", command(button, () => openProject(entry.id)));
  return button;
}

async function refreshList(selectId) {
  const generation = ++listGeneration;
  const list = document.getElementById("project-list");
  list.replaceChildren();
  const entries = (await api().ListProjects()) || [];
  if (generation !== listGeneration) return; // a later refresh fills the list
  list.append(...entries.map((entry) => projectRow(entry, selectId)));
}

async function openProject(id) {
  try {
    current = await api().LoadProject(id);
    await renderEditor();
    await refreshList(id);
  } catch (error) {
    showError(error);
  }
}

async function newPack() {
  const id = window.prompt("ID del pack (slug)", "mi-pack");
  if (!id) return;
  const name = window.prompt("Nombre visible", id) || id;
  try {
    current = await api().NewProject(id, name);
    setStatus("Proyecto creado: " + current.id, "ok");
    await refreshList(current.id);
    await renderEditor();
  } catch (error) {
    showError(error);
  }
}

// ---- Editor ---------------------------------------------------------------------------

function tabBtn(id, label) {
  return (
    '<button type="button" data-tab="' + id + '" class="' + (editorTab === id ? "on" : "") + '">' +
    escapeHtml(label) + "</button>"
  );
}

function modObject(mod) {
  return mod !== null && typeof mod === "object" ? mod : {};
}

function text(value) {
  return value === null || value === undefined ? "" : String(value);
}

// A value the pack gives as text, or "" for anything else: a name that is an
// object or a number is treated as no name, never shown as "[object Object]".
function str(value) {
  return typeof value === "string" ? value : "";
}

// A value's kind as JSON names it.
function jsonType(value) {
  if (value === null) return "null";
  if (Array.isArray(value)) return "array";
  return typeof value === "object" ? "object" : typeof value;
}

// ---- Mod list --------------------------------------------------------------------------
// A pack may list ten thousand mods, and neither opening it nor typing in the
// filter may wait for ten thousand rows. So the list is windowed: the page keeps
// the mods as the pack gave them, the filter keeps the indices of those that
// pass, and only the rows within reach of the stage's viewport exist, a few
// dozen whatever the pack's size, in pack order. The list element is as tall as
// all the passing rows would be (every row is --mod-row-h high, style.css), and
// its top padding stands for the rows above the window.
//
// A row keeps its element while it stays in the window, so what the user
// points at, or found with the browser's find-in-page, stays put as the list
// scrolls; the elements of rows that leave are refilled for rows that enter. A row is a clone of one template with its texts filled in: pack
// values never become markup. Every row carries its place in the filtered list
// and the list's length (aria-posinset, aria-setsize), so assistive tools, and
// anyone reading the page, know the whole list from the rows in view.

const NO_MODS = '<p class="hint">No hay mods que coincidan.</p>';
const MOD_ROW =
  '<div class="mod-row" role="listitem"><div> <div class="src"> </div></div><div class="src"> </div>' +
  '<span class="badge"> </span></div>';
const MOD_OVERSCAN = 8; // rows kept past each edge of the viewport, so a fast scroll shows no gap

function elementFrom(markup) {
  const template = document.createElement("template");
  template.innerHTML = markup;
  return template.content.firstChild;
}

// What the row of mod `raw`, the index-th of the pack, shows. An entry that is
// no object has no fields to show: it gets a row of its own, marked, so that
// the list still counts and shows it.
function modView(raw, index) {
  const kind = jsonType(raw);
  if (kind !== "object") {
    return { name: "Entrada no válida", file: "tipo JSON: " + kind, source: "—", badge: "#" + (index + 1), invalid: true };
  }
  const id = str(raw.id);
  const sourceType = str(modObject(raw.source).type);
  const build = modObject(modObject(modObject(raw.compatibility)["1.21.1"]).neoforge);
  return {
    name: str(raw.displayName) || id,
    file: str(build.filename) || id,
    source: sourceType || str(modObject(raw.studio).platform) || "—",
    badge: id,
    invalid: false,
  };
}

// The text the filter searches: name, id and source type as one text, so that
// a query may run from one into the next.
function modKey(raw) {
  const kind = jsonType(raw);
  if (kind !== "object") return "entrada no válida " + kind;
  return [str(raw.displayName), str(raw.id), str(modObject(raw.source).type)].join(" ").toLowerCase();
}

function changeAttribute(element, name, value) {
  if (element.getAttribute(name) !== value) element.setAttribute(name, value);
}

class ModList {
  // `scroller` is the element whose scrolling moves the list (the stage); it
  // stays for the page's life, while each render of the editor brings a new
  // list element.
  constructor(scroller) {
    this.scroller = scroller;
    this.list = null;
    this.mods = [];
    this.keys = null; // each mod's filter text, made once the list is painted
    this.matches = []; // indices of the mods that pass the filter, in pack order
    this.query = "";
    this.rows = new Map(); // mod index → its row's element, for the rows in the window
    this.spare = []; // row elements out of the page, to be refilled
    this.rowTemplate = elementFrom(MOD_ROW);
    this.hint = elementFrom(NO_MODS);
    this.rowHeight = 0;
    scroller.addEventListener("scroll", () => this.update(), { passive: true });
    // A list shown by a tab switch, or a taller viewport, wants rows where
    // there were none; the observer calls after layout and before paint.
    this.resized = new ResizeObserver(() => this.update());
    this.resized.observe(scroller);
  }

  // Shows the pack's `mods`, all of them, in `list`, an empty element just put
  // into the page; null when the page shows no list.
  show(list, mods) {
    if (this.list) this.resized.unobserve(this.list);
    this.list = list;
    this.mods = mods;
    this.keys = null;
    this.spare.push(...this.rows.values()); // they leave with the old list
    this.rows.clear();
    this.query = null;
    if (!list) return;
    this.rowHeight = parseFloat(getComputedStyle(list).getPropertyValue("--mod-row-h")) || 52;
    this.resized.observe(list);
    this.filter("");
    // The filter's texts are made once the list is on screen, before the first
    // keystroke can ask for them.
    requestAnimationFrame(() => setTimeout(() => this.list === list && this.filterKeys()));
  }

  filterKeys() {
    if (!this.keys) this.keys = this.mods.map(modKey);
    return this.keys;
  }

  // Keeps the mods whose text holds `query`, trimmed and in any case; an empty
  // query keeps every one, and a list that keeps none shows the hint.
  filter(query) {
    const q = text(query).trim().toLowerCase();
    if (!this.list || q === this.query) return;
    this.query = q;
    if (q === "") {
      this.matches = Array.from(this.mods.keys());
    } else {
      const keys = this.filterKeys();
      const matches = [];
      for (let i = 0; i < keys.length; i++) if (keys[i].includes(q)) matches.push(i);
      this.matches = matches;
    }
    const count = this.matches.length;
    this.list.style.height = count ? count * this.rowHeight + "px" : "";
    if (count === 0) this.list.append(this.hint);
    else this.hint.remove();
    this.update();
  }

  // Puts into the list the rows that the viewport shows, with MOD_OVERSCAN
  // more on either side, and takes out the others; none while the list is not
  // displayed (another tab is shown).
  update() {
    const list = this.list;
    if (!list || !list.isConnected) return;
    const count = this.matches.length;
    const height = this.rowHeight;
    let from = 0;
    let to = 0;
    if (count > 0 && list.getClientRects().length > 0) {
      const view = this.scroller.getBoundingClientRect();
      const top = list.getBoundingClientRect().top;
      from = Math.min(Math.max(Math.floor((view.top - top) / height) - MOD_OVERSCAN, 0), count);
      to = Math.min(Math.max(Math.ceil((view.bottom - top) / height) + MOD_OVERSCAN, from), count);
    }

    const wanted = new Set();
    for (let position = from; position < to; position++) wanted.add(this.matches[position]);
    for (const [index, row] of this.rows) {
      if (wanted.has(index)) continue;
      row.remove();
      this.rows.delete(index);
      this.spare.push(row);
    }
    // The rows that stay are in pack order already, and so is `wanted`: each
    // new row goes in before the first staying row that follows it.
    let next = list.firstChild === this.hint ? null : list.firstChild;
    for (let position = from; position < to; position++) {
      const index = this.matches[position];
      let row = this.rows.get(index);
      if (row === next) {
        next = row.nextSibling;
      } else {
        if (!row) {
          row = this.spare.pop() || this.rowTemplate.cloneNode(true);
          fillModRow(row, modView(this.mods[index], index));
          this.rows.set(index, row);
        }
        list.insertBefore(row, next);
      }
      changeAttribute(row, "aria-posinset", String(position + 1));
      changeAttribute(row, "aria-setsize", String(count));
      row.classList.toggle("end", position === count - 1); // the last row draws no separator
    }
    const padding = from * height + "px";
    if (list.style.paddingTop !== padding) list.style.paddingTop = padding;
  }
}

function fillModRow(row, view) {
  const title = row.firstChild;
  title.firstChild.data = view.name;
  title.lastChild.firstChild.data = view.file;
  row.childNodes[1].firstChild.data = view.source;
  row.lastChild.firstChild.data = view.badge;
  row.classList.toggle("invalid", view.invalid);
}

const modList = new ModList(document.getElementById("editor"));

function input(id, value) {
  return '<input type="text" id="' + id + '" value="' + escapeHtml(value) + '">';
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

// ---- Unsaved edits -------------------------------------------------------------------
// The form as the last render wrote it, so that a reload can tell which fields
// the user has changed since: text fields by value, boxes by tick. The mod
// filter is no part of the pack and is left out.
let renderedForm = { id: null, values: new Map() };

function formValues() {
  const values = new Map();
  for (const element of document.querySelectorAll("#editor input[id], #editor textarea[id]")) {
    if (element.id === "mod-q") continue;
    values.set(element.id, element.type === "checkbox" ? element.checked : element.value);
  }
  return values;
}

function unsavedEdits() {
  const edits = new Map();
  for (const [id, value] of formValues()) {
    if (renderedForm.values.has(id) && renderedForm.values.get(id) !== value) edits.set(id, value);
  }
  return edits;
}

function putBack(edits) {
  for (const [id, value] of edits) {
    const element = document.getElementById(id);
    if (!element) continue;
    if (element.type === "checkbox") element.checked = value;
    else element.value = value;
  }
}

// The first letter of the pack's name, for the tile shown where it has no icon.
function initial(name) {
  const first = Array.from(text(name).trim())[0];
  return first ? first.toUpperCase() : "?";
}

// Renders the open pack. With keepEdits, fields the user changed since the
// last render of the same pack keep what they hold, and so do the mod filter,
// the focus and the scroll position; the result is how many fields were kept.
async function renderEditor({ keepEdits = false } = {}) {
  const stage = document.getElementById("editor");
  if (!current) {
    stage.innerHTML = WELCOME;
    renderedForm = { id: null, values: new Map() };
    return 0;
  }
  const workDir = await workDirectory();
  const pack = current;
  const policy = modObject(pack.policy);
  const updater = modObject(pack.updater);
  const modsValue = pack.mods;
  const modsIsList = modsValue === null || modsValue === undefined || Array.isArray(modsValue);
  const mods = Array.isArray(modsValue) ? modsValue : [];
  const iconSrc = iconAddress(workDir + "/" + slugify(pack.id) + "/icon.png");
  const title = pack.display_name || pack.id;

  const summary =
    mods.length + " mods · " + (pack.loader || "?") + " " + text(pack.game_version) + " · v" +
    (pack.pack_version || "0.1.0");
  // The picture covers the tile once it has loaded (see showIcon); until then,
  // and for a pack without one, the tile shows the name's first letter.
  const head =
    '<div class="head"><div class="head-id">' +
    '<div class="icon-box"><span class="icon-tile" aria-hidden="true">' + escapeHtml(initial(title)) + "</span>" +
    '<img id="icon-preview" class="icon-preview" alt="icon" src="' + escapeHtml(iconSrc) + '"></div>' +
    '<div class="head-text"><h1 title="' + escapeHtml(title) + '">' + escapeHtml(title) + "</h1>" +
    '<p title="' + escapeHtml(summary) + '">' + escapeHtml(summary) + "</p></div></div>" +
    '<div class="row-actions">' +
    '<button id="btn-icon" class="cta ghost" type="button">Icono</button>' +
    '<button id="btn-save" class="cta ghost" type="button">Guardar</button>' +
    '<button id="btn-export" class="cta" type="button">Exportar .tpack</button>' +
    "</div></div>";

  const tabs =
    '<div class="tabs">' +
    tabBtn("id", "Identidad") + tabBtn("mods", "Mods (" + mods.length + ")") +
    tabBtn("policy", "Política") + tabBtn("pub", "Publicar") +
    "</div>";

  const panel = (tab, body) =>
    '<div id="tab-' + tab + '" class="panel"' + (editorTab === tab ? "" : " hidden") + '><div class="card">' + body +
    "</div></div>";

  const identity = panel(
    "id",
    "<h2>Identidad</h2>" +
      '<div class="grid">' +
      labelled("ID", input("f-id", pack.id)) +
      labelled("Nombre", input("f-name", pack.display_name)) +
      labelled("Autor", input("f-author", pack.author)) +
      labelled("Versión pack", input("f-ver", pack.pack_version || "0.1.0")) +
      labelled("Minecraft", input("f-mc", pack.game_version)) +
      labelled("Loader", input("f-loader", pack.loader)) +
      "</div>" +
      labelled("Descripción", textarea("f-desc", pack.description), "wide") +
      labelled("Copyright", textarea("f-copy", pack.copyright), "wide"),
  );

  const modsPanel = panel(
    "mods",
    "<h2>Mods del pack</h2>" +
      (modsIsList
        ? '<div class="modbar"><input type="text" id="mod-q" placeholder="Filtrar por nombre, id o plataforma…"></div>' +
          '<div id="mod-list" class="mod-list" role="list" tabindex="0" aria-label="Mods del pack"></div>'
        : '<p class="hint">Este pack guarda sus mods en un formato que el editor no muestra (no es una lista). ' +
          "Se conservan tal cual al guardar.</p>"),
  );

  const policyPanel = panel(
    "policy",
    "<h2>Política que lee el launcher</h2>" +
      checkbox("p-protect", "Protección de autor", policy.is_protected_by_author) +
      checkbox("p-hide", "Ocultar UI de mods", policy.hide_mods_ui) +
      checkbox("p-block", "Bloquear updates de mods del pack", policy.block_pack_mod_updates) +
      checkbox("p-auto", "Permitir auto-update de mods", policy.allow_mod_auto_updates) +
      checkbox("p-folder", "Permitir abrir carpeta del perfil", policy.allow_open_folder) +
      labelled("Resource packs default", textarea("p-rp", listText(policy.default_resource_packs)), "spaced") +
      labelled("Shader packs default", textarea("p-sp", listText(policy.default_shader_packs)), "spaced"),
  );

  const publish = panel(
    "pub",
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

  const keep = keepEdits && sameProject(renderedForm.id, pack.id);
  const edits = keep ? unsavedEdits() : new Map();
  const query = keep ? val("mod-q") : "";
  const active = document.activeElement;
  const focus = keep && active && active.id && stage.contains(active) ? caretOf(active) : null;
  const scrollTop = stage.scrollTop;

  stage.innerHTML = head + tabs + identity + modsPanel + policyPanel + publish;

  for (const button of stage.querySelectorAll(".tabs button")) {
    button.addEventListener("click", () => showTab(button.dataset.tab));
  }
  // Only the rows in view are made, so the first paint waits for no more.
  modList.show(document.getElementById("mod-list"), mods);
  const modQuery = document.getElementById("mod-q");
  if (modQuery) modQuery.addEventListener("input", () => modList.filter(modQuery.value));
  bindCommand("btn-save", saveFromForm);
  bindCommand("btn-icon", () => chooseIcon(pack));
  bindCommand("btn-export", exportPack);
  bindCommand("btn-default-url", () => fillDefaultUrl(pack));
  bindCommand("btn-version-json", buildFeed);
  holdPackButtons();

  renderedForm = { id: pack.id, values: formValues() };
  if (!keep) return 0;
  putBack(edits);
  const filter = document.getElementById("mod-q");
  if (filter && query) {
    filter.value = query;
    filter.dispatchEvent(new Event("input"));
  }
  stage.scrollTop = scrollTop;
  if (focus) restoreCaret(focus);
  return edits.size;
}

// Where the user was typing: the element's id and its selection, if it has one.
function caretOf(element) {
  const typed = element instanceof HTMLTextAreaElement || (element instanceof HTMLInputElement && element.type === "text");
  return typed
    ? { id: element.id, start: element.selectionStart, end: element.selectionEnd, direction: element.selectionDirection }
    : { id: element.id };
}

function restoreCaret(focus) {
  const element = document.getElementById(focus.id);
  if (!element) return;
  element.focus({ preventScroll: true });
  if (focus.start !== undefined) element.setSelectionRange(focus.start, focus.end, focus.direction);
}

// Switching tabs only changes which panel shows: every panel is in the page, so
// nothing typed in another tab is lost.
function showTab(tab) {
  editorTab = tab;
  for (const button of document.querySelectorAll("#editor .tabs button")) {
    button.className = button.dataset.tab === tab ? "on" : "";
  }
  for (const panel of document.querySelectorAll("#editor .panel")) {
    panel.hidden = panel.id !== "tab-" + tab;
  }
}

function field(id, fallback) {
  const element = document.getElementById(id);
  return element ? element.value : fallback;
}

function box(id, fallback) {
  const element = document.getElementById(id);
  return element ? element.checked : fallback;
}

function lines(id, fallback) {
  const element = document.getElementById(id);
  if (!element) return fallback;
  return element.value
    .split("\n")
    .map((line) => line.trim())
    .filter((line) => line !== "");
}

// Saves the form over the open pack; true when SaveProject took it.
async function saveFromForm() {
  if (!current) return false;
  const pack = current;
  const policy = modObject(pack.policy);
  const updater = modObject(pack.updater);
  const manifest = {
    ...pack,
    id: field("f-id", pack.id),
    display_name: field("f-name", pack.display_name),
    author: field("f-author", pack.author || ""),
    pack_version: field("f-ver", pack.pack_version),
    game_version: field("f-mc", pack.game_version),
    loader: field("f-loader", pack.loader),
    description: field("f-desc", pack.description || ""),
    copyright: field("f-copy", pack.copyright || ""),
    notes: field("u-notes", pack.notes || ""),
    policy: {
      ...policy,
      is_protected_by_author: box("p-protect", policy.is_protected_by_author),
      hide_mods_ui: box("p-hide", policy.hide_mods_ui),
      block_pack_mod_updates: box("p-block", policy.block_pack_mod_updates),
      allow_mod_auto_updates: box("p-auto", policy.allow_mod_auto_updates),
      allow_open_folder: box("p-folder", policy.allow_open_folder),
      default_resource_packs: lines("p-rp", policy.default_resource_packs || []),
      default_shader_packs: lines("p-sp", policy.default_shader_packs || []),
    },
    updater: {
      url: field("u-url", updater.url || ""),
      channel: field("u-channel", updater.channel || "stable") || "stable",
    },
  };
  let saved;
  try {
    saved = await api().SaveProject(manifest);
  } catch (error) {
    showError(error);
    return false;
  }
  current = saved;
  setStatus("Guardado", "ok");
  try {
    await refreshList(saved.id);
    await renderEditor();
  } catch (error) {
    showError(error);
  }
  return true;
}

// ---- Pack actions ------------------------------------------------------------------------

async function importPack() {
  await longWork("import", async () => {
    try {
      const manifest = await api().ImportTPack();
      if (manifest === null || manifest === undefined) return;
      current = manifest;
      setStatus("Importado: " + manifest.id, "ok");
      await refreshList(manifest.id);
      await renderEditor();
    } catch (error) {
      showOutcome(error);
    }
  });
}

async function chooseIcon(pack) {
  try {
    const path = await api().SetIconFromDialog(pack.id);
    if (!path) return;
    setStatus("Icono actualizado", "ok");
    const preview = document.getElementById("icon-preview");
    if (preview) preview.src = iconAddress(path);
  } catch (error) {
    showError(error);
  }
}

async function fillDefaultUrl(pack) {
  try {
    const url = await api().DefaultUpdaterURL(val("f-id") || pack.id);
    const target = document.getElementById("u-url");
    if (target) target.value = url;
  } catch (error) {
    showError(error);
  }
}

async function buildFeed() {
  if (!(await saveFromForm())) return;
  try {
    const path = await api().BuildUpdaterJSON(current.id, "");
    setStatus("version.json → " + path, "ok");
  } catch (error) {
    showError(error);
  }
}

async function exportPack() {
  if (!(await saveFromForm())) return;
  await longWork("export", async () => {
    try {
      const path = await api().ExportTPack(current.id);
      if (path) setStatus("Exportado: " + path, "ok");
    } catch (error) {
      showOutcome(error);
    }
  });
}

// A cancelled operation says so calmly; anything else is a failure.
function showOutcome(error) {
  if (error instanceof Error && error.message === "cancelado") setStatus("Cancelado", "cancelled");
  else showError(error);
}

// ---- Long work: export and import -------------------------------------------------------

// While an export or import runs, the pack buttons wait for it, and the status
// bar follows its "tpack:progress" events: a bar, the percentage, the file
// being worked on and "Cancelar". The bar shows from the first event, so a
// file dialog the user cancels leaves the status bar as it was.
const PACK_BUTTONS = ["btn-new", "btn-import", "btn-icon", "btn-save", "btn-export", "btn-default-url", "btn-version-json"];
let task = null; // { op, held: Map<button, whether we marked it busy>, shown } while one runs

async function longWork(op, run) {
  task = { op, held: new Map(), shown: false };
  holdPackButtons();
  try {
    await run();
  } finally {
    const ended = task;
    task = null;
    document.getElementById("task").hidden = true;
    for (const [button, markedBusy] of ended.held) {
      button.disabled = false;
      if (markedBusy) button.removeAttribute("aria-busy");
    }
  }
}

// Also after each render of the editor, whose buttons are new.
function holdPackButtons() {
  if (!task) return;
  for (const id of PACK_BUTTONS) {
    const button = document.getElementById(id);
    if (!button || task.held.has(button)) continue;
    const markBusy = button.getAttribute("aria-busy") !== "true";
    if (markBusy) button.setAttribute("aria-busy", "true");
    button.disabled = true;
    task.held.set(button, markBusy);
  }
}

function showProgress(event) {
  const e = modObject(event);
  if (!task || e.op !== task.op) return; // another page's work, or ours already over
  if (!task.shown) {
    task.shown = true;
    setStatus((task.op === "export" ? "Exportando " : "Importando ") + text(e.pack_id) + "…", "start");
    document.getElementById("btn-cancel").disabled = false;
    document.getElementById("task").hidden = false;
  }
  const done = Number(e.done) || 0;
  const total = Number(e.total) || 0;
  const percent = total > 0 ? Math.min(100, Math.floor((done * 100) / total)) : 100;
  document.getElementById("task-fill").style.width = percent + "%";
  document.getElementById("task-bar").setAttribute("aria-valuenow", String(percent));
  document.getElementById("task-pct").textContent = percent + "%";
  const file = document.getElementById("task-file");
  file.textContent = text(e.file);
  file.title = text(e.file);
}

async function cancelWork() {
  const button = document.getElementById("btn-cancel");
  button.disabled = true; // one cancel is enough; the operation's answer ends the bar
  try {
    await api().CancelOperation();
  } catch (error) {
    button.disabled = false;
    showError(error);
  }
}

// ---- Agent events -----------------------------------------------------------------------

function bindShellEvents() {
  const shell = window.tavroShell;
  if (!shell || typeof shell.on !== "function") return;
  shell.on("mcp:action", (event) => {
    const e = modObject(event);
    setStatus(e.message || e.tool || "acción MCP", e.phase || "ok");
  });
  shell.on("mcp:refresh", (packId) => agentRefresh(text(packId)));
  shell.on("tpack:progress", showProgress);
}

// The agent finished work on a pack: the list follows, and the editor reloads
// when it shows that pack (or opens it when none is open). A refresh for another
// pack leaves the open editor, and whatever is typed in it, alone; a reload of
// the open pack keeps the fields the user changed and has not saved, and says so.
async function agentRefresh(packId) {
  try {
    await refreshList(packId || (current ? current.id : undefined));
  } catch (error) {
    showError(error);
    return;
  }
  const target = packId ? (!current || sameProject(current.id, packId) ? packId : null) : current ? current.id : null;
  if (!target) return;
  try {
    current = await api().LoadProject(target);
    const kept = await renderEditor({ keepEdits: true });
    if (kept > 0) setStatus("El agente actualizó el pack; tus cambios sin guardar se mantienen", "ok");
  } catch {
    // The agent may be mid-write; the next refresh catches up.
  }
}

// ---- Boot ---------------------------------------------------------------------------------

bindCommand("btn-min", () => api().WindowMinimise().catch(() => {}));
bindCommand("btn-max", () => api().WindowToggleMaximise().catch(() => {}));
bindCommand("btn-close", () => api().Quit().catch(() => {}));
bindCommand("btn-new", newPack);
bindCommand("btn-import", importPack);
document.getElementById("btn-cancel").addEventListener("click", cancelWork);

document.addEventListener("keydown", (event) => {
  if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "s") {
    event.preventDefault();
    const save = document.getElementById("btn-save");
    if (save) save.click();
  }
});
// The icon preview covers its tile only while it holds a picture: a pack
// without icon.png, or a file that is no picture, leaves the tile's letter in
// view rather than a broken image. Load and error do not bubble; they are
// caught on their way down.
document.addEventListener("load", (event) => showIcon(event.target, true), true);
document.addEventListener("error", (event) => showIcon(event.target, false), true);
function showIcon(target, loaded) {
  if (target instanceof HTMLImageElement && target.id === "icon-preview") target.classList.toggle("loaded", loaded);
}
// A file dropped on the page would replace it; the studio takes none.
for (const type of ["dragover", "drop"]) document.addEventListener(type, (event) => event.preventDefault());

(async () => {
  bindShellEvents();
  try {
    await refreshList();
  } catch (error) {
    showError(error);
    return;
  }
  setStatus("Studio listo — MCP conectado", "ok");
})();
