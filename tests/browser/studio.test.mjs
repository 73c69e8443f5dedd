// The page's frame: boot, the project list, new packs, opening packs, the mod
// list, agent events, the window buttons, escaping and failure reporting.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readdirSync, readFileSync, rmSync, symlinkSync } from "node:fs";
import { join } from "node:path";
import {
  launchBrowser, startHost, stopLater, allStopped, openStudio, studioFor, manifest, writePack, readManifest, status, waitStatus, settled,
  syncEvents, listEntries, modRows, screenshot, READY,
} from "./harness.mjs";

const NASTY = `<img src=x onerror=alert(1)> & "q" 'a'`;
let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); await allStopped(); });

const studio = (t, packs, opts) => studioFor(t, browser, packs, opts);

const text = (page, sel) => page.locator(sel).textContent();
const value = (page, sel) => page.locator(sel).inputValue();

async function openFromList(page, name, title = name) {
  await page.locator("#project-list button", { has: page.locator("strong", { hasText: name }) }).first().click();
  await page.locator("#editor h1").filter({ hasText: title }).waitFor();
  await page.locator("#project-list button.active strong").filter({ hasText: name }).waitFor();
}

test("boot lists the workspace in name order and greets with the ready status", async (t) => {
  const { host, page } = await studio(t, {
    zeta: manifest("zeta", { display_name: "Zeta Pack", pack_version: "1.2.0", loader: "fabric" }),
    alpha: manifest("alpha", { display_name: "", pack_version: "" }),
    gamma: manifest("gamma", { display_name: "Gamma", loader: "" }),
    "beta-dir": manifest("beta", { display_name: "Beta" }),
    broken: "{ not json",
    "no-manifest": null,
  });
  assert.deepEqual(await listEntries(page), [
    { name: "alpha", meta: "alpha · v? · neoforge", active: false },
    { name: "Beta", meta: "beta · v0.1.0 · neoforge", active: false },
    { name: "broken", meta: "json: syntax error at line 1, column 3: unexpected character or misplaced separator", active: false },
    { name: "Gamma", meta: "gamma · v0.1.0", active: false }, // no loader, no dangling separator
    { name: "Zeta Pack", meta: "zeta · v1.2.0 · fabric", active: false },
  ]);
  assert.deepEqual(await status(page), { msg: READY, err: false, busy: false });

  assert.equal(await page.title(), "Tavro Studio");
  assert.equal(await page.locator("html").getAttribute("lang"), "es");
  assert.equal(await text(page, ".welcome-kicker"), "Tavro · MCP vivo");
  assert.equal(await text(page, ".welcome h2"), "Abrí un pack y trabajalo acá");
  assert.equal((await text(page, ".welcome p")).trim(),
    "Importá el Tavro, afiná mods y configs, y publicá el version.json para el launcher.");
  assert.equal(await text(page, ".welcome p code"), "version.json");
  for (const [id, title, glyph] of [["btn-min", "Minimizar", "—"], ["btn-max", "Maximizar", "□"], ["btn-close", "Cerrar", "✕"]]) {
    assert.equal(await page.locator(`#${id}`).getAttribute("title"), title);
    assert.equal((await text(page, `#${id}`)).trim(), glyph);
  }
  // The stylesheet is in force (a policy that blocked it would leave a white page).
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(6, 9, 8)");
  assert.deepEqual(page.problems, []);
  t.diagnostic(`screenshot: ${await screenshot(page, "welcome.png")}`);
});

test("the content security policy admits only the page's own script, style and local images", async (t) => {
  const { page } = await studio(t, {});
  const csp = await page.locator('meta[http-equiv="Content-Security-Policy"]').getAttribute("content");
  const directives = Object.fromEntries(csp.split(";").map((d) => d.trim().split(/\s+/)).filter((d) => d[0]).map(([k, ...v]) => [k, v]));
  const sourcesOf = (name) => directives[name] ?? directives[name.split("-")[0] + "-src"] ?? directives["default-src"];
  const hashOrNonce = (s) => /^'(sha(256|384|512)-|nonce-)/.test(s);
  for (const kind of ["script-src", "style-src"]) {
    for (const s of sourcesOf(kind)) assert.ok(s === "'self'" || hashOrNonce(s), `${kind} allows ${s}`);
  }
  for (const s of sourcesOf("img-src")) assert.ok(["'self'", "file:", "data:", "blob:"].includes(s), `img-src allows ${s}`);
  assert.ok(sourcesOf("img-src").includes("file:"), "the icon preview needs file: images");

  // What the policy does, not only what it says: injected script, style and
  // foreign images are refused.
  const outcome = await page.evaluate(async () => {
    const refused = [];
    document.addEventListener("securitypolicyviolation", (e) => refused.push(e.effectiveDirective));
    const script = document.createElement("script");
    script.textContent = "window.__injected = true";
    document.body.append(script);
    const style = document.createElement("style");
    style.textContent = "body { background: red }";
    document.head.append(style);
    const img = document.createElement("img");
    img.src = "http://127.0.0.2:9/x.png";
    document.body.append(img);
    await new Promise((r) => setTimeout(r, 300));
    return { injected: window.__injected === true, bg: getComputedStyle(document.body).backgroundColor, refused };
  });
  assert.equal(outcome.injected, false);
  assert.equal(outcome.bg, "rgb(6, 9, 8)");
  for (const d of ["script-src", "style-src", "img-src"]) {
    assert.ok(outcome.refused.some((r) => r.startsWith(d)), `no ${d} violation in ${outcome.refused}`);
  }
});

test("new pack: both prompts, cancel, empty answers, slugging and an id with nothing left", async (t) => {
  const { host, page } = await studio(t, {});
  const cases = [
    // prompts answered, then the expected outcome (null: nothing happens)
    { answers: [null], asked: 1, created: null },
    { answers: [""], asked: 1, created: null },
    { answers: ["Mi Pack", undefined], asked: 2, created: { id: "mi-pack", name: "Mi Pack" } },
    { answers: ["solo-id", null], asked: 2, created: { id: "solo-id", name: "solo-id" } },
    { answers: ["!?¡¿.,;", undefined], asked: 2, error: "Error: id vacío" },
    { answers: ["con-nombre", "Nombre Lindo"], asked: 2, created: { id: "con-nombre", name: "Nombre Lindo" } },
  ];
  let lastTitle = null;
  for (const c of cases) {
    const label = JSON.stringify(c.answers);
    const before = await status(page);
    page.asked.length = 0;
    page.prompts.push(...c.answers);
    await page.click("#btn-new");
    if (c.created) {
      await waitStatus(page, `Proyecto creado: ${c.created.id}`);
      await page.locator("#editor h1").filter({ hasText: c.created.name }).waitFor();
      assert.equal(await text(page, "#editor h1"), c.created.name, label);
      assert.equal(readManifest(host.workspace, c.created.id).display_name, c.created.name, label);
      const active = (await listEntries(page)).filter((e) => e.active);
      assert.deepEqual(active.map((e) => e.meta.split(" · ")[0]), [c.created.id], label);
      lastTitle = c.created.name;
    } else if (c.error) {
      const s = await waitStatus(page, c.error);
      assert.ok(s.err, `${label} red dot`);
      assert.equal(await text(page, "#editor h1"), lastTitle, `${label} leaves the open pack`);
    } else {
      await page.waitForTimeout(200);
      assert.deepEqual(await status(page), before, label);
    }
    assert.equal(page.asked.length, c.asked, label);
    assert.deepEqual(page.asked[0], { type: "prompt", message: "ID del pack (slug)", defaultValue: "mi-pack" });
    if (c.asked === 2) assert.deepEqual(page.asked[1], { type: "prompt", message: "Nombre visible", defaultValue: c.answers[0] });
  }
  assert.deepEqual(readdirSync(host.workspace).sort(), ["con-nombre", "mi-pack", "solo-id"]);
  assert.deepEqual(page.problems, []);
});

test("opening packs fills the head, the tabs and every field, with fallbacks for a bare manifest", async (t) => {
  const full = manifest("full", {
    display_name: "Full Pack", author: "Ana", pack_version: "2.0.1", game_version: "1.21.1", loader: "neoforge",
    description: "Línea 1\nLínea 2", copyright: "© Ana", notes: "Cambios",
    policy: {
      is_protected_by_author: false, allow_mod_auto_updates: true, block_pack_mod_updates: false,
      allow_open_folder: true, default_resource_packs: ["a.zip", "b.zip"], default_shader_packs: ["s.zip"], hide_mods_ui: true,
    },
    updater: { url: "https://feeds.example/full.json", channel: "beta" },
    mods: [{ id: "a" }, { id: "b" }, { id: "c" }],
  });
  const bare = { id: "bare", display_name: "", pack_version: "", loader: "", game_version: "1.21.1", mods: null, updater: { url: "", channel: "" } };
  const { page } = await studio(t, { full, bare, odd: manifest("odd", { mods: { not: "a list" } }) });

  await openFromList(page, "Full Pack");
  assert.equal(await text(page, ".head p"), "3 mods · neoforge 1.21.1 · v2.0.1");
  assert.deepEqual(await page.$$eval(".tabs button", (bs) => bs.map((b) => [b.dataset.tab, b.textContent, b.className])),
    [["id", "Identidad", ""], ["mods", "Mods (3)", "on"], ["policy", "Política", ""], ["pub", "Publicar", ""]]);
  const headings = { "tab-id": "Identidad", "tab-mods": "Mods del pack", "tab-policy": "Política que lee el launcher", "tab-pub": "Updater remoto" };
  for (const [panel, heading] of Object.entries(headings)) {
    assert.equal(await page.locator(`#${panel} .card h2`).first().textContent(), heading);
    assert.equal(await page.locator(`#${panel}`).isVisible(), panel === "tab-mods", panel);
  }
  const fields = {
    "f-id": "full", "f-name": "Full Pack", "f-author": "Ana", "f-ver": "2.0.1", "f-mc": "1.21.1", "f-loader": "neoforge",
    "f-desc": "Línea 1\nLínea 2", "f-copy": "© Ana", "p-rp": "a.zip\nb.zip", "p-sp": "s.zip",
    "u-url": "https://feeds.example/full.json", "u-channel": "beta", "u-notes": "Cambios", "mod-q": "",
  };
  for (const [id, v] of Object.entries(fields)) assert.equal(await value(page, `#${id}`), v, id);
  const boxes = { "p-protect": false, "p-hide": true, "p-block": false, "p-auto": true, "p-folder": true };
  for (const [id, v] of Object.entries(boxes)) assert.equal(await page.locator(`#${id}`).isChecked(), v, id);
  assert.equal(await page.locator("#mod-q").getAttribute("placeholder"), "Filtrar por nombre, id o plataforma…");
  assert.deepEqual((await listEntries(page)).filter((e) => e.active).map((e) => e.name), ["Full Pack"]);

  await openFromList(page, "bare");
  assert.equal(await text(page, ".head p"), "0 mods · ? 1.21.1 · v0.1.0");
  assert.equal(await text(page, '.tabs button[data-tab="mods"]'), "Mods (0)");
  assert.equal((await text(page, "#mod-list")).trim(), "No hay mods que coincidan.");
  assert.equal(await value(page, "#f-ver"), "0.1.0");
  assert.equal(await value(page, "#u-channel"), "stable");
  for (const id of Object.keys(boxes)) assert.equal(await page.locator(`#${id}`).isChecked(), false, id);
  for (const id of ["f-name", "f-loader", "p-rp", "p-sp", "u-url"]) assert.equal(await value(page, `#${id}`), "", id);

  // "mods" that is no list still opens, with a hint where the rows would be.
  await openFromList(page, "odd");
  assert.ok(await page.locator("#tab-mods .hint").count() > 0);
  assert.equal(await page.locator("#tab-mods .mod-row").count(), 0);
  assert.deepEqual(page.problems, []);
});

test("a realistic mod list: rows, fallbacks and the filter", async (t) => {
  const mods = [];
  for (let i = 0; i < 296; i++) {
    const platform = i % 3 ? "modrinth" : "curseforge";
    mods.push({
      displayName: `Mod ${i}`, id: `mod-${String(i).padStart(3, "0")}`, source: { type: platform }, studio: { platform },
      compatibility: { "1.21.1": { neoforge: { filename: `mod-${i}-1.0.jar` } } },
    });
  }
  mods.splice(40, 0, {
    displayName: "Sodium Extra", id: "sodium-extra", source: { type: "curseforge" },
    compatibility: { "1.21.1": { neoforge: { filename: "sodium-extra-0.6.jar" } } },
  });
  mods.splice(100, 0, { id: "bare-id" });
  mods.splice(200, 0, {
    displayName: "Other Version", id: "other-ver", source: { type: "modrinth" },
    compatibility: { "1.20.1": { neoforge: { filename: "a.jar" } }, "1.21.1": { fabric: { filename: "b.jar" } } },
  });
  mods.push({ displayName: "", id: "platform-only", studio: { platform: "github" }, compatibility: { "1.21.1": { neoforge: { filename: "" } } } });
  const { page } = await studio(t, { big: manifest("big", { display_name: "Big", mods }) });
  await openFromList(page, "Big");
  assert.equal(await text(page, ".head p"), "300 mods · neoforge 1.21.1 · v0.1.0");
  assert.equal(await text(page, '.tabs button[data-tab="mods"]'), "Mods (300)");

  const all = await modRows(page);
  assert.deepEqual(all.map((r) => r.badge), mods.map((m) => m.id));
  assert.deepEqual(all.map((r) => r.separator), mods.map((_, i) => i < mods.length - 1));
  const byId = Object.fromEntries(all.map(({ badge, name, file, source }) => [badge, { name, file, source }]));
  assert.deepEqual(byId["mod-007"], { name: "Mod 7", file: "mod-7-1.0.jar", source: "modrinth" });
  assert.deepEqual(byId["bare-id"], { name: "bare-id", file: "bare-id", source: "—" });
  assert.deepEqual(byId["other-ver"], { name: "Other Version", file: "other-ver", source: "modrinth" });
  assert.deepEqual(byId["platform-only"], { name: "platform-only", file: "platform-only", source: "github" });

  const filters = [
    ["SODIUM EXTRA", ["sodium-extra"]],
    ["   sodium-extra\t ", ["sodium-extra"]],
    ["extra sodium-ex", ["sodium-extra"]], // name into id
    ["-extra curse", ["sodium-extra"]], // id into source
    ["mod 12", ["mod-012", ...Array.from({ length: 10 }, (_, i) => `mod-${120 + i}`)]],
    ["github", []], // the platform shows as the source but is not searched
    ["sodium-extra-0.6.jar", []], // nor is the file name
    ["", mods.map((m) => m.id)],
  ];
  for (const [query, ids] of filters) {
    await page.fill("#mod-q", query);
    assert.deepEqual((await modRows(page)).map((r) => r.badge), ids, JSON.stringify(query));
    if (!ids.length) assert.equal((await text(page, "#mod-list")).trim(), "No hay mods que coincidan.");
  }
});

test("mod entries that are no object get a marked row; names that are no text are no names", async (t) => {
  const mods = [
    "texto", 42, null, [{ id: "x" }], true,
    { displayName: { en: "Object" }, id: "obj-name", source: { type: ["list"] } },
    { displayName: 7, id: { deep: 1 }, studio: { platform: 3 } },
    { displayName: "Bueno", id: "bueno" },
  ];
  const { page } = await studio(t, { raros: manifest("raros", { display_name: "Raros", mods }) });
  await openFromList(page, "Raros");
  assert.equal(await text(page, '.tabs button[data-tab="mods"]'), "Mods (8)");
  const rows = (await modRows(page)).map(({ separator, ...row }) => row);
  const invalid = (type, n) => ({ name: "Entrada no válida", file: `tipo JSON: ${type}`, source: "—", badge: `#${n}`, invalid: true });
  assert.deepEqual(rows, [
    invalid("string", 1), invalid("number", 2), invalid("null", 3), invalid("array", 4), invalid("boolean", 5),
    { name: "obj-name", file: "obj-name", source: "—", badge: "obj-name", invalid: false },
    { name: "", file: "", source: "—", badge: "", invalid: false },
    { name: "Bueno", file: "bueno", source: "—", badge: "bueno", invalid: false },
  ]);
  assert.ok(!(await text(page, "#mod-list")).includes("[object"));
  assert.equal(await page.$eval("#mod-list .invalid", (r) => getComputedStyle(r.children[0]).color), "rgb(255, 93, 108)");
  t.diagnostic(`screenshot: ${await screenshot(page, "mods-invalid.png")}`);
  await page.fill("#mod-q", "no válida");
  assert.equal(await page.locator("#mod-list .mod-row").count(), 5);
  await page.fill("#mod-q", "válida null"); // the type is searched too
  assert.equal(await page.locator("#mod-list .mod-row").count(), 1);
  assert.deepEqual(page.problems, []);
});

test("the mod filter answers the cases it shares with the agent", async (t) => {
  const { cases } = JSON.parse(readFileSync(new URL("../data/mod_filter_cases.json", import.meta.url), "utf8"));
  const { page } = await studio(t, {});
  // A list of its own, beside the editor's, holding one mod per case as the
  // pack's JSON gives it; each case's query then goes through the page's filter.
  const passed = await page.evaluate((cases) => {
    const scroller = document.body.appendChild(document.createElement("div"));
    const list = scroller.appendChild(document.createElement("div"));
    const mods = new ModList(scroller);
    mods.show(list, cases.map((c) => JSON.parse(c.entry)));
    const passed = cases.map((c, i) => {
      mods.filter(c.query);
      return mods.matches.includes(i);
    });
    scroller.remove();
    return passed;
  }, cases.map((c) => ({ query: c.query, entry: JSON.stringify(c.entry) })));
  assert.ok(cases.length >= 50);
  for (const [i, c] of cases.entries()) {
    assert.equal(passed[i], c.matches, `${c.note}: ${JSON.stringify(c.query)} in ${JSON.stringify(c.entry)}`);
  }
  assert.deepEqual(page.problems, []);
});

test("ten thousand mods: rows only near the viewport, the end by keyboard, the filter, find-in-page", async (t) => {
  const count = 10000;
  const id = (i) => `mod-${String(i).padStart(5, "0")}`;
  const last = "Último del pack";
  const mods = Array.from({ length: count }, (_, i) => ({
    displayName: i === count - 1 ? last : `Mod ${i}`, id: id(i), source: { type: i % 2 ? "modrinth" : "curseforge" },
  }));
  const { host, page } = await studio(t, { diez: manifest("diez", { display_name: "Diez mil", mods }) });
  await openFromList(page, "Diez mil");
  assert.equal(await text(page, '.tabs button[data-tab="mods"]'), "Mods (10000)");

  // The list's row elements, the rows wholly in the stage's viewport, and the list's own length and height.
  const shown = () => page.evaluate(() => {
    const stage = document.getElementById("editor").getBoundingClientRect();
    const list = document.getElementById("mod-list");
    const rows = [...list.querySelectorAll(".mod-row")];
    const inView = rows.filter((r) => {
      const box = r.getBoundingClientRect();
      return box.top >= stage.top && box.bottom <= stage.bottom;
    });
    return {
      elements: rows.length,
      inView: inView.map((r) => r.querySelector(".badge").textContent),
      size: Number(rows[0].getAttribute("aria-setsize")),
      height: list.getBoundingClientRect().height,
      row: rows[0].getBoundingClientRect().height,
      focus: document.activeElement.id,
    };
  });
  const bounded = (s) => assert.ok(s.elements <= 60, `${s.elements} row elements`);
  let s = await shown();
  bounded(s);
  assert.equal(s.inView[0], id(0));
  assert.equal(s.size, count);
  assert.ok(Math.abs(s.height - count * s.row) <= 1, `a list of ${s.height}px for ${count} rows of ${s.row}px`);

  // From the filter, Tab reaches the list and End scrolls the stage to its end,
  // the focus staying on the list while rows come and go.
  await page.click("#mod-q");
  await page.keyboard.press("Tab");
  assert.equal((await shown()).focus, "mod-list");
  await page.keyboard.press("End");
  await page.waitForFunction((want) => {
    const stage = document.getElementById("editor");
    const end = [...stage.querySelectorAll("#mod-list .mod-row")].pop();
    return end?.querySelector(".badge").textContent === want &&
      end.getBoundingClientRect().bottom <= stage.getBoundingClientRect().bottom;
  }, id(count - 1));
  s = await shown();
  bounded(s);
  assert.equal(s.focus, "mod-list");
  assert.equal(s.inView.at(-1), id(count - 1));
  assert.ok(s.inView.length > 5, `only ${s.inView} in view`);

  // The agent's reload of the pack keeps the place and the focus.
  await syncEvents(page, host);
  await page.evaluate(() => document.getElementById("mod-list").classList.add("replaced"));
  await host.agentEvent({ tool: "t", phase: "ok", message: "recargado", pack_id: "diez" });
  await page.waitForFunction(() => !document.getElementById("mod-list").classList.contains("replaced"));
  assert.deepEqual(await shown(), s);

  // Filtered from there, the list holds the matches alone, in pack order, each
  // in view once scrolled to, and the browser's find-in-page reaches the last.
  await page.fill("#mod-q", "mod-099");
  const tail = Array.from({ length: 100 }, (_, i) => id(count - 100 + i));
  assert.deepEqual((await modRows(page)).map((r) => r.badge), tail);
  s = await shown();
  bounded(s);
  assert.equal(s.size, 100);
  assert.equal(s.inView.at(-1), id(count - 1));
  // The page's text cannot be selected, so find reports the match without showing it.
  assert.equal(await page.evaluate((name) => window.find(name), last), true);

  await page.fill("#mod-q", "");
  s = await shown();
  bounded(s);
  assert.equal(s.size, count);
  assert.deepEqual(page.problems, []);
});

test("agent events: message fallbacks, dot states and refreshes", async (t) => {
  const { host, page } = await studio(t, {
    alfa: manifest("alfa", { display_name: "Alfa" }), beta: manifest("beta", { display_name: "Beta" }),
  });
  await syncEvents(page, host);
  const events = [
    [{ tool: "t", phase: "start", message: "Trabajando" }, { msg: "Trabajando", busy: true, err: false }],
    [{ tool: "herramienta", phase: "error", message: "" }, { msg: "herramienta", busy: false, err: true }],
    [{}, { msg: "acción MCP", busy: false, err: false }],
    [{ tool: "t", phase: "start", message: NASTY }, { msg: NASTY, busy: true, err: false }],
    [{ tool: "t", message: "sin fase" }, { msg: "sin fase", busy: false, err: false }],
    // Phases are compared exactly: this one refreshes nothing.
    [{ tool: "t", phase: "OK", message: "mayúsculas", pack_id: "beta" }, { msg: "mayúsculas", busy: false, err: false }],
  ];
  for (const [body, expected] of events) {
    await host.agentEvent(body);
    await waitStatus(page, expected.msg);
    assert.deepEqual(await status(page), expected, JSON.stringify(body));
  }
  await page.waitForTimeout(300);
  assert.equal(await page.locator(".welcome").count(), 1, "no pack opened by OK");

  // With no pack open, a refresh opens the agent's pack.
  await host.agentEvent({ tool: "t", phase: "ok", message: "hecho", pack_id: "beta" });
  await page.locator("#editor h1").filter({ hasText: "Beta" }).waitFor();
  assert.deepEqual((await listEntries(page)).map((e) => e.active), [false, true]);

  // Another pack's refresh marks it in the list and leaves the open editor alone.
  await openFromList(page, "Alfa");
  await page.click('.tabs button[data-tab="id"]');
  await page.fill("#f-name", "sin guardar");
  await host.agentEvent({ tool: "t", phase: "refresh", message: "otro", pack_id: "beta" });
  await page.waitForFunction(() => document.querySelector("#project-list button.active strong")?.textContent === "Beta");
  assert.equal(await text(page, "#editor h1"), "Alfa");
  assert.equal(await value(page, "#f-name"), "sin guardar");

  // The open pack's refresh, with no edits, reloads it from disk.
  await page.fill("#f-name", "Alfa");
  writePack(host.workspace, "alfa", manifest("alfa", { display_name: "Alfa renovada", mods: [{ id: "x" }] }));
  await host.agentEvent({ tool: "t", phase: "ok", message: "recargá", pack_id: "alfa" });
  await page.locator("#editor h1").filter({ hasText: "Alfa renovada" }).waitFor();
  assert.equal(await value(page, "#f-name"), "Alfa renovada");
  assert.equal(await text(page, '.tabs button[data-tab="mods"]'), "Mods (1)");
  assert.deepEqual((await listEntries(page)).filter((e) => e.active).map((e) => e.name), ["Alfa renovada"]);
  assert.deepEqual(await status(page), { msg: "recargá", busy: false, err: false });

  // A refresh whose manifest no longer reads keeps the editor as it was.
  writePack(host.workspace, "alfa", "{ truncated");
  await host.agentEvent({ tool: "t", phase: "ok", message: "roto", pack_id: "alfa" });
  await page.locator("#project-list button.broken strong").filter({ hasText: "alfa" }).waitFor();
  assert.equal(await text(page, "#editor h1"), "Alfa renovada");
  assert.deepEqual(page.problems, []);
});

test("an agent refresh of the open pack keeps the fields typed since its render, and the marker says so", async (t) => {
  const { host, page } = await studio(t, {
    uno: manifest("uno", { display_name: "Uno", author: "Ana", description: "original" }),
  });
  await openFromList(page, "Uno");
  await syncEvents(page, host);
  await page.click('.tabs button[data-tab="policy"]');
  await page.click("#p-hide"); // ticked on disk, cleared by the user
  await page.click('.tabs button[data-tab="id"]');
  await page.fill("#f-desc", "escrito a mano");

  // The agent changes other fields, and one the user changed too.
  writePack(host.workspace, "uno", manifest("uno", {
    display_name: "Uno del agente", author: "Agente", description: "del agente", mods: [{ id: "nuevo" }],
  }));
  await host.agentEvent({ tool: "t", phase: "ok", message: "listo", pack_id: "uno" });
  // The agent's own message stays; the changed marker tells that edits are kept.
  await page.locator("#editor h1").filter({ hasText: "Uno del agente" }).waitFor();
  assert.deepEqual(await status(page), { msg: "listo", busy: false, err: false });
  assert.equal(await page.locator("#changed-mark").isVisible(), true);
  assert.equal(await text(page, '.tabs button[data-tab="mods"]'), "Mods (1)");
  assert.equal(await value(page, "#f-name"), "Uno del agente");
  assert.equal(await value(page, "#f-author"), "Agente");
  assert.equal(await value(page, "#f-desc"), "escrito a mano");
  assert.equal(await page.locator("#p-hide").isChecked(), false);
  // The caret stayed where the user was typing.
  await page.keyboard.type(" y más");
  assert.equal(await value(page, "#f-desc"), "escrito a mano y más");

  await page.click("#btn-save");
  await waitStatus(page, "Guardado");
  await settled(page);
  const saved = readManifest(host.workspace, "uno");
  assert.deepEqual([saved.display_name, saved.author, saved.description, saved.policy.hide_mods_ui, saved.mods],
    ["Uno del agente", "Agente", "escrito a mano y más", false, [{ id: "nuevo" }]]);

  // Saved, the form holds no edits: the next refresh takes the file whole.
  writePack(host.workspace, "uno", { ...saved, description: "otra vez del agente" });
  await host.agentEvent({ tool: "t", phase: "ok", message: "de nuevo", pack_id: "uno" });
  await page.waitForFunction(() => document.getElementById("f-desc").value === "otra vez del agente");
  assert.equal((await status(page)).msg, "de nuevo");
  assert.deepEqual(page.problems, []);
});

test("the page names a pack's folder as the studio does", async (t) => {
  const { page } = await studio(t, {});
  const ids = ["Mi Pack", "  Ünïcode Ok ", "\u212aelvin", "\u0130stanbul", "tab\tin", "no\u00a0break", "\u3000ideo\u3000", "UP_per-9", "a  b"];
  const pairs = await page.evaluate(async (list) => {
    const out = [];
    for (const id of list) out.push([(await window.tavroShell.App.NewProject(id, "x")).id, slugify(id)]);
    return out;
  }, ids);
  for (const [i, [studioSlug, pageSlug]] of pairs.entries()) assert.equal(pageSlug, studioSlug, JSON.stringify(ids[i]));
});

test("at the minimum size the status bar, the icon and the head each keep their line and their box", async (t) => {
  const name = "Pack de prueba con un nombre muy largo ".repeat(4).slice(0, 120);
  const { host, page } = await studio(t, { largo: manifest("largo", { display_name: name }) });
  await page.setViewportSize({ width: 880, height: 560 });
  await openFromList(page, name.slice(0, 20), name);
  await syncEvents(page, host);

  const message = "El agente dice algo larguísimo; ".repeat(13).slice(0, 400);
  const boxes = () => page.evaluate(() => {
    const box = (el) => { const r = el.getBoundingClientRect(); return { x: r.x, y: r.y, w: r.width, h: r.height, right: r.right }; };
    const msg = document.getElementById("mcp-msg");
    const label = document.querySelector("#statusbar b");
    const h1 = document.querySelector("#editor h1");
    return {
      view: { w: innerWidth, h: innerHeight },
      bar: box(document.getElementById("statusbar")),
      dot: box(document.getElementById("mcp-dot")),
      label: { ...box(label), full: label.scrollWidth <= label.clientWidth + 0.5 },
      msg: { ...box(msg), lineHeight: parseFloat(getComputedStyle(msg).lineHeight), cut: msg.scrollWidth > msg.clientWidth,
        title: msg.title, color: getComputedStyle(msg).color },
      icon: box(document.querySelector(".icon-box")),
      h1: { ...box(h1), lineHeight: parseFloat(getComputedStyle(h1).lineHeight), cut: h1.scrollWidth > h1.clientWidth, title: h1.title },
      buttons: [...document.querySelectorAll(".head .row-actions button")].map(box),
      stage: box(document.getElementById("editor")),
    };
  });
  for (const phase of ["ok", "error"]) {
    await host.agentEvent({ tool: "t", phase, message });
    await waitStatus(page, message);
    // Both phases carry the same text, so the text alone does not say the second event has arrived.
    await page.waitForFunction((error) => document.getElementById("statusbar").classList.contains("err") === error,
      phase === "error");
    const b = await boxes();
    assert.deepEqual([b.bar.y, b.bar.h, b.bar.w], [b.view.h - 34, 34, b.view.w], "the bar keeps its row");
    assert.deepEqual([b.dot.w, b.dot.h], [8, 8], "the dot keeps its size");
    assert.ok(b.label.full && b.label.w > 0, "the MCP label is whole");
    assert.ok(b.msg.h < 1.5 * b.msg.lineHeight, `one line: ${b.msg.h}px`);
    assert.ok(b.msg.y >= b.bar.y && b.msg.y + b.msg.h <= b.bar.y + b.bar.h && b.msg.right <= b.view.w, "inside the bar");
    assert.ok(b.msg.cut, "the message is cut (with an ellipsis)");
    assert.equal(b.msg.title, message, "the whole message is its tooltip");
    assert.equal(b.msg.color, phase === "error" ? "rgb(255, 93, 108)" : "rgb(127, 154, 138)", phase);
    t.diagnostic(`screenshot: ${await screenshot(page, `min-size-${phase}.png`)}`);
  }

  const b = await boxes();
  assert.deepEqual([b.icon.w, b.icon.h], [56, 56], "the icon keeps its square");
  assert.ok(b.h1.h < 1.5 * b.h1.lineHeight && b.h1.cut, `the title keeps one line, cut: ${JSON.stringify(b.h1)}`);
  assert.equal(b.h1.title, name);
  assert.equal(new Set(b.buttons.map((x) => x.y)).size, 1, "the buttons share one row");
  assert.equal(new Set(b.buttons.map((x) => x.h)).size, 1, "no button wraps its label");
  assert.ok(b.buttons.every((x) => x.right <= b.stage.right), "the buttons stay in the stage");
  assert.ok(b.h1.right <= b.buttons[0].x, "the title ends before the buttons");
  // The window's own header keeps its buttons in view too.
  const close = await page.locator("#btn-close").boundingBox();
  assert.ok(close.x + close.width <= 880 && close.y < 56);
});

test("a folder whose manifest cannot be read shows in the rail, marked, with its reason in red", async (t) => {
  const folder = `<img src=x onerror=alert(1)> & "q"`; // markup in a folder name stays text
  const { host, page } = await studio(t, {
    [folder]: "{ not json",
    good: manifest("good", { display_name: "Good" }),
    "no-manifest": null,
  });
  mkdirSync(join(host.workspace, "unreadable", "manifest.json"), { recursive: true });
  await page.evaluate(() => refreshList());
  await page.locator("#project-list button.broken").nth(1).waitFor();

  const rows = await page.$$eval("#project-list button", (bs) => bs.map((b) => ({
    name: b.querySelector("strong").textContent,
    meta: b.querySelector(".meta").textContent,
    title: b.title,
    mark: b.querySelector(".flag")?.textContent ?? null,
  })));
  const unreadable = `read ${join(host.workspace, "unreadable", "manifest.json")}: Is a directory`;
  assert.deepEqual(rows, [
    { name: folder, meta: "json: syntax error at line 1, column 3: unexpected character or misplaced separator",
      title: "json: syntax error at line 1, column 3: unexpected character or misplaced separator", mark: "⚠" },
    { name: "Good", meta: "good · v0.1.0 · neoforge", title: "", mark: null },
    { name: "unreadable", meta: unreadable, title: unreadable, mark: "⚠" },
  ]);
  const looks = await page.$eval("#project-list button.broken", (b) => ({
    meta: getComputedStyle(b.querySelector(".meta")).color,
    mark: getComputedStyle(b.querySelector(".flag")).color,
    markShown: b.querySelector(".flag").getBoundingClientRect().width > 0,
  }));
  assert.deepEqual(looks, { meta: "rgb(255, 93, 108)", mark: "rgb(255, 93, 108)", markShown: true });
  assert.equal(await page.locator("#project-list img").count(), 0);

  // Opening it shows the reason as every failed call does, and opens nothing.
  await page.locator("#project-list button.broken").last().click();
  assert.deepEqual(await status(page), { msg: `Error: ${unreadable}`, err: true, busy: false });
  assert.equal(await page.locator(".welcome").count(), 1);
  await openFromList(page, "Good");
  assert.deepEqual(page.problems, []);
  t.diagnostic(`screenshot: ${await screenshot(page, "rail-broken.png")}`);
});

test("a tab shows only the close button, and Cerrar ends the studio", async (t) => {
  const { host, page } = await studio(t, {});
  // A browser's tab cannot be minimised or maximised by its page.
  assert.equal(await page.locator("#btn-min").isHidden(), true);
  assert.equal(await page.locator("#btn-max").isHidden(), true);
  await page.click("#btn-close");
  const exit = await Promise.race([host.exited, new Promise((r) => setTimeout(() => r("still running"), 10000))]);
  assert.deepEqual(exit, { code: 0, signal: null });
});

test("markup in pack values shows as text everywhere and saves unchanged", async (t) => {
  const { host, page } = await studio(t, {
    xss: manifest("xss", {
      display_name: NASTY, description: NASTY, author: NASTY,
      policy: { ...manifest("").policy, default_resource_packs: [NASTY] },
      mods: [{ id: "m1", displayName: NASTY, source: { type: NASTY } }],
    }),
  });
  assert.equal((await listEntries(page))[0].name, NASTY);
  await openFromList(page, NASTY);
  assert.equal(await text(page, "#editor h1"), NASTY);
  assert.equal(await text(page, "#mod-list .mod-row .badge"), "m1");
  assert.ok((await text(page, "#mod-list .mod-row")).includes(NASTY));
  for (const id of ["f-name", "f-desc", "f-author", "p-rp"]) assert.equal(await value(page, `#${id}`), NASTY, id);
  await page.fill("#mod-q", "<img");
  assert.equal(await page.locator("#mod-list .mod-row").count(), 1);

  await page.click("#btn-save");
  await waitStatus(page, "Guardado");
  await settled(page);
  const saved = readManifest(host.workspace, "xss");
  assert.deepEqual([saved.display_name, saved.description, saved.author, saved.policy.default_resource_packs],
    [NASTY, NASTY, NASTY, [NASTY]]);
  assert.equal(await text(page, "#editor h1"), NASTY);
  assert.equal(await page.locator("img").count(), 1, "only the icon preview is an image");
  assert.deepEqual(page.problems, [], "no alert, no script ran");
});

test("failures the studio reports in red: boot list, opening, and every command once the studio is gone", async (t) => {
  // A workspace that is a link to itself cannot be listed.
  {
    const host = await startHost({});
    t.after(() => stopLater(host));
    rmSync(host.workspace, { recursive: true });
    symlinkSync(host.workspace, host.workspace);
    const page = await openStudio(browser, host, { waitReady: false });
    t.after(() => page.context().close());
    const s = await waitStatus(page, /^Error: ./);
    assert.ok(s.err);
    assert.equal(await page.locator("#project-list button").count(), 0);
  }

  const { host, page } = await studio(t, { bueno: manifest("bueno", { display_name: "Bueno" }), roto: manifest("roto", { display_name: "Roto" }) });
  await openFromList(page, "Bueno");
  writePack(host.workspace, "roto", "{ half");
  await page.click("#project-list button:has-text('Roto')");
  assert.ok((await waitStatus(page, /^Error: ./)).err);
  assert.equal(await text(page, "#editor h1"), "Bueno");

  await page.click('.tabs button[data-tab="id"]');
  await page.fill("#f-name", "editado");
  await host.stop();
  const reset = () => page.evaluate(() => {
    document.getElementById("mcp-msg").textContent = "-";
    document.getElementById("statusbar").classList.remove("err");
  });
  const commands = [
    ["Guardar", () => page.click("#btn-save")],
    ["Ctrl+S", () => page.keyboard.press("Control+s")],
    ["URL default Tavro", async () => { await page.click('.tabs button[data-tab="pub"]'); await page.click("#btn-default-url"); }],
    ["Generar version.json", () => page.click("#btn-version-json")],
    ["Exportar .tpack", () => page.click("#btn-export")],
    ["Icono", () => page.click("#btn-icon")],
    ["Importar .tpack", () => page.click("#btn-import")],
    ["open from the list", () => page.click("#project-list button:has-text('Bueno')")],
  ];
  for (const [name, run] of commands) {
    await reset();
    await run();
    const s = await waitStatus(page, /^Error: ./);
    assert.ok(s.err, name);
  }
  assert.equal(await value(page, "#f-name"), "editado", "a failed save keeps the form");
  assert.equal(await page.locator('[aria-busy="true"]').count(), 0);
});
