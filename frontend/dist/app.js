// Tavro Studio's page, put together: the views (views.js) on the page's
// elements, their commands to the studio's operations through the shell and
// the page's state (state.js), the shell's events to the views, and the start.
// The last of the page's scripts.
"use strict";

const statusBar = new StatusBar();
const taskBar = new TaskBar();
const rail = new ProjectRail();
const editor = new Editor(taskBar);
const unsavedQuestion = new UnsavedQuestion();

// ---- The rail and the editor ----------------------------------------------------------

async function refreshList(selectId) {
  const generation = state.startListing();
  rail.clear();
  const entries = (await shell.app.ListProjects()) || [];
  if (!state.isLatestListing(generation)) return; // a later refresh fills the list
  rail.show(entries, selectId);
  suggestGameVersions(entries);
}

// Renders the open pack (see Editor.render); how many unsaved fields it kept.
async function renderEditor({ keepEdits = false } = {}) {
  if (!state.pack) {
    editor.showWelcome();
    return 0;
  }
  const workDir = await shell.workDirectory();
  const pack = state.pack;
  const iconSrc = shell.iconAddress(workDir + "/" + slugify(pack.id) + "/icon.png");
  return editor.render(pack, { tab: state.tab, iconSrc, keepEdits });
}

function showTab(tab) {
  state.tab = tab;
  editor.showTab(tab);
}

// ---- Unsaved edits ----------------------------------------------------------------

// Settles the form's unsaved edits before something replaces the open pack in
// the editor or ends the studio (opening another pack, "Nuevo pack", an
// import over the open pack, closing): while the form holds edits, asks
// "Tenés cambios sin guardar en NOMBRE. ¿Guardar, descartar o cancelar?".
// Resolves with
//   "saved":     nothing unsaved is left: the form was saved (or held no
//                edits to begin with), so the caller goes on;
//   "discarded": the user lets the edits go, so the caller goes on and
//                replaces the form;
//   "cancelled": the user keeps the form as it is, or the save failed (its
//                error is in the status bar), so the caller stops.
// A second call while the question is open gets the same answer.
let unsavedAnswer = null;
function guardUnsaved() {
  if (unsavedAnswer) {
    unsavedQuestion.remind();
    return unsavedAnswer;
  }
  if (!editor.hasEdits()) return Promise.resolve("saved");
  unsavedAnswer = (async () => {
    try {
      const answer = await unsavedQuestion.ask(editor.packName());
      if (answer === "discard") return "discarded";
      if (answer === "save") return (await saveFromForm()) ? "saved" : "cancelled";
      return "cancelled";
    } finally {
      unsavedAnswer = null;
    }
  })();
  return unsavedAnswer;
}

// Closing the studio asks first, whichever way it is closed: the page's close
// button, the window manager's (the window puts it to the page), or the
// browser tab's (which asks in its own words).
async function quitStudio() {
  if ((await guardUnsaved()) === "cancelled") return;
  state.leaving = true;
  await shell.app.Quit().catch(() => {});
}

function guardClosing() {
  shell.onCloseRequest(() => {
    if (state.leaving || !editor.hasEdits()) return true;
    quitStudio();
    return false;
  });
  window.addEventListener("beforeunload", (event) => {
    if (state.leaving || !editor.hasEdits()) return;
    event.preventDefault();
    event.returnValue = "";
  });
}

async function openProject(id) {
  // The open pack again: reloaded from disk, as an agent refresh does, the
  // fields typed since kept.
  const reopen = state.pack !== null && sameProject(state.pack.id, id);
  if (!reopen && (await guardUnsaved()) === "cancelled") return;
  try {
    state.pack = await shell.app.LoadProject(id);
    await renderEditor({ keepEdits: reopen });
    await refreshList(id);
  } catch (error) {
    statusBar.error(error);
  }
}

// Shows `pack`, just made or imported, as the open one: in the status bar with
// `message`, marked in the list and in the editor.
async function showNewPack(pack, message) {
  state.pack = pack;
  statusBar.show(message + pack.id, "ok");
  await refreshList(pack.id);
  await renderEditor();
}

// A pack that is there already is opened as it stands, and the status says so;
// NewProject would return it unchanged too, but could not say which it did.
async function newPack() {
  const answer = askNewPack();
  if (!answer) return;
  if ((await guardUnsaved()) === "cancelled") return;
  try {
    const existing = await existingPack(answer.id);
    if (existing) {
      state.pack = existing;
      statusBar.show("Ya existía el pack " + existing.id + "; lo abrí", "ok");
      await refreshList(existing.id);
      await renderEditor();
      return;
    }
    await showNewPack(await shell.app.NewProject(answer.id, answer.name), "Proyecto creado: ");
  } catch (error) {
    statusBar.error(error);
  }
}

// The pack of `id` as it is on disk, or null when there is none to open.
async function existingPack(id) {
  if (slugify(id) === "") return null;
  try {
    return await shell.app.LoadProject(id);
  } catch {
    return null; // none, or one that does not read: NewProject says which
  }
}

// Saves the form over the open pack; true when SaveProject took it. The pack
// as it was loaded goes along, so that the studio keeps what the agent or
// another window changed on disk since, wherever the form left it alone.
async function saveFromForm() {
  if (!state.pack) return false;
  const sent = editor.formValues();
  let saved;
  try {
    saved = await shell.app.SaveProject(editor.manifestFromForm(state.pack), state.pack);
  } catch (error) {
    statusBar.error(error);
    return false;
  }
  state.pack = saved;
  statusBar.show("Guardado", "ok");
  try {
    await refreshList(saved.id);
    // What was typed while the save ran is not in the saved pack: it stays in
    // the form, unsaved, with the scroll and the focus.
    editor.measureEditsFrom(sent);
    await renderEditor({ keepEdits: true });
  } catch (error) {
    statusBar.error(error);
  }
  return true;
}

// ---- Pack actions -------------------------------------------------------------------

async function chooseIcon(pack) {
  try {
    const path = await shell.app.SetIconFromDialog(pack.id);
    if (!path) return;
    statusBar.show("Icono actualizado", "ok");
    editor.showIcon(shell.iconAddress(path));
  } catch (error) {
    statusBar.error(error);
  }
}

async function fillDefaultUrl(pack) {
  try {
    editor.showUpdaterUrl(await shell.app.DefaultUpdaterURL(editor.field("f-id") || pack.id));
  } catch (error) {
    statusBar.error(error);
  }
}

async function buildFeed() {
  if (!(await saveFromForm())) return;
  try {
    const path = await shell.app.BuildUpdaterJSON(state.pack.id, "");
    statusBar.show("version.json → " + path, "ok");
  } catch (error) {
    statusBar.error(error);
  }
}

// Export and import run as long work: the pack buttons wait, and the task bar
// follows the work's progress events until `run` ends.
async function longWork(op, run) {
  state.task = { op, shown: false };
  taskBar.hold();
  try {
    await run();
  } finally {
    state.task = null;
    taskBar.release();
  }
}

// The user's answer for an import whose ids are taken (askImportChoice). A
// replace of the open pack would drop what its form holds: the unsaved-edits
// guard asks first, and its cancel cancels the import.
async function chooseForTakenIds(ids) {
  const choice = await askImportChoice(ids);
  const replacesOpenPack =
    choice === "replace" && state.pack && ids.some((id) => slugify(id) === slugify(state.pack.id));
  if (replacesOpenPack && (await guardUnsaved()) === "cancelled") return null;
  return choice;
}

// Shows what an import brought: one pack, or the packs of a bundle, the first
// of them opened.
async function showImported(answer) {
  if (!Array.isArray(answer.imported)) {
    await showNewPack(answer, "Importado: ");
    return;
  }
  const packs = answer.imported;
  await showNewPack(packs[0], "");
  statusBar.show(`Importados ${packs.length} packs: ${packs.map((pack) => pack.id).join(", ")}`, "ok");
}

async function importPack() {
  await longWork("import", async () => {
    try {
      let answer = await shell.app.ImportTPack();
      // Taken ids: the studio keeps the chosen file under a handle until the
      // user has answered, so the dialog is not asked again.
      while (answer && answer.pending) {
        const choice = await chooseForTakenIds(answer.existing);
        answer = await shell.app.ImportTPackAs(answer.pending, choice || "cancel");
        if (!choice) {
          statusBar.show("Importación cancelada", "cancelled");
          return;
        }
      }
      if (answer === null || answer === undefined) return; // the dialog was cancelled
      await showImported(answer);
    } catch (error) {
      statusBar.outcome(error);
    }
  });
}

async function exportPack() {
  if (!(await saveFromForm())) return;
  await longWork("export", async () => {
    try {
      const path = await shell.app.ExportTPack(state.pack.id);
      if (path) statusBar.show("Exportado: " + path, "ok");
    } catch (error) {
      statusBar.outcome(error);
    }
  });
}

async function cancelWork() {
  try {
    await shell.app.CancelOperation();
  } catch (error) {
    taskBar.cancelFailed();
    statusBar.error(error);
  }
}

function showProgress(event) {
  const e = asObject(event);
  if (!state.ownsProgress(e)) return;
  if (!state.task.shown) {
    state.task.shown = true;
    statusBar.show((e.op === "export" ? "Exportando " : "Importando ") + text(e.pack_id) + "…", "start");
    taskBar.show();
  }
  taskBar.progress(Number(e.done) || 0, Number(e.total) || 0, text(e.file));
}

// ---- Agent events -----------------------------------------------------------------

// The agent finished work on a pack: the list follows, and the editor reloads
// when it shows that pack (or opens it when none is open). A refresh for another
// pack leaves the open editor, and whatever is typed in it, alone; a reload of
// the open pack keeps the fields the user changed and has not saved. The status
// bar keeps the agent's own message; the changed marker shows the kept edits.
async function agentRefresh(packId) {
  try {
    await refreshList(packId || (state.pack ? state.pack.id : undefined));
  } catch (error) {
    statusBar.error(error);
    return;
  }
  const target = state.agentTarget(packId);
  if (!target) return;
  try {
    state.pack = await shell.app.LoadProject(target);
    await renderEditor({ keepEdits: true });
  } catch {
    // The agent may be mid-write; the next refresh catches up.
  }
}

// ---- The workspace on disk ----------------------------------------------------------

// The list as the workspace has it now, or null when a refresh started since
// fills it. It runs unasked, so it neither empties the list first nor gets in
// the way of a refresh a command started: that one's list, and its mark, win.
async function followList() {
  const generation = state.listGeneration;
  const entries = (await shell.app.ListProjects()) || [];
  if (!state.isLatestListing(generation)) return null;
  rail.follow(entries);
  return entries;
}

// The open pack's manifest changed on disk: rendered again as an agent's
// refresh is, the fields typed since the last render kept. The studio's own
// writes come back this way too: a file that holds what the editor shows (a
// save), or differs only in its stamp, which the editor does not show (an
// icon chosen), is taken without a render.
async function reloadFromDisk(open) {
  let pack;
  try {
    pack = await shell.app.LoadProject(open.id);
  } catch {
    return; // mid-write, or broken: the list marks it, and the next change catches up
  }
  if (state.pack !== open) return;
  const unstamped = (manifest) => JSON.stringify({ ...manifest, updated_at: null });
  if (unstamped(pack) === unstamped(open)) {
    state.pack = pack;
    return;
  }
  state.pack = pack;
  const kept = await renderEditor({ keepEdits: true });
  if (kept > 0) statusBar.show("El pack cambió en el disco; tus cambios sin guardar se mantienen", "ok");
}

// Pack folders came or went, or manifests were written, by the author, a sync
// tool, the agent's shell or the studio itself. The list follows; the open
// pack reloads only when its own folder is named (or everything may have
// changed). An open pack whose folder went stays in the editor, so that what
// it holds can still be saved back.
async function workspaceChanged(event) {
  const change = asObject(event);
  const packs = Array.isArray(change.packs) ? change.packs.map(text) : [];
  let entries;
  try {
    entries = await followList();
  } catch {
    return; // the studio is busy or gone; the next change or command refreshes
  }
  const open = state.pack;
  if (!open || !(change.all === true || packs.some((name) => sameProject(name, open.id)))) return;
  if (entries && !entries.some((entry) => sameProject(entry.id, open.id))) {
    statusBar.show("El pack " + open.id + " ya no está en el disco; guardá para volver a crearlo", "error");
    return;
  }
  await reloadFromDisk(open);
}

function subscribeToShell() {
  shell.on("mcp:action", (event) => {
    const e = asObject(event);
    statusBar.show(e.message || e.tool || "acción MCP", e.phase || "ok");
  });
  shell.on("mcp:refresh", (packId) => agentRefresh(text(packId)));
  shell.on("tpack:progress", showProgress);
  shell.on("workspace:changed", workspaceChanged);
  shell.on("shell:closed", () => showStudioClosed(statusBar));
}

// ---- Start ------------------------------------------------------------------------

bindWindowButtons({
  minimise: () => shell.app.WindowMinimise().catch(() => {}),
  toggleMaximise: () => shell.app.WindowToggleMaximise().catch(() => {}),
  quit: quitStudio,
});
showWindowButtons(shell.windowCommands());
rail.bind({ newPack, importPack, open: openProject, broken: (reason) => statusBar.error(reason) });
editor.bind({
  save: saveFromForm,
  icon: chooseIcon,
  exportPack,
  defaultUrl: fillDefaultUrl,
  versionJson: buildFeed,
  tab: showTab,
});
taskBar.bindCancel(cancelWork);
refuseDrops();
guardClosing();

(async () => {
  subscribeToShell();
  try {
    await refreshList();
  } catch (error) {
    statusBar.error(error);
    return;
  }
  statusBar.show("Studio listo — MCP conectado", "ok");
})();
