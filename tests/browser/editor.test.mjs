// The pack editor against the real studio: saving the form, and the pack
// actions that go through native dialogs (import, icon, export) or write files
// (version.json). Every outcome is checked on disk as well as on the page.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync, readFileSync, readdirSync, existsSync, mkdirSync, mkdtempSync, rmSync, symlinkSync, openSync, writeSync, closeSync } from "node:fs";
import { randomBytes } from "node:crypto";
import { tmpdir } from "node:os";
import { join, relative } from "node:path";
import {
  launchBrowser, studioFor, allStopped, manifest, readManifest, writePack, status, waitStatus, settled, listEntries,
  syncEvents, makeZip, zipNames, zipRead, screenshot,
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

test("Guardar keeps what another program changed on disk since the pack was opened", async (t) => {
  const { host, page } = await editor(t, {
    "mi-pack": manifest("mi-pack", { display_name: "Mi Pack", mods: [{ id: "a" }] }),
  }, "Mi Pack");
  // An agent or tpack writes the pack without telling this page.
  const behind = readManifest(host.workspace, "mi-pack");
  writePack(host.workspace, "mi-pack", { ...behind, description: "del agente", mods: [{ id: "a" }, { id: "b" }] });

  await tab(page, "id");
  await page.fill("#f-author", "Ana");
  await page.click("#btn-save");
  await waitStatus(page, "Guardado");
  await settled(page);
  const saved = readManifest(host.workspace, "mi-pack");
  assert.equal(saved.author, "Ana");
  assert.equal(saved.description, "del agente");
  assert.deepEqual(saved.mods, [{ id: "a" }, { id: "b" }]);
  assert.equal(await value(page, "#f-desc"), "del agente");
});

test("what is typed while Guardar is on its way stays in the form, unsaved, and the next Guardar saves it", async (t) => {
  const { host, page } = await editor(t, { "mi-pack": manifest("mi-pack", { display_name: "Mi Pack" }) }, "Mi Pack");
  await tab(page, "id");
  await page.fill("#f-author", "Ana");
  let release;
  const held = new Promise((r) => (release = r));
  await page.route("**/_shell/call/SaveProject", async (route) => { await held; await route.continue(); });
  await page.click("#btn-save");
  await page.waitForSelector('#btn-save[aria-busy="true"]');
  await page.fill("#f-desc", "escrito mientras guardaba");
  release();
  await waitStatus(page, "Guardado");
  await settled(page);
  await page.unroute("**/_shell/call/SaveProject");

  assert.equal(readManifest(host.workspace, "mi-pack").author, "Ana");
  assert.equal(readManifest(host.workspace, "mi-pack").description, "");
  assert.equal(await value(page, "#f-author"), "Ana");
  assert.equal(await value(page, "#f-desc"), "escrito mientras guardaba");
  assert.equal(await page.locator("#changed-mark").isVisible(), true, "the typed text is unsaved");

  await page.click("#btn-save");
  await waitStatus(page, "Guardado");
  await settled(page);
  assert.equal(readManifest(host.workspace, "mi-pack").description, "escrito mientras guardaba");
  assert.equal(await page.locator("#changed-mark").isVisible(), false);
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

test("import onto a taken id asks first: cancel, copy and replace answer without a second dialog; a bundle says how many", async (t) => {
  const { host, page, scratch } = await editor(t, { alpha: manifest("alpha", { display_name: "Alpha" }) }, "Alpha");
  writeFileSync(join(host.workspace, "alpha", "notas.txt"), "del autor");
  mkdirSync(join(host.workspace, "alpha", "exports"));
  writeFileSync(join(host.workspace, "alpha", "exports", "version.json"), "publicado");
  const archive = join(scratch, "alpha.tpack");
  makeZip(archive, { "manifest.json": JSON.stringify(manifest("alpha", { display_name: "Alpha nuevo" })) });
  const question = page.locator("#import-choice");
  const ask = async () => {
    await host.queueDialogs([archive]);
    await page.click("#btn-import");
    await question.waitFor();
    assert.equal(await question.locator("p").textContent(), "Ya existe el pack alpha. ¿Reemplazarlo o importarlo como copia?");
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Importar como copia");
  };

  const answers = [
    { press: () => page.keyboard.press("Escape"), msg: "Importación cancelada", title: "Alpha", folders: ["alpha"] },
    { press: () => question.locator("button", { hasText: "Cancelar" }).click(), msg: "Importación cancelada", title: "Alpha", folders: ["alpha"] },
    { press: () => page.keyboard.press("Enter"), msg: "Importado: alpha-2", title: "Alpha nuevo", folders: ["alpha", "alpha-2"] },
    { press: () => question.locator("button", { hasText: "Reemplazar" }).click(), msg: "Importado: alpha", title: "Alpha nuevo", folders: ["alpha", "alpha-2"] },
  ];
  for (const [i, a] of answers.entries()) {
    await ask();
    await a.press();
    await waitStatus(page, a.msg);
    await settled(page);
    await question.waitFor({ state: "detached" });
    assert.equal(await page.locator("#editor h1").textContent(), a.title, a.msg);
    assert.deepEqual(readdirSync(host.workspace).sort(), a.folders, a.msg);
    assert.equal((await host.shellLog()).filter((e) => e.kind !== "window").length, i + 1, "one dialog per import");
  }
  assert.equal(readManifest(host.workspace, "alpha-2").id, "alpha-2");
  assert.equal(readManifest(host.workspace, "alpha").display_name, "Alpha nuevo");
  assert.ok(!existsSync(join(host.workspace, "alpha", "notas.txt")), "a replace brings the archive's content whole");
  assert.equal(readFileSync(join(host.workspace, "alpha", "exports", "version.json"), "utf8"), "publicado");

  const bundle = join(scratch, "varios.json");
  writeFileSync(bundle, JSON.stringify({ packs: { beta: { displayName: "Beta" }, gamma: { displayName: "Gamma" } } }));
  await host.queueDialogs([bundle]);
  await page.click("#btn-import");
  await waitStatus(page, "Importados 2 packs: beta, gamma");
  await settled(page);
  assert.equal(await page.locator("#editor h1").textContent(), "Beta");
  assert.deepEqual(readdirSync(host.workspace).sort(), ["alpha", "alpha-2", "beta", "gamma"]);
});

// The icon preview's picture: what its address names, whether it is shown,
// and the letter of the tile under it.
const preview = (page) => page.evaluate(() => {
  const img = document.getElementById("icon-preview");
  const url = new URL(img.src);
  return {
    route: url.pathname, path: url.searchParams.get("path"), t: Number(url.searchParams.get("t")), src: img.src,
    shown: img.checkVisibility({ visibilityProperty: true }), width: img.naturalWidth, letter: document.querySelector(".icon-tile").textContent,
  };
});
const pictureShown = (page) => page.waitForFunction(() => document.getElementById("icon-preview").checkVisibility({ visibilityProperty: true }));

test("a pack imported with the id \"Mi Pack\" opens from the list, shows its icon, and saves as one pack, mi-pack", async (t) => {
  const { host, page, scratch } = await editor(t, { otro: manifest("otro", { display_name: "Otro" }) });
  const archive = join(scratch, "mi.tpack");
  makeZip(archive, { "manifest.json": JSON.stringify(manifest("Mi Pack", { display_name: "Mi Pack", description: "importado" })) });
  await host.queueDialogs([archive]);
  await page.click("#btn-import");
  await waitStatus(page, "Importado: Mi Pack");
  await settled(page);
  assert.deepEqual(readdirSync(host.workspace).sort(), ["mi-pack", "otro"]);
  assert.deepEqual(await listEntries(page), [
    { name: "Mi Pack", meta: "Mi Pack · v0.1.0 · neoforge", active: true },
    { name: "Otro", meta: "otro · v0.1.0 · neoforge", active: false },
  ]);

  writeFileSync(join(host.workspace, "mi-pack", "icon.png"), PNG);
  await openPack(page, "Otro");
  await openPack(page, "Mi Pack");
  assert.equal(await value(page, "#f-desc"), "importado");
  await pictureShown(page);
  assert.equal((await preview(page)).path, join(host.workspace, "mi-pack", "icon.png"));

  // The agent names the pack by its folder: the same pack, marked, reloaded.
  await syncEvents(page, host);
  await tab(page, "id");
  await page.fill("#f-author", "Autora");
  writePack(host.workspace, "mi-pack", manifest("Mi Pack", { display_name: "Mi Pack", description: "del agente" }));
  await host.agentEvent({ tool: "t", phase: "ok", message: "hecho", pack_id: "mi-pack" });
  await page.waitForFunction(() => document.getElementById("f-desc").value === "del agente");
  assert.equal(await value(page, "#f-author"), "Autora");
  assert.deepEqual((await listEntries(page)).map((e) => e.active), [true, false]);

  for (let i = 0; i < 2; i++) {
    await page.click("#btn-save");
    await waitStatus(page, "Guardado");
    await settled(page);
    assert.deepEqual(readdirSync(host.workspace).sort(), ["mi-pack", "otro"]);
    assert.deepEqual(await listEntries(page), [
      { name: "Mi Pack", meta: "mi-pack · v0.1.0 · neoforge", active: true },
      { name: "Otro", meta: "otro · v0.1.0 · neoforge", active: false },
    ]);
  }
  const saved = readManifest(host.workspace, "mi-pack");
  assert.deepEqual([saved.id, saved.author, saved.description], ["mi-pack", "Autora", "del agente"]);
  assert.equal(await value(page, "#f-id"), "mi-pack");
  await pictureShown(page);
  assert.deepEqual(page.problems, []);
});

test("Icono writes icon.png of the pack as rendered and shows it in the preview", async (t) => {
  const { host, page, scratch } = await editor(t, { "con-icono": manifest("con-icono", { display_name: "Con Icono" }) }, "Con Icono");
  const icon = join(host.workspace, "con-icono", "icon.png");
  const before = await preview(page);
  assert.deepEqual([before.route, before.path, before.shown, before.letter], ["/_shell/icon", icon, false, "C"]);
  assert.equal(await page.locator("#icon-preview").getAttribute("alt"), "icon");

  const picture = join(scratch, "foto.png");
  writeFileSync(picture, PNG);
  await tab(page, "id");
  await page.fill("#f-id", "otro-id"); // not saved: the icon goes to the pack as rendered
  await host.queueDialogs([picture]);
  await page.click("#btn-icon");
  await waitStatus(page, "Icono actualizado");
  await pictureShown(page);
  const after = await preview(page);
  assert.deepEqual([after.route, after.path, after.width], ["/_shell/icon", icon, 1]);
  assert.ok(after.t >= before.t && after.src !== before.src, "a fresh address, read anew");
  assert.deepEqual(readFileSync(icon), PNG);
  assert.equal(existsSync(join(host.workspace, "otro-id")), false);
  assert.equal(await value(page, "#f-id"), "otro-id");
  assert.equal((await host.shellLog())[0].title, "Elegir icono / foto del pack");

  await host.queueDialogs([""]);
  await page.click("#btn-icon");
  await dialogsAsked(page, host, 2);
  assert.equal((await status(page)).msg, "Icono actualizado");
  assert.equal((await preview(page)).src, after.src);
  assert.deepEqual(page.problems, []);
});

test("the icon preview: the tile's letter without a picture, the picture through the host, nothing else through it", async (t) => {
  const outside = mkdtempSync(join(tmpdir(), "tavro-outside-"));
  t.after(() => rmSync(outside, { recursive: true, force: true }));
  writeFileSync(join(outside, "icon.png"), PNG);
  writeFileSync(join(outside, "secret"), "secreto");
  const { host, page } = await editor(t, {
    foto: manifest("foto", { display_name: "Foto" }),
    roto: manifest("roto", { display_name: "roto con nombre" }),
    anonimo: manifest("anonimo", { display_name: "" }),
    enlace: manifest("enlace", { display_name: "Enlace" }),
  });
  writeFileSync(join(host.workspace, "foto", "icon.png"), PNG);
  writeFileSync(join(host.workspace, "roto", "icon.png"), "no es una imagen");
  symlinkSync(join(outside, "icon.png"), join(host.workspace, "enlace", "icon.png"));
  symlinkSync(outside, join(host.workspace, "fuera"));

  // No picture, or none that decodes, or one behind a link: the tile's letter,
  // and no image on screen that holds nothing.
  for (const [name, letter] of [["roto con nombre", "R"], ["anonimo", "A"], ["Enlace", "E"]]) {
    await openPack(page, name);
    await page.waitForTimeout(200);
    const shown = await preview(page);
    assert.deepEqual([shown.shown, shown.letter], [false, letter], name);
    assert.deepEqual(await page.evaluate(() => [...document.images].filter((i) => i.naturalWidth === 0 && i.checkVisibility({ visibilityProperty: true })).length), 0);
    const tile = await page.locator(".icon-tile").boundingBox();
    assert.deepEqual([tile.width, tile.height], [56, 56]);
  }
  t.diagnostic(`screenshot: ${await screenshot(page, "icon-placeholder.png")}`);

  await openPack(page, "Foto");
  await pictureShown(page);
  const { src, width } = await preview(page);
  assert.equal(width, 1);
  t.diagnostic(`screenshot: ${await screenshot(page, "icon-picture.png")}`);

  // The address answers the file's bytes, and only for a pack's icon.png in the workspace.
  const get = (url) => fetch(url).then(async (r) => ({ status: r.status, type: r.headers.get("content-type"), body: Buffer.from(await r.arrayBuffer()) }));
  const answer = await get(src);
  assert.deepEqual([answer.status, answer.type], [200, "image/png"]);
  assert.deepEqual(answer.body, PNG);
  const asking = (path, token = new URL(src).searchParams.get("token")) => {
    const url = new URL(src);
    url.search = `path=${path}&token=${token}`;
    return url.href;
  };
  const enc = encodeURIComponent;
  const ws = host.workspace;
  const up = relative(ws, outside); // "../../tavro-outside-…"
  const refused = {
    "outside": enc(join(outside, "secret")),
    "a pack's other file": enc(join(ws, "foto", "manifest.json")),
    "dot-dot": enc(`${ws}/foto/../${up}/icon.png`),
    "dot-dot as the folder": enc(`${ws}/../icon.png`),
    "encoded separators": `${enc(ws)}%2F${up.split("/").map(enc).join("%2F")}%2Fsecret`,
    "a separator encoded twice": `${enc(ws)}%2Ffoto%252F..%252F..%2Ficon.png`,
    "a linked folder": enc(join(ws, "fuera", "icon.png")),
    "a linked icon": enc(join(ws, "enlace", "icon.png")),
  };
  for (const [what, path] of Object.entries(refused)) {
    const r = await get(asking(path));
    assert.equal(r.status, 404, what);
    assert.ok(!r.body.includes(Buffer.from("secreto")) && !r.body.includes(PNG), what);
  }
  assert.equal((await get(asking(enc(join(ws, "foto", "icon.png")), "0".repeat(48)))).status, 401);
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

test("a long export shows its progress, holds the pack buttons, and Cancelar stops it with no archive left", async (t) => {
  const { host, page, scratch } = await editor(t, { big: manifest("big", { display_name: "Big" }) }, "Big");
  // Text Deflate must work on (base64 of random bytes) keeps the export busy
  // for a few seconds in a debug build, long enough to watch and to cancel.
  const chunk = () => randomBytes(3 << 20).toString("base64");
  for (const name of ["a.txt", "b.txt"]) {
    const fd = openSync(join(host.workspace, "big", name), "w");
    for (let i = 0; i < 8; i++) writeSync(fd, chunk());
    closeSync(fd);
  }
  const progress = () => page.evaluate(() => ({
    shown: !document.getElementById("task").hidden,
    percent: Number(document.getElementById("task-bar").getAttribute("aria-valuenow")),
    label: document.getElementById("task-pct").textContent,
    file: document.getElementById("task-file").textContent,
    held: ["btn-new", "btn-import", "btn-save", "btn-export", "btn-icon"].map((id) => {
      const b = document.getElementById(id);
      return b.disabled && b.getAttribute("aria-busy") === "true";
    }),
  }));

  const archive = join(scratch, "big.tpack");
  await host.queueDialogs([archive]);
  await page.click("#btn-export");
  await page.locator("#task").waitFor({ state: "visible" });
  const seen = [];
  for (let i = 0; i < 400 && new Set(seen.map((p) => p.percent)).size < 2; i++) {
    seen.push(await progress());
    await page.waitForTimeout(20);
  }
  const first = seen[0];
  assert.ok(first.shown);
  assert.deepEqual(first.held, [true, true, true, true, true]);
  assert.match(first.label, /^\d+%$/);
  assert.match(first.file, /^(manifest\.json|[ab]\.txt)$/);
  assert.ok(new Set(seen.map((p) => p.percent)).size >= 2, "the bar never moved");
  assert.ok(seen.every((p, i) => i === 0 || p.percent >= seen[i - 1].percent), "the bar went back");
  assert.match((await status(page)).msg, /^Exportando big…$/);
  t.diagnostic(`screenshot: ${await screenshot(page, "export-progress.png")}`);

  await page.click("#btn-cancel");
  assert.deepEqual(await waitStatus(page, "Cancelado"), { msg: "Cancelado", err: false, busy: false });
  assert.ok(await page.evaluate(() => document.getElementById("statusbar").classList.contains("cancelled")));
  await settled(page);
  const after = await progress();
  assert.equal(after.shown, false);
  assert.deepEqual(after.held, [false, false, false, false, false]);
  assert.equal(await page.locator("#btn-export").isDisabled(), false);
  assert.ok(!existsSync(archive), "a cancelled export left its archive");
  assert.deepEqual(readdirSync(scratch), []);

  // Without a cancel the same export runs to its end, and the bar goes with it.
  await host.queueDialogs([archive]);
  await page.click("#btn-export");
  await waitStatus(page, `Exportado: ${archive}`, 120000);
  assert.equal((await progress()).shown, false);
  assert.deepEqual(zipNames(archive).sort(), ["a.txt", "b.txt", "manifest.json"]);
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

// ---- Unsaved edits, what the status says, and the editor's rough edges ---------------------------

const question = (page) => page.locator("#unsaved-dialog");
const changedMark = (page) => page.evaluate(() => ({
  dot: document.getElementById("changed-mark").checkVisibility(), tooltip: document.getElementById("btn-save").title,
}));

// Waits for the question about unsaved edits, checks its words, and answers it.
async function answerQuestion(page, name, answer) {
  await question(page).waitFor();
  assert.equal(await page.locator("#unsaved-text").textContent(),
    `Tenés cambios sin guardar en ${name}. ¿Guardar, descartar o cancelar?`);
  if (answer === "Escape") await page.keyboard.press("Escape");
  else await page.click(`#unsaved-${answer}`);
  await question(page).waitFor({ state: "hidden" });
}

test("the changed marker follows the form, and nothing unsaved goes without a question", async (t) => {
  const { host, page } = await editor(t, {
    alfa: manifest("alfa", { display_name: "Alfa" }), beta: manifest("beta", { display_name: "Beta" }),
  }, "Alfa");
  const clean = { dot: false, tooltip: "Guardar (Ctrl+S)" };
  const changed = { dot: true, tooltip: "Sin guardar" };
  assert.deepEqual(await changedMark(page), clean);
  await tab(page, "policy");
  await page.click("#p-hide");
  assert.deepEqual(await changedMark(page), changed);
  await page.click("#p-hide"); // changed back: nothing unsaved
  assert.deepEqual(await changedMark(page), clean);
  await tab(page, "id");
  await page.fill("#f-author", "Ana");
  assert.deepEqual(await changedMark(page), changed);

  // Cancel and Escape keep the pack and the edit; discard opens the other pack
  // and leaves the file as it was; save writes the edit, then opens.
  const alfaOnDisk = readFileSync(join(host.workspace, "alfa", "manifest.json"), "utf8");
  for (const answer of ["cancel", "Escape"]) {
    await page.click("#project-list button:has-text('Beta')");
    await answerQuestion(page, "Alfa", answer);
    await settled(page);
    assert.equal(await page.locator("#editor h1").textContent(), "Alfa", answer);
    assert.equal(await value(page, "#f-author"), "Ana", answer);
  }
  await page.click("#project-list button:has-text('Beta')");
  await answerQuestion(page, "Alfa", "discard");
  await page.locator("#editor h1").filter({ hasText: "Beta" }).waitFor();
  assert.equal(readFileSync(join(host.workspace, "alfa", "manifest.json"), "utf8"), alfaOnDisk);
  assert.deepEqual(await changedMark(page), clean);

  await tab(page, "id");
  await page.fill("#f-author", "Bea");
  await page.click("#project-list button:has-text('Alfa')");
  await answerQuestion(page, "Beta", "save");
  await page.locator("#editor h1").filter({ hasText: "Alfa" }).waitFor();
  assert.equal(readManifest(host.workspace, "beta").author, "Bea");
  assert.equal(await value(page, "#f-author"), "");

  // The open pack clicked again reloads it and keeps what is typed, unasked.
  await page.fill("#f-author", "otra vez");
  await page.click("#project-list button:has-text('Alfa')");
  await settled(page);
  assert.equal(await value(page, "#f-author"), "otra vez");
  assert.deepEqual(await changedMark(page), changed);

  // Nuevo pack asks after its prompts; cancelled, nothing is made.
  page.prompts.push("gamma", "Gamma");
  await page.click("#btn-new");
  await answerQuestion(page, "Alfa", "cancel");
  await settled(page);
  assert.deepEqual(readdirSync(host.workspace).sort(), ["alfa", "beta"]);
  page.prompts.push("gamma", "Gamma");
  await page.click("#btn-new");
  await answerQuestion(page, "Alfa", "discard");
  await waitStatus(page, "Proyecto creado: gamma");
  assert.equal(readManifest(host.workspace, "alfa").author, "");
  assert.deepEqual(page.problems, []);
});

test("closing with unsaved edits asks: the close button, and the browser tab in its own words", async (t) => {
  const { host, page } = await editor(t, { alfa: manifest("alfa", { display_name: "Alfa" }) }, "Alfa");
  await tab(page, "id");
  await page.fill("#f-name", "Alfa editada");

  // The tab asks through the browser; dismissed, the page stays.
  await page.close({ runBeforeUnload: true });
  await page.waitForTimeout(300);
  assert.deepEqual(page.asked.map((d) => d.type), ["beforeunload"]);
  assert.equal(page.isClosed(), false);
  page.problems.length = 0; // the harness counts every dialog but a prompt as a problem

  await page.click("#btn-close");
  await answerQuestion(page, "Alfa", "cancel");
  await page.waitForTimeout(300);
  assert.equal(host.proc.exitCode, null, "the studio still runs");
  assert.equal(await value(page, "#f-name"), "Alfa editada");

  await page.click("#btn-close");
  await answerQuestion(page, "Alfa", "discard");
  assert.deepEqual(await host.exited, { code: 0, signal: null });
  assert.equal(readManifest(host.workspace, "alfa").display_name, "Alfa");
});

test("Nuevo pack on an existing id opens that pack as it stands and says so", async (t) => {
  const original = JSON.stringify(manifest("existente", { display_name: "Como estaba", mods: [{ id: "m" }] }), null, 2);
  const { host, page } = await editor(t, { existente: original });
  page.prompts.push("Existente", "Otro nombre");
  await page.click("#btn-new");
  await waitStatus(page, "Ya existía el pack existente; lo abrí");
  await page.locator("#editor h1").filter({ hasText: "Como estaba" }).waitFor();
  assert.equal(readFileSync(join(host.workspace, "existente", "manifest.json"), "utf8"), original);
  assert.deepEqual((await listEntries(page)).map((e) => [e.name, e.active]), [["Como estaba", true]]);
});

test("errors start with what happened and what to do, the original text after it", async (t) => {
  const { host, page, scratch } = await editor(t, {
    bien: manifest("bien", { display_name: "Bien" }), roto: manifest("roto", { display_name: "Roto" }),
  }, "Bien");
  writePack(host.workspace, "roto", '{\n"id": "roto",\n  ]');
  await page.click("#project-list button:has-text('Roto')");
  const broken = await waitStatus(page, /^Error: El manifest/);
  assert.ok(broken.err);
  assert.match(broken.msg, /^Error: El manifest del pack está mal escrito en la línea 3, columna 3\. Corregilo .* Detalle: json: syntax error at line 3, column 3: /);

  const bogus = join(scratch, "no-es-un-pack.tpack");
  writeFileSync(bogus, "texto");
  await host.queueDialogs([bogus]);
  await page.click("#btn-import");
  const s = await waitStatus(page, /^Error: El archivo no es un pack/);
  assert.equal(s.msg, "Error: El archivo no es un pack: no es un archivo .tpack. Elegí un .tpack exportado por el estudio " +
    `o el JSON de un launcher. Detalle: zip: not a valid zip file: ${bogus}`);
});

test("the editor: each pack starts at its top, head, tabs and filter stay in view, ids as written, plain checkboxes, suggestions", async (t) => {
  const mods = Array.from({ length: 300 }, (_, i) => ({
    displayName: `Mod ${i}`, id: i === 0 ? "jei_Mod" : `mod-${i}`, source: { type: "modrinth" },
    compatibility: { "1.21.1": { neoforge: { filename: i === 0 ? "JustEnoughItems-1.21.1.jar" : `m${i}.jar` } } },
  }));
  const { page } = await editor(t, {
    largo: manifest("largo", { display_name: "Largo", mods }),
    otro: manifest("otro", { display_name: "Otro largo", game_version: "1.20.1", mods }),
    nuevo: manifest("nuevo", { display_name: "Nuevo", game_version: "1.21.10" }),
    sin: manifest("sin", { display_name: "Sin versión", game_version: "" }),
  }, "Largo");

  const row = page.locator("#mod-list .mod-row").first();
  assert.deepEqual(await row.evaluate((r) => [r.querySelector(".badge").innerText, r.querySelector("div .src").innerText]),
    ["jei_Mod", "JustEnoughItems-1.21.1.jar"]);

  // Scrolled far down the list: the head, the tabs and the filter are still at the top.
  await page.evaluate(() => { document.getElementById("editor").scrollTop = 6000; });
  await page.waitForTimeout(100);
  const inView = await page.evaluate(() => {
    const stage = document.getElementById("editor").getBoundingClientRect();
    const box = (sel) => document.querySelector(sel).getBoundingClientRect();
    const head = box(".head"), tabs = box(".tabs"), filter = box("#mod-q");
    const under = (x, y) => document.elementFromPoint(x, y);
    return {
      head: head.top >= stage.top && head.bottom <= stage.bottom,
      tabs: tabs.top >= head.bottom - 1 && tabs.bottom <= stage.bottom,
      filter: filter.top >= tabs.bottom - 1 && filter.bottom <= stage.bottom,
      // Each is on top of the rows scrolled under it, not behind them.
      reachable: [".head h1", ".tabs button", "#mod-q"].every((sel) => {
        const b = box(sel);
        return document.querySelector(sel).contains(under(b.left + 5, b.top + b.height / 2));
      }),
    };
  });
  assert.deepEqual(inView, { head: true, tabs: true, filter: true, reachable: true });

  // Another pack as long opens at its head, not at the place of the last one.
  await openPack(page, "Otro largo");
  assert.equal(await page.evaluate(() => document.getElementById("editor").scrollTop), 0);

  // An unticked box stands out from the card: its border at least 3:1 against it.
  await tab(page, "policy");
  const contrast = await page.evaluate(() => {
    const box = document.getElementById("p-folder"); // unticked in the fixture
    const rgb = (c) => c.match(/\d+/g).slice(0, 3).map(Number);
    const luminance = ([r, g, b]) => {
      const lin = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
      return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
    };
    const a = luminance(rgb(getComputedStyle(box).borderTopColor));
    const b = luminance(rgb(getComputedStyle(box.closest(".card")).backgroundColor));
    return { checked: box.checked, ratio: (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05) };
  });
  assert.equal(contrast.checked, false);
  assert.ok(contrast.ratio >= 3, `contrast ${contrast.ratio}`);
  t.diagnostic(`screenshot: ${await screenshot(page, "editor-policy-checkboxes.png")}`);

  await tab(page, "id");
  const suggestions = await page.evaluate(() => Object.fromEntries(["f-loader", "f-mc"].map((id) => {
    const field = document.getElementById(id);
    return [id, [...field.list.options].map((o) => o.value)];
  })));
  assert.deepEqual(suggestions, { "f-loader": ["neoforge", "forge", "fabric", "quilt"], "f-mc": ["1.21.10", "1.21.1", "1.20.1"] });
  // Any other loader is still taken.
  await page.fill("#f-loader", "liteloader");
  await page.click("#btn-save");
  await waitStatus(page, "Guardado");
});
