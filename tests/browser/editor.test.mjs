// The pack editor against the real studio: saving the form, and the pack
// actions that go through native dialogs (import, icon, export) or write files
// (version.json). Every outcome is checked on disk as well as on the page.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync, readFileSync, existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  launchBrowser, studioFor, allStopped, manifest, readManifest, status, waitStatus, settled, listEntries,
  makeZip, zipNames, zipRead, screenshot,
} from "./harness.mjs";

const DEFAULT_FEED = (id) => new RegExp(`^https://[^/]+/dl/tavro/modpacks/${id}/version\\.json$`);
// A 1×1 PNG.
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==", "base64");

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); await allStopped(); });

// A host with `packs`, a page with `open` (a display name) opened in the editor,
// and a scratch directory for files handed to dialogs.
async function editor(t, packs, open) {
  const { host, page } = await studioFor(t, browser, packs);
  const scratch = mkdtempSync(join(tmpdir(), "tavro-files-"));
  t.after(() => rmSync(scratch, { recursive: true, force: true }));
  if (open) await openPack(page, open);
  return { host, page, scratch };
}

async function openPack(page, name) {
  await page.locator("#project-list button", { has: page.locator("strong", { hasText: name }) }).first().click();
  await page.locator("#editor h1").filter({ hasText: name }).waitFor();
  await page.locator("#project-list button.active strong").filter({ hasText: name }).waitFor();
}

const tab = (page, id) => page.click(`.tabs button[data-tab="${id}"]`);
const value = (page, sel) => page.locator(sel).inputValue();

// Waits until the shell was asked for `count` dialogs and the page's pending
// command has settled.
async function dialogsAsked(page, host, count) {
  for (let i = 0; i < 200; i++) {
    const asked = (await host.shellLog()).filter((e) => e.kind !== "window").length;
    if (asked >= count) return settled(page);
    await page.waitForTimeout(25);
  }
  throw new Error(`the shell was not asked for ${count} dialogs`);
}

test("Guardar stores the fields of all four tabs; typing survives tab switches", async (t) => {
  const { host, page } = await editor(t, {
    "mi-pack": manifest("mi-pack", {
      display_name: "Mi Pack", mods: [{ id: "m", extra: { deep: [1, 2] } }], repositories: { r: { url: "https://r" } },
      exclude_mods: ["fuera"], assets: ["a"],
    }),
  }, "Mi Pack");
  const markup = `Nombre <b>&amp;</b> "x"`;
  await tab(page, "id");
  const identity = { "f-name": markup, "f-author": "Ana", "f-ver": "1.0.0", "f-mc": "1.21.4", "f-loader": "fabric", "f-desc": "Desc\n<i>multi</i>", "f-copy": "(c) 2025" };
  for (const [id, v] of Object.entries(identity)) await page.fill(`#${id}`, v);
  await tab(page, "policy");
  for (const id of ["p-protect", "p-hide", "p-block", "p-auto", "p-folder"]) await page.click(`#${id}`);
  await page.fill("#p-rp", "  a.zip  \n\n\t b pack.zip\n   \n");
  await page.fill("#p-sp", "  \n \n");
  await tab(page, "pub");
  await page.fill("#u-url", "https://feeds.example/mi.json");
  await page.fill("#u-channel", "");
  await page.fill("#u-notes", "Notas <b>");
  await tab(page, "id");
  assert.equal(await page.locator("#tab-id").isVisible(), true);
  assert.equal(await page.locator("#tab-pub").isVisible(), false);
  for (const [id, v] of Object.entries(identity)) assert.equal(await value(page, `#${id}`), v, `${id} after tab switches`);

  await page.keyboard.press("Control+s");
  assert.deepEqual(await waitStatus(page, "Guardado"), { msg: "Guardado", err: false, busy: false });
  await page.locator("#editor h1").filter({ hasText: markup }).waitFor();
  await settled(page);
  const saved = readManifest(host.workspace, "mi-pack");
  assert.deepEqual(
    { ...saved, updated_at: undefined },
    {
      ...manifest("mi-pack"), updated_at: undefined,
      display_name: markup, author: "Ana", pack_version: "1.0.0", game_version: "1.21.4", loader: "fabric",
      description: "Desc\n<i>multi</i>", copyright: "(c) 2025", notes: "Notas <b>",
      policy: {
        is_protected_by_author: false, allow_mod_auto_updates: true, block_pack_mod_updates: false,
        allow_open_folder: true, default_resource_packs: ["a.zip", "b pack.zip"], default_shader_packs: [], hide_mods_ui: false,
      },
      updater: { url: "https://feeds.example/mi.json", channel: "stable" },
      mods: [{ id: "m", extra: { deep: [1, 2] } }], repositories: { r: { url: "https://r" } }, exclude_mods: ["fuera"], assets: ["a"],
    });
  assert.notEqual(saved.updated_at, "2025-01-02T03:04:05Z");

  // The editor shows the saved pack and keeps the chosen tab.
  assert.equal(await page.locator("#editor h1").textContent(), markup);
  assert.equal(await page.locator(".head p").textContent(), "1 mods · fabric 1.21.4 · v1.0.0");
  assert.equal(await page.locator('.tabs button.on').getAttribute("data-tab"), "id");
  assert.equal(await value(page, "#p-rp"), "a.zip\nb pack.zip");
  assert.deepEqual(await listEntries(page), [{ name: markup, meta: "mi-pack · v1.0.0 · fabric", active: true }]);
  assert.deepEqual(page.problems, []);
});

test("saving fills defaults: empty version, empty Updater URL, and the pending state of Guardar", async (t) => {
  const { host, page } = await editor(t, {
    bare: { id: "bare", display_name: "Bare", pack_version: "", updater: { url: "", channel: "" }, mods: null },
  }, "Bare");
  await tab(page, "pub");
  await page.fill("#u-channel", "beta");

  // Hold the save on its way to the studio to see the button while it waits.
  let release;
  const held = new Promise((r) => (release = r));
  await page.route("**/_shell/call/SaveProject", async (route) => { await held; await route.continue(); });
  await page.click("#btn-save");
  await page.waitForSelector('#btn-save[aria-busy="true"]');
  release();
  await waitStatus(page, "Guardado");
  await settled(page);

  const saved = readManifest(host.workspace, "bare");
  assert.equal(saved.pack_version, "0.1.0");
  assert.match(saved.updater.url, DEFAULT_FEED("bare"));
  assert.equal(saved.updater.channel, "stable");
  assert.equal(saved.mods, null);
  assert.equal(await value(page, "#u-url"), saved.updater.url);
  assert.equal(await value(page, "#u-channel"), "stable");
});

test("a changed id saves under its slug; an empty id is refused and the form stays", async (t) => {
  const { host, page } = await editor(t, { viejo: manifest("viejo", { display_name: "Viejo" }) }, "Viejo");
  await tab(page, "id");
  await page.fill("#f-id", "Nuevo Pack");
  await page.click("#btn-save");
  await waitStatus(page, "Guardado");
  await settled(page);
  assert.equal(readManifest(host.workspace, "nuevo-pack").id, "nuevo-pack");
  assert.equal(readManifest(host.workspace, "viejo").id, "viejo");
  assert.deepEqual((await listEntries(page)).map((e) => [e.meta.split(" · ")[0], e.active]), [["nuevo-pack", true], ["viejo", false]]);
  assert.equal(await value(page, "#f-id"), "nuevo-pack");

  const before = readFileSync(join(host.workspace, "nuevo-pack", "manifest.json"), "utf8");
  await page.fill("#f-id", "");
  await page.fill("#f-name", "Conservado");
  await page.click("#btn-save");
  const s = await waitStatus(page, "Error: falta id");
  assert.ok(s.err);
  assert.equal(await value(page, "#f-id"), "");
  assert.equal(await value(page, "#f-name"), "Conservado");
  assert.equal(readFileSync(join(host.workspace, "nuevo-pack", "manifest.json"), "utf8"), before);
});

test("import: an archive, a legacy JSON file, a cancelled dialog and a file that is no archive", async (t) => {
  const { host, page, scratch } = await editor(t, {});
  const archive = join(scratch, "pack.tpack");
  makeZip(archive, {
    "manifest.json": JSON.stringify(manifest("importado", { display_name: "Importado", mods: [{ id: "a" }, { id: "b" }] })),
    "overrides/config/a.toml": "x = 1\n",
  });
  await host.queueDialogs([archive]);
  await page.click("#btn-import");
  await waitStatus(page, "Importado: importado");
  await page.locator("#editor h1").filter({ hasText: "Importado" }).waitFor();
  assert.equal(await page.locator('.tabs button[data-tab="mods"]').textContent(), "Mods (2)");
  assert.ok(existsSync(join(host.workspace, "importado", "overrides", "config", "a.toml")));
  assert.deepEqual(await listEntries(page), [{ name: "Importado", meta: "importado · v0.1.0 · neoforge", active: true }]);
  const [dialog] = await host.shellLog();
  assert.equal(dialog.title, "Importar .tpack / .tavropack");

  await host.queueDialogs([""]);
  await page.click("#btn-import");
  await dialogsAsked(page, host, 2);
  assert.deepEqual(await status(page), { msg: "Importado: importado", err: false, busy: false });
  assert.equal(await page.locator("#editor h1").textContent(), "Importado");

  const legacy = join(scratch, "legado.json");
  writeFileSync(legacy, JSON.stringify({ displayName: "Legado", description: "del launcher", mods: [{ id: "z" }] }));
  await host.queueDialogs([legacy]);
  await page.click("#btn-import");
  await waitStatus(page, "Importado: legado");
  await page.locator("#editor h1").filter({ hasText: "Legado" }).waitFor();
  assert.equal(await value(page, "#f-desc"), "del launcher");
  assert.equal(readManifest(host.workspace, "legado").display_name, "Legado");

  const bogus = join(scratch, "roto.tpack");
  writeFileSync(bogus, "no soy un zip");
  await host.queueDialogs([bogus]);
  await page.click("#btn-import");
  assert.ok((await waitStatus(page, /^Error: ./)).err);
  assert.equal(await page.locator("#editor h1").textContent(), "Legado");
});

test("Icono writes icon.png of the pack as rendered and points the preview at it", async (t) => {
  const { host, page, scratch } = await editor(t, { "con-icono": manifest("con-icono", { display_name: "Con Icono" }) }, "Con Icono");
  const prefix = `file://${host.workspace}/con-icono/icon.png?t=`;
  assert.ok((await page.locator("#icon-preview").getAttribute("src")).startsWith(prefix));
  assert.equal(await page.locator("#icon-preview").getAttribute("alt"), "icon");

  const picture = join(scratch, "foto.png");
  writeFileSync(picture, PNG);
  await tab(page, "id");
  await page.fill("#f-id", "otro-id"); // not saved: the icon goes to the pack as rendered
  await host.queueDialogs([picture]);
  const clicked = Date.now();
  await page.click("#btn-icon");
  await waitStatus(page, "Icono actualizado");
  const src = await page.locator("#icon-preview").getAttribute("src");
  assert.ok(src.startsWith(prefix), src);
  assert.ok(Math.abs(Number(src.slice(prefix.length)) - clicked) < 60000, src);
  assert.deepEqual(readFileSync(join(host.workspace, "con-icono", "icon.png")), PNG);
  assert.equal(existsSync(join(host.workspace, "otro-id")), false);
  assert.equal(await value(page, "#f-id"), "otro-id");
  assert.equal((await host.shellLog())[0].title, "Elegir icono / foto del pack");

  await host.queueDialogs([""]);
  await page.click("#btn-icon");
  await dialogsAsked(page, host, 2);
  assert.equal((await status(page)).msg, "Icono actualizado");
  assert.equal(src, await page.locator("#icon-preview").getAttribute("src"));
});

test("URL default Tavro fills the Updater URL from the ID field's slug without saving", async (t) => {
  const { host, page } = await editor(t, { base: manifest("base", { display_name: "Base", updater: { url: "https://old/x.json", channel: "beta" } }) }, "Base");
  for (const [typed, slug] of [["Mi Pack Nuevo", "mi-pack-nuevo"], ["", "base"]]) {
    await tab(page, "id");
    await page.fill("#f-id", typed);
    await tab(page, "pub");
    await page.fill("#u-url", "");
    await page.click("#btn-default-url");
    await page.waitForFunction(() => document.getElementById("u-url").value !== "");
    assert.match(await value(page, "#u-url"), DEFAULT_FEED(slug), JSON.stringify(typed));
  }
  assert.equal(readManifest(host.workspace, "base").updater.url, "https://old/x.json");
});

test("Generar version.json saves first, then writes the feed of the saved id", async (t) => {
  const { host, page } = await editor(t, { feed: manifest("feed", { display_name: "Feed", pack_version: "1.2.0" }) }, "Feed");
  await tab(page, "pub");
  await page.fill("#u-url", "https://ignored.example/v.json");
  await page.fill("#u-notes", "Primera");
  await page.click("#btn-version-json");
  const path = join(host.workspace, "feed", "exports", "version.json");
  await waitStatus(page, `version.json → ${path}`);
  const feed = readFileSync(path, "utf8");
  assert.match(feed, /https:\/\/[^"/]+\/dl\/tavro\/modpacks\/feed\/1\.2\.0\/feed-1\.2\.0\.tpack/);
  assert.ok(!feed.includes("ignored.example"));
  assert.ok(feed.includes("Primera"));
  assert.equal(readManifest(host.workspace, "feed").updater.url, "https://ignored.example/v.json");

  await tab(page, "id");
  await page.fill("#f-id", "feed-nuevo");
  await tab(page, "pub");
  await page.click("#btn-version-json");
  await waitStatus(page, `version.json → ${join(host.workspace, "feed-nuevo", "exports", "version.json")}`);
  assert.equal(readManifest(host.workspace, "feed-nuevo").id, "feed-nuevo");
});

test("Exportar .tpack saves, writes the archive where the dialog says, and a cancel leaves Guardado", async (t) => {
  const { host, page, scratch } = await editor(t, { exp: manifest("exp", { display_name: "Exp", pack_version: "0.3.0" }) }, "Exp");
  await tab(page, "id");
  await page.fill("#f-desc", "exportada");
  await host.queueDialogs([join(scratch, "out", "salida")]);
  await page.click("#btn-export");
  const archive = join(scratch, "out", "salida.tpack");
  await waitStatus(page, `Exportado: ${archive}`);
  assert.ok(zipNames(archive).includes("manifest.json"));
  assert.equal(JSON.parse(zipRead(archive, "manifest.json")).description, "exportada");
  const [dialog] = await host.shellLog();
  assert.deepEqual([dialog.kind, dialog.title, dialog.suggested], ["save-file", "Exportar .tpack", "exp-0.3.0.tpack"]);

  await host.queueDialogs([""]);
  await page.click("#btn-export");
  await dialogsAsked(page, host, 2);
  assert.deepEqual(await status(page), { msg: "Guardado", err: false, busy: false });

  // A destination under a plain file cannot be written.
  writeFileSync(join(scratch, "plain"), "");
  await host.queueDialogs([join(scratch, "plain", "x.tpack")]);
  await page.click("#btn-export");
  assert.ok((await waitStatus(page, /^Error: ./)).err);
});

test("screenshots of every editor tab", async (t) => {
  const mods = Array.from({ length: 24 }, (_, i) => ({
    displayName: `Mod ${i}`, id: `mod-${i}`, source: { type: i % 2 ? "modrinth" : "curseforge" },
    compatibility: { "1.21.1": { neoforge: { filename: `mod-${i}-1.0.jar` } } },
  }));
  const { page } = await editor(t, {
    vitrina: manifest("vitrina", {
      display_name: "Vitrina", author: "Ana", description: "Un pack para mirar.", notes: "Primera versión",
      policy: { ...manifest("").policy, default_resource_packs: ["faithful.zip"] }, mods,
    }),
    otro: manifest("otro", { display_name: "Otro" }),
  }, "Vitrina");
  for (const id of ["mods", "id", "policy", "pub"]) {
    await tab(page, id);
    t.diagnostic(`screenshot: ${await screenshot(page, `editor-${id}.png`)}`);
  }
});
