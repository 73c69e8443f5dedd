// The pack editor's mod list, a component of its own (the editor view shows it
// in its mods tab). It reads mods with the pack value helpers of state.js and
// touches nothing of the page but its own list element.
//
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
// scrolls; the elements of rows that leave are refilled for rows that enter. A
// row is a clone of one template with its texts filled in: pack values never
// become markup. Every row carries its place in the filtered list and the
// list's length (aria-posinset, aria-setsize), so assistive tools, and anyone
// reading the page, know the whole list from the rows in view.
"use strict";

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
  const sourceType = str(asObject(raw.source).type);
  const build = asObject(asObject(asObject(raw.compatibility)["1.21.1"]).neoforge);
  return {
    name: str(raw.displayName) || id,
    file: str(build.filename) || id,
    source: sourceType || str(asObject(raw.studio).platform) || "—",
    badge: id,
    invalid: false,
  };
}

function fillModRow(row, view) {
  const title = row.firstChild;
  title.firstChild.data = view.name;
  title.lastChild.firstChild.data = view.file;
  row.childNodes[1].firstChild.data = view.source;
  row.lastChild.firstChild.data = view.badge;
  row.classList.toggle("invalid", view.invalid);
}

// The text the filter searches: name, id and source type as one text, so that
// a query may run from one into the next.
function modKey(raw) {
  const kind = jsonType(raw);
  if (kind !== "object") return "entrada no válida " + kind;
  return [str(raw.displayName), str(raw.id), str(asObject(raw.source).type)].join(" ").toLowerCase();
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
