// The page's state and its one door to the studio. Nothing here touches the
// page's elements: `shell` wraps window.tavroShell (see
// shell/page_interface.md), so the page runs unchanged in the window and in a
// browser; `state` is what the page knows between renders. The first of the
// page's scripts: the others read pack values with the helpers below.
"use strict";

// ---- Pack values ------------------------------------------------------------------
// A manifest comes from a file anyone may have edited, so no value in it is
// trusted to have the shape the studio writes.

function text(value) {
  return value === null || value === undefined ? "" : String(value);
}

// A value the pack gives as text, or "" for anything else: a name that is an
// object or a number is treated as no name, never shown as "[object Object]".
function str(value) {
  return typeof value === "string" ? value : "";
}

// The value when it is an object with fields to read, else an empty one.
function asObject(value) {
  return value !== null && typeof value === "object" ? value : {};
}

// A value's kind as JSON names it.
function jsonType(value) {
  if (value === null) return "null";
  if (Array.isArray(value)) return "array";
  return typeof value === "object" ? "object" : typeof value;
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

// ---- The shell --------------------------------------------------------------------

const shell = {
  // The studio's operations, one method per bound operation. Read at each
  // call: the shell defines window.tavroShell before the page's scripts run.
  get app() {
    return window.tavroShell.App;
  },

  // The studio keeps its work directory for its whole run, so the page asks once.
  workDirAnswer: null,
  workDirectory() {
    if (!this.workDirAnswer) {
      this.workDirAnswer = this.app.WorkDir();
      this.workDirAnswer.catch(() => (this.workDirAnswer = null)); // asked again next time
    }
    return this.workDirAnswer;
  },

  // The address of the icon file at `path`, as the shell serves it, with the
  // time added so that the web view reads the file anew.
  iconAddress(path) {
    const address = window.tavroShell.iconAddress(path);
    return address + (address.includes("?") ? "&" : "?") + "t=" + Date.now();
  },

  // `handler` answers the window's close (see Editor.hasEdits and app.js);
  // under a shell that asks nothing the page goes without it.
  onCloseRequest(handler) {
    const tavro = window.tavroShell;
    if (tavro && typeof tavro.onCloseRequest === "function") tavro.onCloseRequest(handler);
  },

  // The window buttons' commands the shell serves: "minimise", "maximise", "close".
  windowCommands() {
    const served = window.tavroShell.windowCommands;
    return Array.isArray(served) ? served : ["minimise", "maximise", "close"];
  },

  // Subscribes `handler` to the shell's event `name`; under a shell that has
  // no events the page goes without them.
  on(name, handler) {
    const tavro = window.tavroShell;
    if (tavro && typeof tavro.on === "function") tavro.on(name, handler);
  },
};

// ---- Page state -------------------------------------------------------------------

const state = {
  pack: null, // the open pack's manifest; never null again once a pack opened
  tab: "mods", // the editor's tab, kept across packs and renders
  listGeneration: 0, // the last started list refresh fills the list
  task: null, // { op: "export" | "import", shown: whether its progress shows } while one runs
  leaving: false, // the user chose to close the studio: nothing more is asked

  // Starts a list refresh; only the latest one started may fill the list.
  startListing() {
    return ++this.listGeneration;
  },

  isLatestListing(generation) {
    return generation === this.listGeneration;
  },

  // The pack the agent's refresh of `packId` reloads: that pack when it is the
  // open one or none is open, the open pack when the event names none, and
  // none when the agent worked on another pack.
  agentTarget(packId) {
    if (!packId) return this.pack ? this.pack.id : null;
    return !this.pack || sameProject(this.pack.id, packId) ? packId : null;
  },

  // Whether a "tpack:progress" event belongs to the work this page runs; the
  // others are another page's, or of ours already over.
  ownsProgress(event) {
    return this.task !== null && event.op === this.task.op;
  },
};
