// The rail follows the workspace on disk: packs made, changed and removed by
// someone else show without a click, the open pack reloads keeping what is
// typed, and the studio's own writes coming back change nothing in view.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import {
  launchBrowser, allStopped, studioFor, manifest, writePack, readManifest, status, waitStatus, settled, syncEvents,
  listEntries,
} from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); await allStopped(); });

const value = (page, sel) => page.locator(sel).inputValue();
const names = async (page) => (await listEntries(page)).map((e) => e.name);

// As every writer saves: a temporary file beside the manifest, renamed over it.
function saveByRename(workspace, name, m) {
  const temporary = join(workspace, name, ".manifest.json.tpack-tmp-test");
  writeFileSync(temporary, JSON.stringify(m, null, 2));
  renameSync(temporary, join(workspace, name, "manifest.json"));
}

async function railShows(page, wanted) {
  await page.waitForFunction(
    (w) => JSON.stringify([...document.querySelectorAll("#project-list button strong")].map((s) => s.textContent)) === w,
    JSON.stringify(wanted), { timeout: 10000 });
}

// Opens the pack listed as `name` on its identity tab, once the page hears
// the studio's events.
async function openListening(page, host, name) {
  await syncEvents(page, host);
  await page.locator("#project-list button strong", { hasText: name }).click();
  await page.locator("#editor h1").filter({ hasText: name }).waitFor();
  await page.click('.tabs button[data-tab="id"]');
}

// Notes when each "workspace:changed" event reaches the page.
async function countChanges(page) {
  await page.evaluate(() => {
    window.changesAt = [];
    window.tavroShell.on("workspace:changed", () => window.changesAt.push(performance.now()));
  });
}

// Notes every change to the rail's and the editor's elements from now on,
// with its time.
async function watchThePage(page) {
  await page.evaluate(() => {
    window.mutations = [];
    const observer = new MutationObserver((records) => {
      const at = performance.now();
      for (const r of records) window.mutations.push({ at, target: r.target.id || r.target.className || r.target.nodeName });
    });
    for (const id of ["project-list", "editor"]) {
      observer.observe(document.getElementById(id), { childList: true, subtree: true, attributes: true });
    }
  });
}

test("packs made, renamed and removed on disk show in the rail; the studio's work in progress never does", async (t) => {
  const { host, page } = await studioFor(t, browser, { alfa: manifest("alfa", { display_name: "Alfa" }) });
  await syncEvents(page, host);

  writePack(host.workspace, "beta", manifest("beta", { display_name: "Beta" }));
  await railShows(page, ["Alfa", "Beta"]);

  // An empty folder, then its manifest; a folder renamed.
  mkdirSync(join(host.workspace, "gamma"));
  await page.waitForTimeout(400);
  saveByRename(host.workspace, "gamma", manifest("gamma", { display_name: "Gamma" }));
  await railShows(page, ["Alfa", "Beta", "Gamma"]);
  renameSync(join(host.workspace, "beta"), join(host.workspace, "delta"));
  saveByRename(host.workspace, "delta", manifest("delta", { display_name: "Delta" }));
  await railShows(page, ["Alfa", "Delta", "Gamma"]);

  // An import's folder and a removal's, full packs both, stay out of sight;
  // the change after them shows alone.
  writePack(host.workspace, "_import_7", manifest("alfa", { display_name: "Importando" }));
  writePack(host.workspace, ".removing_import_7", manifest("alfa", { display_name: "Quitando" }));
  await page.waitForTimeout(400);
  rmSync(join(host.workspace, "gamma"), { recursive: true });
  await railShows(page, ["Alfa", "Delta"]);

  // A manifest broken on disk is marked with its reason, and mended again.
  writePack(host.workspace, "delta", "{ roto");
  await page.locator("#project-list button.broken strong").filter({ hasText: "delta" }).waitFor();
  saveByRename(host.workspace, "delta", manifest("delta", { display_name: "Delta" }));
  await railShows(page, ["Alfa", "Delta"]);
  assert.equal(await page.locator("#project-list button.broken").count(), 0);
  assert.deepEqual(page.problems, []);
});

test("the open pack's manifest changed on disk reloads it keeping unsaved edits; removed, it stays to be saved", async (t) => {
  const { host, page } = await studioFor(t, browser, {
    uno: manifest("uno", { display_name: "Uno", author: "Ana", description: "original" }),
    dos: manifest("dos", { display_name: "Dos" }),
  });
  await openListening(page, host, "Uno");
  await page.fill("#f-desc", "escrito a mano");

  // Another pack's change leaves the editor, and the caret, as they were.
  await watchThePage(page);
  saveByRename(host.workspace, "dos", manifest("dos", { display_name: "Dos cambiado" }));
  await railShows(page, ["Dos cambiado", "Uno"]);
  assert.deepEqual(await page.evaluate(() => window.mutations.filter((m) => m.target !== "project-list")), []);
  await page.keyboard.type("!");
  assert.equal(await value(page, "#f-desc"), "escrito a mano!");

  // Its own change renders it again: what the disk says, and what was typed.
  saveByRename(host.workspace, "uno", manifest("uno", { display_name: "Uno del disco", author: "Disco", description: "del disco" }));
  const kept = "El pack cambió en el disco; tus cambios sin guardar se mantienen";
  assert.deepEqual(await waitStatus(page, kept), { msg: kept, busy: false, err: false });
  assert.equal(await page.locator("#editor h1").textContent(), "Uno del disco");
  assert.equal(await value(page, "#f-author"), "Disco");
  assert.equal(await value(page, "#f-desc"), "escrito a mano!");

  // Its folder removed: the editor keeps it, and a save brings it back.
  rmSync(join(host.workspace, "uno"), { recursive: true });
  const gone = "El pack uno ya no está en el disco; guardá para volver a crearlo";
  assert.deepEqual(await waitStatus(page, gone), { msg: gone, busy: false, err: true });
  await railShows(page, ["Dos cambiado"]);
  assert.equal(await value(page, "#f-desc"), "escrito a mano!");
  await page.click("#btn-save");
  await waitStatus(page, "Guardado");
  await railShows(page, ["Dos cambiado", "Uno del disco"]);
  assert.equal(readManifest(host.workspace, "uno").description, "escrito a mano!");
  assert.deepEqual(page.problems, []);
});

test("the studio's own save, coming back from the disk, changes nothing in view", async (t) => {
  const { host, page } = await studioFor(t, browser, { uno: manifest("uno", { display_name: "Uno" }) });
  await openListening(page, host, "Uno");
  await page.fill("#f-name", "Uno guardado");
  await countChanges(page);
  await watchThePage(page);
  await page.click("#btn-save");
  await waitStatus(page, "Guardado");
  await settled(page);

  // The save renders the editor again; its change coming back from the disk
  // renders nothing, whether typing began before it or after.
  await page.focus("#f-desc");
  await page.keyboard.type("sigo escribiendo");
  await page.waitForFunction(() => window.changesAt.length > 0, null, { timeout: 10000 });
  await page.waitForTimeout(300); // any reload it caused has run
  // Only the changed marker may move: typing marks the form as changed.
  const marker = ["changed-mark", "btn-save"];
  assert.deepEqual(await page.evaluate((marker) => window.mutations.filter((m) => m.at >= window.changesAt[0] &&
    !marker.includes(m.target)), marker), []);
  assert.equal(await page.evaluate(() => document.getElementById("changed-mark").hidden), false);
  assert.equal(await page.evaluate(() => document.activeElement.id), "f-desc");
  assert.equal(await value(page, "#f-desc"), "sigo escribiendo");
  assert.deepEqual(await status(page), { msg: "Guardado", busy: false, err: false });
  assert.deepEqual(page.problems, []);
});
