// Shared pieces of the browser tests: a tavro-studio-web of its own for each
// test (fresh data directory, so every test starts from its own workspace),
// Debian's Chromium driven by playwright-core, and small readers for what the
// studio leaves on disk.
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const WEB_BIN = process.env.TAVRO_WEB_BIN || join(here, "../../build/dev/webhost/tavro-studio-web");
export const CHROMIUM = process.env.TAVRO_CHROMIUM || "/usr/bin/chromium";
export const SHOTS = join(here, "screenshots");
export const READY = "Studio listo — MCP conectado";

export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    args: [
      "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
  });
}

// A manifest as a new pack has it; tests override what they care about.
export function manifest(id, extra = {}) {
  return {
    format: "tpack", format_version: 1, id, display_name: id, description: "", author: "", copyright: "",
    icon: "icon.png", game_version: "1.21.1", loader: "neoforge", pack_version: "0.1.0",
    created_at: "2025-01-02T03:04:05Z", updated_at: "2025-01-02T03:04:05Z",
    policy: {
      is_protected_by_author: true, allow_mod_auto_updates: false, block_pack_mod_updates: true,
      allow_open_folder: false, default_resource_packs: [], default_shader_packs: [], hide_mods_ui: true,
    },
    updater: { url: `https://example.invalid/${id}/version.json`, channel: "stable" },
    mods: [], repositories: {},
    ...extra,
  };
}

// tavro-studio-web (`bin`) on data directory `dir`, once it has printed its page's
// address. `exited` settles with its exit code and signal; `stderr()` is what it
// has written there so far.
export async function spawnHost(dir, bin = WEB_BIN) {
  const proc = spawn(bin, [], { env: { ...process.env, TAVROSTUDIO_DIR: dir }, stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  proc.stderr.on("data", (d) => (stderr += d));
  const exited = new Promise((resolve) => proc.on("exit", (code, signal) => resolve({ code, signal })));
  const url = await new Promise((resolve, reject) => {
    proc.on("error", reject);
    let out = "";
    const timer = setTimeout(() => reject(new Error(`no address from ${bin}: ${out}${stderr}`)), 15000);
    proc.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/^(http:\/\/127\.0\.0\.1:\d+\/#[0-9a-f]+)\n/);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    proc.on("exit", () => { clearTimeout(timer); reject(new Error(`host exited early: ${stderr}`)); });
  });
  return { proc, url, exited, stderr: () => stderr };
}

// Starts a host over a fresh data directory. `packs` maps a directory name in
// the workspace to a manifest object, a string written as the file as is, or
// null for a directory without a manifest.
export async function startHost(packs = {}) {
  const dir = mkdtempSync(join(tmpdir(), "tavro-browser-"));
  const workspace = join(dir, "workspace");
  mkdirSync(workspace);
  for (const [name, m] of Object.entries(packs)) writePack(workspace, name, m);

  const { proc, url, exited, stderr } = await spawnHost(dir).catch((e) => {
    rmSync(dir, { recursive: true, force: true });
    throw e;
  });
  const base = url.slice(0, url.indexOf("/#"));
  const token = url.slice(url.indexOf("#") + 1);

  const shell = async (path, init = {}) => {
    const res = await fetch(base + path, { ...init, headers: { "X-Shell-Token": token, ...init.headers } });
    if (!res.ok) throw new Error(`${path}: HTTP ${res.status}`);
    return res.json();
  };
  let bridge = null;

  return {
    dir, workspace, url, exited, proc,
    stderr,
    // Answers for the next native dialogs, in order; "" cancels.
    queueDialogs: (answers) => shell("/_shell/dialogs", { method: "POST", body: JSON.stringify(answers) }),
    shellLog: () => shell("/_shell/log"),
    // Posts an agent event to the bridge, as the agent does.
    async agentEvent(body) {
      for (let i = 0; !bridge; i++) {
        try { bridge = JSON.parse(readFileSync(join(dir, "studio.lock"), "utf8")); } catch (e) {
          if (i > 100) throw e;
          await new Promise((r) => setTimeout(r, 50));
        }
      }
      const res = await fetch(`http://127.0.0.1:${bridge.port}/event`, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Tavromodpack-Token": bridge.token },
        body: JSON.stringify(body),
      });
      if (!res.ok) throw new Error(`bridge answered ${res.status}`);
    },
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill("SIGTERM");
      await exited;
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A host lets go of its page's connections slowly once the page is gone, so
// tests hand their host over here and the file waits for all of them at its end.
const stopping = [];
export function stopLater(host) { stopping.push(host.stop()); }
export const allStopped = () => Promise.all(stopping);

export function writePack(workspace, name, m) {
  mkdirSync(join(workspace, name), { recursive: true });
  if (m !== null) writeFileSync(join(workspace, name, "manifest.json"), typeof m === "string" ? m : JSON.stringify(m, null, 2));
}

export const readManifest = (workspace, name) => JSON.parse(readFileSync(join(workspace, name, "manifest.json"), "utf8"));

// Names of a ZIP archive's entries, read by Python's zipfile (it checks the
// central directory, so a broken archive fails here).
export function zipNames(path) {
  const out = execFileSync("python3", ["-c", "import sys,zipfile,json;print(json.dumps(zipfile.ZipFile(sys.argv[1]).namelist()))", path]);
  return JSON.parse(out);
}

export function zipRead(path, entry) {
  return execFileSync("python3", ["-c", "import sys,zipfile;sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))", path, entry]).toString("utf8");
}

// Writes a ZIP archive whose entries are the given name → text pairs.
export function makeZip(path, entries) {
  execFileSync("python3", ["-c",
    "import sys,zipfile,json\nwith zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED) as z:\n  [z.writestr(k,v) for k,v in json.loads(sys.argv[2]).items()]",
    path, JSON.stringify(entries)]);
}

// Opens the page of `host` in a fresh context and waits for the boot to end.
// Dialogs of window.prompt are answered from `page.prompts` (a list of
// answers: a string is typed, null cancels, undefined takes the default); each
// one asked is recorded in `page.asked`. Uncaught errors, console errors (CSP
// reports among them), failed requests and alerts go to `page.problems`.
export async function openStudio(browser, host, { waitReady = true } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  context.setDefaultTimeout(10000);
  const page = await context.newPage();
  page.prompts = [];
  page.asked = [];
  page.problems = [];
  page.on("pageerror", (e) => page.problems.push(`pageerror: ${e.message}`));
  // Failed loads are judged by their response below, which names the address;
  // a pack without icon.png has its icon address answer 404 (the page then
  // shows its placeholder).
  const expected = /^Failed to load resource/;
  page.on("console", (m) => { if (m.type() === "error" && !expected.test(m.text())) page.problems.push(`console: ${m.text()}`); });
  page.on("response", (r) => {
    const { pathname } = new URL(r.url());
    const fine = pathname === "/favicon.ico" || (pathname === "/_shell/icon" && r.status() === 404);
    if (r.status() >= 400 && !fine) page.problems.push(`HTTP ${r.status()} ${r.url()}`);
  });
  page.on("dialog", async (d) => {
    page.asked.push({ type: d.type(), message: d.message(), defaultValue: d.defaultValue() });
    if (d.type() !== "prompt") { page.problems.push(`${d.type()}: ${d.message()}`); return d.dismiss(); }
    const answer = page.prompts.shift();
    if (answer === null) return d.dismiss();
    return d.accept(answer === undefined ? d.defaultValue() : answer);
  });
  await page.goto(host.url);
  if (waitReady) await waitStatus(page, READY);
  return page;
}

// A host with `packs` and a booted page on it, both torn down with test `t`.
export async function studioFor(t, browser, packs, opts) {
  const host = await startHost(packs);
  t.after(() => stopLater(host));
  const page = await openStudio(browser, host, opts);
  t.after(() => page.context().close());
  return { host, page };
}

export async function status(page) {
  return page.evaluate(() => {
    const bar = document.getElementById("statusbar");
    return {
      msg: document.getElementById("mcp-msg").textContent,
      err: bar.classList.contains("err"),
      busy: bar.classList.contains("busy"),
    };
  });
}

export async function waitStatus(page, msg, timeout = 10000) {
  const deadline = Date.now() + timeout;
  let last;
  while (Date.now() < deadline) {
    last = await status(page);
    if (msg instanceof RegExp ? msg.test(last.msg) : last.msg === msg) return last;
    await page.waitForTimeout(25);
  }
  throw new Error(`status never became ${msg}; it reads ${JSON.stringify(last)}`);
}

// The event stream opens asynchronously; an event is only delivered to a page
// already listening, so ping until one arrives before the events under test.
export async function syncEvents(page, host) {
  for (let i = 0; i < 100; i++) {
    await host.agentEvent({ tool: "sync", phase: "ok", message: `sync ${i}` });
    try { await waitStatus(page, `sync ${i}`, 200); return; } catch { /* not yet listening */ }
  }
  throw new Error("the page never received an agent event");
}

// A command's status comes before its list refresh and render; it has fully
// run once no button is marked busy any more.
export async function settled(page) {
  await page.waitForFunction(() => !document.querySelector('[aria-busy="true"]'), null, { timeout: 10000 });
}

export async function listEntries(page) {
  return page.$$eval("#project-list button", (bs) => bs.map((b) => ({
    name: b.querySelector("strong")?.textContent,
    meta: b.querySelector(".meta")?.textContent,
    active: b.classList.contains("active"),
  })));
}

// The mod list as its user sees it. The page holds only the rows near the
// viewport, so the stage is scrolled from the top to the end, a viewport at a
// time, and at each stop every row in view is read. Throws when a place in
// view has no row, or a row stands anywhere but at its place (its position in
// the list, aria-posinset, times the row height); so the rows come back
// complete and in list order, each with whether it draws its separator.
export async function modRows(page) {
  return page.evaluate(async () => {
    const stage = document.getElementById("editor");
    const list = document.getElementById("mod-list");
    const frame = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
    const rows = [];
    stage.scrollTop = 0;
    for (let before = -1; stage.scrollTop !== before; stage.scrollTop += stage.clientHeight - 1) {
      before = stage.scrollTop;
      await frame();
      const view = stage.getBoundingClientRect();
      const top = list.getBoundingClientRect().top;
      const seen = new Set();
      let height = 0;
      let size = 0;
      for (const row of list.querySelectorAll(".mod-row")) {
        const box = row.getBoundingClientRect();
        const position = Number(row.getAttribute("aria-posinset")) - 1;
        height = box.height;
        size = Number(row.getAttribute("aria-setsize"));
        if (Math.abs(box.top - top - position * height) > 0.5) throw new Error(`row ${position + 1} stands at ${box.top - top}px`);
        if (box.bottom <= view.top || box.top >= view.bottom) continue;
        seen.add(position);
        const title = row.children[0];
        rows[position] = {
          name: title.firstChild.textContent, file: title.querySelector(".src").textContent,
          source: row.children[1].textContent, badge: row.querySelector(".badge").textContent,
          invalid: row.classList.contains("invalid"), separator: getComputedStyle(row).borderBottomWidth !== "0px",
        };
      }
      if (!height) break; // no rows: the hint
      const first = Math.max(0, Math.floor((view.top - top) / height));
      const end = Math.min(size, Math.ceil((view.bottom - top) / height));
      for (let p = first; p < end; p++) if (!seen.has(p)) throw new Error(`row ${p + 1} is in view but not in the page`);
    }
    return rows;
  });
}

export async function screenshot(page, name) {
  mkdirSync(SHOTS, { recursive: true });
  const path = join(SHOTS, name);
  await page.screenshot({ path, fullPage: true });
  return path;
}
