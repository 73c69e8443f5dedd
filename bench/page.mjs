// The page's speed as its user feels it, in Debian's Chromium driven by
// playwright-core against a release tavro-studio-web:
//
//   node bench/page.mjs BUILD_DIR WORK_DIR
//
// Two packs (10,000 and 400 mods, made from a fixed seed) in a workspace of
// their own under WORK_DIR. For each: the editor render, from the click on the
// pack in the rail until the editor with its mod list is painted (median of
// several opens), and each keystroke in the mod filter, from the input event
// until the frame with the filtered list is painted (median and worst). Times
// are taken inside the page with performance marks and measures.
//
// One JSON object per measure on stdout; notes on stderr. Nothing is asserted
// about times, but a list that shows the wrong mods ends the run: a fast wrong
// page is no result.
import { mkdirSync, mkdtempSync, rmSync, statSync } from "node:fs";
import { join, resolve } from "node:path";

const [buildArg, workArg] = process.argv.slice(2);
if (!buildArg || !workArg) {
  console.error("usage: node bench/page.mjs BUILD_DIR WORK_DIR");
  process.exit(2);
}
const WEB_BIN = join(resolve(buildArg), "webhost", "tavro-studio-web");
const WORK = resolve(workArg);

// The browser tests' harness launches Chromium; sharing it keeps the flags one list.
let harness;
try {
  harness = await import("../tests/browser/harness.mjs");
} catch (error) {
  if (error.code !== "ERR_MODULE_NOT_FOUND") throw error;
  console.error(`page bench: ${error.message}\n(run \`npm ci\` in tests/browser first)`);
  process.exit(2);
}
const { launchBrowser, manifest, spawnHost, writePack } = harness;

const OPENS = 5; // editor renders per pack
const QUERY = "storage"; // typed a character at a time, then erased the same way
const THINK_MS = 150; // between keystrokes, about a quick typist's pace
const GOAL_RENDER = "< 150 ms";
const GOAL_KEY = "≤ 16 ms (one frame)";

// ---- The packs --------------------------------------------------------------------

// mulberry32: a small generator, so the packs are the same every run.
function generator(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const FIRST = [
  "Iron", "Applied", "Farmer's", "Just Enough", "Create", "Sophisticated", "Tinkers'", "Simple", "Better", "Immersive",
  "Mystical", "Ender", "Refined", "Cooking for", "Biomes O'", "Supplementaries", "Macaw's", "Storage", "Pam's", "Building",
  "Ars", "Blood", "Industrial", "Quark", "Waystones", "Twilight", "Alex's", "Chipped", "Xaero's", "Extreme",
];
const SECOND = [
  "Chests", "Energistics", "Delight", "Items", "Backpacks", "Construct", "Voice Chat", "Tooltips", "Engineering",
  "Agriculture", "Storage", "Drawers", "Blockheads", "Plenty", "Doors", "Bridges", "Network", "Gadgets", "Nouveau",
  "Magic", "Craft", "Mobs", "Minimap", "Reactors", "Furniture", "& Tools", "Forest", "Utilities", "Lights", "Paths",
];
const EXTRA = ["", "", "", "", " Addon", " Compat", " Extra", " Reforged", " Core", " Lib", " Expanded", " Plus"];

function pick(rng, list) {
  return list[Math.floor(rng() * list.length)];
}

function modEntry(rng, seen) {
  const name = `${pick(rng, FIRST)} ${pick(rng, SECOND)}${pick(rng, EXTRA)}`;
  const slug = name.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-|-$/g, "");
  const n = (seen.get(slug) || 0) + 1;
  seen.set(slug, n);
  const id = n === 1 ? slug : `${slug}-${n}`;
  const version = `${1 + Math.floor(rng() * 9)}.${Math.floor(rng() * 20)}.${Math.floor(rng() * 10)}`;
  const platform = rng() < 0.55 ? "curseforge" : "modrinth";
  const hex = (len) => Array.from({ length: len }, () => Math.floor(rng() * 16).toString(16)).join("");
  const mod = {
    displayName: name,
    id,
    version,
    source: platform === "curseforge"
      ? { type: "curseforge", projectId: 200000 + Math.floor(rng() * 900000), fileId: 4000000 + Math.floor(rng() * 2000000) }
      : { type: "modrinth", projectId: hex(8), versionId: hex(8) },
    studio: { platform },
    compatibility: {
      "1.21.1": {
        neoforge: {
          filename: `${id}-neoforge-1.21.1-${version}.jar`,
          sha1: hex(40),
        },
      },
    },
    required: rng() < 0.9,
  };
  if (rng() < 0.05) mod.source = { type: "url", url: `https://files.example.invalid/${id}/${version}.jar` };
  return mod;
}

function modList(count, seed) {
  const rng = generator(seed);
  const seen = new Map();
  return Array.from({ length: count }, () => modEntry(rng, seen));
}

const PACKS = [
  { dir: "many-mods", name: "Many Mods", mods: modList(10000, 20261214), label: "10,000 mods" },
  { dir: "some-mods", name: "Some Mods", mods: modList(400, 20261215), label: "400 mods" },
];
// Opened between the measured opens, so each measured one replaces a small editor.
const EMPTY = { dir: "empty", name: "Empty Pack", mods: [], label: "no mods" };

// The mods the filter shows for a query: name, id and source type, as one text.
function expectedMods(mods, query) {
  const q = query.trim().toLowerCase();
  return mods.filter((m) => [m.displayName, m.id, m.source.type].join(" ").toLowerCase().includes(q));
}

// ---- The host -------------------------------------------------------------------------

async function startHost(dir) {
  const { proc, url, exited } = await spawnHost(dir, WEB_BIN);
  return {
    url,
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill("SIGTERM");
      await exited;
    },
  };
}

// ---- In the page ----------------------------------------------------------------------

// Runs in the page before its own script. "After paint" is the first task after
// the next frame's rendering: a message posted from that frame's animation callback.
function instrument() {
  const afterPaint = (then) => requestAnimationFrame(() => {
    const channel = new MessageChannel();
    channel.port1.onmessage = then;
    channel.port2.postMessage(null);
  });
  // How many mods the list holds, and the id of its first: the page makes rows
  // only near the viewport, each carrying the list's length; a list that holds
  // none shows its hint.
  const listed = () => {
    const row = document.querySelector("#mod-list .mod-row");
    return row
      ? { rows: Number(row.getAttribute("aria-setsize")), first: row.querySelector(".badge").textContent }
      : { rows: 0, first: null };
  };
  const bench = { results: [], waiting: null };
  performance.setResourceTimingBufferSize(100000);
  window.__bench = bench;
  const record = (result) => {
    bench.results.push(result);
    if (bench.waiting && bench.results.length >= bench.waiting.count) bench.waiting.resolve(bench.results);
  };
  bench.until = (count) => new Promise((resolve) => {
    bench.waiting = { count, resolve };
    if (bench.results.length >= count) resolve(bench.results);
  });

  // A pack opened from the rail: done once a new mod list is in the editor and painted.
  document.addEventListener("click", (event) => {
    const button = event.target.closest && event.target.closest("#project-list button");
    if (!button) return;
    const name = "editor render " + bench.results.length;
    performance.mark(name + " start", { startTime: event.timeStamp });
    const before = document.getElementById("mod-list");
    const observer = new MutationObserver(() => {
      const list = document.getElementById("mod-list");
      if (!list || list === before) return;
      observer.disconnect();
      afterPaint(() => {
        const measure = performance.measure(name, name + " start");
        // When the studio's answer had fully arrived: what is left is the page's own work.
        const load = performance.getEntriesByType("resource")
          .filter((e) => e.name.endsWith("/_shell/call/LoadProject") && e.startTime >= measure.startTime).pop();
        record({ kind: "render", ms: measure.duration, answered: load ? load.responseEnd - measure.startTime : NaN, ...listed() });
      });
    });
    observer.observe(document.getElementById("editor"), { childList: true, subtree: true });
  }, true);

  // A keystroke in the filter: from its input event until the frame after it is painted.
  document.addEventListener("input", (event) => {
    if (event.target.id !== "mod-q") return;
    const name = "filter keystroke " + bench.results.length;
    performance.mark(name + " start", { startTime: event.timeStamp });
    const query = event.target.value;
    let script = NaN;
    // Bubbling back here follows the page's own handler: the script's share.
    document.addEventListener("input", () => (script = performance.now() - event.timeStamp), { once: true });
    afterPaint(() => {
      const measure = performance.measure(name, name + " start");
      record({ kind: "key", ms: measure.duration, script, ...listed(), query });
    });
  }, true);
}

// ---- The run --------------------------------------------------------------------------

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

function report(measure, ms, goal) {
  const line = { measure, ours: Math.round(ms * 10) / 10, unit: "ms", goal, peer: null, theirs: null, rss_mib: null };
  process.stdout.write(JSON.stringify(line) + "\n");
}

function check(result, expected, what) {
  const first = expected.length ? expected[0].id : null;
  if (result.rows !== expected.length || result.first !== first) {
    throw new Error(`${what}: the list shows ${result.rows} mods from ${result.first}, not ${expected.length} from ${first}`);
  }
}

async function main() {
  mkdirSync(WORK, { recursive: true });
  const dir = mkdtempSync(join(WORK, "page-"));
  try {
    const workspace = join(dir, "workspace");
    for (const pack of [...PACKS, EMPTY]) {
      writePack(workspace, pack.dir, manifest(pack.dir, { display_name: pack.name, mods: pack.mods }));
      const mib = statSync(join(workspace, pack.dir, "manifest.json")).size / 2 ** 20;
      console.error(`page bench: ${pack.label}, manifest.json of ${mib.toFixed(1)} MiB`);
    }
    await run(dir);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// The studio over the data directory `dir`, and the page in Chromium.
async function run(dir) {
  const host = await startHost(dir);
  const browser = await launchBrowser().catch(async (error) => {
    await host.stop();
    throw error;
  });
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    context.setDefaultTimeout(60000);
    const page = await context.newPage();
    page.on("pageerror", (e) => console.error(`page bench: page error: ${e.message}`));
    await page.addInitScript(instrument);
    await page.goto(host.url);
    await page.waitForFunction((n) => document.querySelectorAll("#project-list button").length === n, PACKS.length + 1);

    let done = 0; // results the page has recorded so far
    const next = async () => (await page.evaluate((n) => window.__bench.until(n), ++done))[done - 1];
    const open = async (pack) => {
      await page.locator("#project-list button", { hasText: pack.name }).click();
      const result = await next();
      check(result, pack.mods, `${pack.label}, open`);
      await page.waitForFunction(() => !document.querySelector('[aria-busy="true"]'));
      await page.waitForTimeout(THINK_MS);
      return result;
    };

    const renders = new Map(PACKS.map((p) => [p, []]));
    for (let i = 0; i < OPENS; i++) {
      for (const pack of PACKS) {
        await open(EMPTY);
        renders.get(pack).push(await open(pack));
      }
    }

    for (const pack of PACKS) {
      await open(pack);
      await page.click("#mod-q");
      const keys = [...QUERY, ...Array(QUERY.length).fill("Backspace")];
      const times = [];
      const scripts = [];
      let typed = "";
      for (const key of keys) {
        typed = key === "Backspace" ? typed.slice(0, -1) : typed + key;
        await page.keyboard.press(key);
        const result = await next();
        if (result.query !== typed) throw new Error(`the filter holds ${JSON.stringify(result.query)}, not ${JSON.stringify(typed)}`);
        check(result, expectedMods(pack.mods, typed), `${pack.label}, filter ${JSON.stringify(typed)}`);
        times.push(result.ms);
        scripts.push(result.script);
        await page.waitForTimeout(THINK_MS);
      }
      const opens = renders.get(pack);
      const ms = opens.map((r) => r.ms);
      console.error(`page bench: ${pack.label}: opens ${opens.map((r) => `${r.ms.toFixed(1)} (answer at ${r.answered.toFixed(1)})`).join(", ")} ms`);
      console.error(`page bench: ${pack.label}: keystrokes ${times.map((t, i) => `${keys[i] === "Backspace" ? "⌫" : keys[i]} ${t.toFixed(1)} (script ${scripts[i].toFixed(1)})`).join(", ")} ms`);
      report(`page: editor render, ${pack.label}`, median(ms), GOAL_RENDER);
      report(`page: filter keystroke (median), ${pack.label}`, median(times), GOAL_KEY);
      report(`page: filter keystroke (worst), ${pack.label}`, Math.max(...times), GOAL_KEY);
    }
    await context.close();
  } finally {
    await browser.close();
    await host.stop();
  }
}

await main();
