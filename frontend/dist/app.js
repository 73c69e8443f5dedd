// Tavro Studio's page, put together: the views (views.js) on the page's
// elements, their commands to the studio's operations through the shell and
// the page's state (state.js), the shell's events to the views, and the start.
// The last of the page's scripts.
"use strict";

const statusBar = new StatusBar();
const taskBar = new TaskBar();
const rail = new ProjectRail();
const editor = new Editor(taskBar);

// ---- The rail and the editor ----------------------------------------------------------

async function refreshList(selectId) {
  const generation = state.startListing();
  rail.clear();
  const entries = (await shell.app.ListProjects()) || [];
  if (!state.isLatestListing(generation)) return; // a later refresh fills the list
  rail.show(entries, selectId);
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

async function openProject(id) {
  try {
    state.pack = await shell.app.LoadProject(id);
    await renderEditor();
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

async function newPack() {
  const answer = askNewPack();
  if (!answer) return;
  try {
    await showNewPack(await shell.app.NewProject(answer.id, answer.name), "Proyecto creado: ");
  } catch (error) {
    statusBar.error(error);
  }
}

// Saves the form over the open pack; true when SaveProject took it. The pack
// as it was loaded goes along, so that the studio keeps what the agent or
// another window changed on disk since, wherever the form left it alone.
async function saveFromForm() {
  if (!state.pack) return false;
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
    await renderEditor();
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
// replace of the open pack would drop what its form holds: the editor's guard,
// where there is one, asks first, and its cancel cancels the import.
async function chooseForTakenIds(ids) {
  const choice = await askImportChoice(ids);
  const replacesOpenPack =
    choice === "replace" && state.pack && ids.some((id) => slugify(id) === slugify(state.pack.id));
  if (replacesOpenPack && typeof guardUnsaved === "function" && (await guardUnsaved()) === false) return null;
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
// the open pack keeps the fields the user changed and has not saved, and says so.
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
    const kept = await renderEditor({ keepEdits: true });
    if (kept > 0) statusBar.show("El agente actualizó el pack; tus cambios sin guardar se mantienen", "ok");
  } catch {
    // The agent may be mid-write; the next refresh catches up.
  }
}

function subscribeToShell() {
  shell.on("mcp:action", (event) => {
    const e = asObject(event);
    statusBar.show(e.message || e.tool || "acción MCP", e.phase || "ok");
  });
  shell.on("mcp:refresh", (packId) => agentRefresh(text(packId)));
  shell.on("tpack:progress", showProgress);
}

// ---- Start ------------------------------------------------------------------------

bindWindowButtons({
  minimise: () => shell.app.WindowMinimise().catch(() => {}),
  toggleMaximise: () => shell.app.WindowToggleMaximise().catch(() => {}),
  quit: () => shell.app.Quit().catch(() => {}),
});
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
