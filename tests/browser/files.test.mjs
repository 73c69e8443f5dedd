// Files in the browser: the page's picker and uploads for import and icon,
// the export offered as a download, and the window buttons a tab has. Uploads
// are also attacked from plain HTTP clients; after each, nothing of them may be
// left in the workspace.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync, readFileSync, readdirSync, existsSync, mkdirSync, mkdtempSync, rmSync, symlinkSync, unlinkSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser, studioFor, allStopped, manifest, status, waitStatus, settled, makeZip, readManifest } from "./harness.mjs";

const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==", "base64");

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); await allStopped(); });

async function files(t, packs = {}) {
  const { host, page } = await studioFor(t, browser, packs);
  const scratch = mkdtempSync(join(tmpdir(), "tavro-files-"));
  t.after(() => rmSync(scratch, { recursive: true, force: true }));
  const base = host.url.slice(0, host.url.indexOf("/#"));
  const token = host.url.slice(host.url.indexOf("#") + 1);
  return { host, page, scratch, base, token };
}

async function openPack(page, name) {
  await page.locator("#project-list button", { has: page.locator("strong", { hasText: name }) }).first().click();
  await page.locator("#editor h1").filter({ hasText: name }).waitFor();
}

// Clicks `selector` and answers the browser's picker with `paths` ([] closes it).
async function pick(page, selector, paths) {
  const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.click(selector)]);
  await chooser.setFiles(paths);
}

const uploadsLeft = (host) => readdirSync(host.workspace).filter((n) => n.startsWith("_import_") || n.startsWith(".removing"));

// Waits until no upload folder is left in the workspace.
async function noUploadsLeft(host) {
  for (let i = 0; i < 200 && uploadsLeft(host).length > 0; i++) await new Promise((r) => setTimeout(r, 25));
  assert.deepEqual(uploadsLeft(host), []);
}

const rss = (pid) => {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const kib = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+) kB`, "m"))[1]);
  return { now: kib("VmRSS"), peak: kib("VmHWM") };
};

test("Importar uploads the picked archive or launcher JSON, and a closed picker imports nothing", async (t) => {
  const { host, page, scratch } = await files(t);
  const archive = join(scratch, "pack.tpack");
  makeZip(archive, {
    "manifest.json": JSON.stringify(manifest("importado", { display_name: "Importado" })),
    "overrides/config/a.toml": "x = 1\n",
  });
  await pick(page, "#btn-import", [archive]);
  await waitStatus(page, "Importado: importado");
  await page.locator("#editor h1").filter({ hasText: "Importado" }).waitFor();
  assert.equal(readFileSync(join(host.workspace, "importado", "overrides", "config", "a.toml"), "utf8"), "x = 1\n");

  // A launcher's JSON names its pack after the file, as picked.
  const legacy = join(scratch, "legado.json");
  writeFileSync(legacy, JSON.stringify({ displayName: "Legado", mods: [{ id: "z" }] }));
  await pick(page, "#btn-import", [legacy]);
  await waitStatus(page, "Importado: legado");
  assert.equal(readManifest(host.workspace, "legado").display_name, "Legado");

  await pick(page, "#btn-import", []);
  await settled(page);
  assert.deepEqual(await status(page), { msg: "Importado: legado", err: false, busy: false });
  const asked = (await host.shellLog()).filter((e) => e.kind === "open-file").length;
  assert.equal(asked, 3, "the closed picker cancels the studio's dialog");
  assert.deepEqual(readdirSync(host.workspace).sort(), ["importado", "legado"]);
  assert.deepEqual(page.problems, []);
});

// The question before a replace is answered after the upload's call has
// returned: the upload waits on the host for the answer, then goes.
test("an uploaded archive whose id is taken asks first, imports as a copy or a replace, and leaves no upload", async (t) => {
  const { host, page, scratch } = await files(t, { importado: manifest("importado", { display_name: "Antes" }) });
  const archive = join(scratch, "pack.tpack");
  makeZip(archive, { "manifest.json": JSON.stringify(manifest("importado", { display_name: "Subido" })) });
  for (const [answer, folder, name] of [["Importar como copia", "importado-2", "Subido"],
    ["Reemplazar", "importado", "Subido"], ["Cancelar", null, null]]) {
    await pick(page, "#btn-import", [archive]);
    const question = page.locator("dialog#import-choice");
    await question.waitFor();
    assert.match(await question.textContent(), /Ya existe el pack importado/);
    await question.getByRole("button", { name: answer }).click();
    await settled(page);
    if (folder) assert.equal(readManifest(host.workspace, folder).display_name, name, answer);
    await noUploadsLeft(host);
  }
  assert.deepEqual(readdirSync(host.workspace).sort(), ["importado", "importado-2"]);
  assert.deepEqual(page.problems, []);
});

test("Icono uploads the picked picture; one past 8 MiB is refused before the studio sees it", async (t) => {
  const { host, page, scratch } = await files(t, { "con-icono": manifest("con-icono", { display_name: "Con Icono" }) });
  await openPack(page, "Con Icono");
  const picture = join(scratch, "foto.png");
  writeFileSync(picture, PNG);
  await pick(page, "#btn-icon", [picture]);
  await waitStatus(page, "Icono actualizado");
  assert.deepEqual(readFileSync(join(host.workspace, "con-icono", "icon.png")), PNG);

  const huge = join(scratch, "enorme.png");
  writeFileSync(huge, Buffer.concat([PNG, Buffer.alloc((8 << 20) + 1 - PNG.length)]));
  page.problems.length = 0;
  await pick(page, "#btn-icon", [huge]);
  assert.deepEqual(await waitStatus(page, /^Error: /), { msg: "Error: el archivo pasa de 8 MiB", err: true, busy: false });
  assert.deepEqual(readFileSync(join(host.workspace, "con-icono", "icon.png")), PNG);
  assert.equal((await host.shellLog()).filter((e) => e.kind === "open-file").length, 1);
  await noUploadsLeft(host);
});

test("Exportar .tpack writes into the pack's exports folder and downloads the same bytes", async (t) => {
  const { host, page } = await files(t, { exp: manifest("exp", { display_name: "Exp", pack_version: "0.3.0" }) });
  await openPack(page, "Exp");
  const [download] = await Promise.all([page.waitForEvent("download"), page.click("#btn-export")]);
  const archive = join(host.workspace, "exp", "exports", "exp-0.3.0.tpack");
  await waitStatus(page, `Exportado: ${archive}`);
  assert.equal(download.suggestedFilename(), "exp-0.3.0.tpack");
  assert.deepEqual(readFileSync(await download.path()), readFileSync(archive));
  assert.deepEqual(page.problems, []);
});

test("a tab has no minimise or maximise; Cerrar stops the host and the page says so, calling nothing more", async (t) => {
  const { host, page } = await files(t, { uno: manifest("uno", { display_name: "Uno" }) });
  assert.deepEqual(await page.evaluate(() => ["btn-min", "btn-max", "btn-close"].map((id) => document.getElementById(id).checkVisibility())),
    [false, false, true]);
  await page.click("#btn-close");
  await waitStatus(page, "El estudio se cerró");
  assert.deepEqual(await Promise.race([host.exited, new Promise((r) => setTimeout(() => r("still running"), 10000))]),
    { code: 0, signal: null });
  const requests = [];
  page.on("request", (r) => requests.push(r.url()));
  await page.locator("#project-list button").first().click({ force: true }).catch(() => {});
  await page.waitForTimeout(200);
  assert.deepEqual(requests, []);
  assert.equal((await status(page)).msg, "El estudio se cerró");
  assert.deepEqual(page.problems, []);
});

test("a 200 MB archive streams to the host, whose memory stays flat, and imports", async (t) => {
  const { host, page, scratch } = await files(t);
  const archive = join(scratch, "grande.tpack");
  // Random bytes, stored: 200 MB on the wire and on disk, written a MiB at a time.
  execFileSync("python3", ["-c", `
import os, sys, zipfile, json
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as z:
    z.writestr("manifest.json", sys.argv[2])
    with z.open("overrides/big.bin", "w", force_zip64=True) as f:
        for _ in range(200):
            f.write(os.urandom(1 << 20))
`, archive, JSON.stringify(manifest("grande", { display_name: "Grande" }))]);
  const before = rss(host.proc.pid);
  await pick(page, "#btn-import", [archive]);
  await waitStatus(page, "Importado: grande", 120000);
  const after = rss(host.proc.pid);
  t.diagnostic(`host memory: ${JSON.stringify({ before, after })}`);
  assert.ok(after.peak - before.peak < 64 * 1024, `the host's peak grew by ${after.peak - before.peak} KiB`);
  assert.equal(readdirSync(join(host.workspace, "grande", "overrides")).length, 1);
  await noUploadsLeft(host);
});

// ---- Hostile uploads, from plain HTTP clients -------------------------------------------

// Sends `head` and then each of `parts` on a raw socket; `between(i, socket)`
// runs after part i. Resolves with the reply (status line, a blank line and
// the body), or "closed" when the host hangs up without one.
function raw(base, head, parts, between = async () => {}) {
  const { hostname, port } = new URL(base);
  return new Promise((resolve, reject) => {
    const socket = connect(Number(port), hostname);
    let reply = "";
    socket.on("data", (d) => (reply += d));
    const done = () => resolve(reply ? reply.split("\r\n")[0] + "\n\n" + reply.slice(reply.indexOf("\r\n\r\n") + 4) : "closed");
    socket.on("close", done);
    socket.on("error", done);
    socket.on("connect", async () => {
      try {
        socket.write(head);
        for (let i = 0; i < parts.length; i++) {
          socket.write(parts[i]);
          await between(i, socket);
        }
      } catch (e) {
        reject(e);
      }
    });
  });
}

const uploadHead = (base, token, name, length, kind = "icon") =>
  `POST /_shell/upload?kind=${kind}&name=${encodeURIComponent(name)} HTTP/1.1\r\nHost: ${new URL(base).host}\r\n` +
  `X-Shell-Token: ${token}\r\nContent-Length: ${length}\r\nConnection: close\r\n\r\n`;

async function uploadFile(base, token, name, bytes, kind = "icon") {
  const res = await fetch(`${base}/_shell/upload?kind=${kind}&name=${encodeURIComponent(name)}`, {
    method: "POST", headers: { "X-Shell-Token": token }, body: bytes,
  });
  return { status: res.status, body: await res.text() };
}

async function callWith(base, token, name, args, upload) {
  const res = await fetch(`${base}/_shell/call/${name}`, {
    method: "POST", headers: { "X-Shell-Token": token, "X-Shell-Upload": upload }, body: JSON.stringify(args),
  });
  return res.json();
}

test("uploads refused: no token, a wrong token, a name that is a path, an unknown kind, past the bound", async (t) => {
  const { host, base, token } = await files(t);
  const cases = [
    { name: "a.png", headers: {}, status: 401 },
    { name: "a.png", headers: { "X-Shell-Token": "0".repeat(token.length) }, status: 401 },
    { name: "../a.png", status: 400, text: "nombre de archivo no válido: ../a.png" },
    { name: "sub/a.png", status: 400 },
    { name: "..", status: 400 },
    { name: "a.png", kind: "script", status: 400 },
    { name: "a.png", bytes: (8 << 20) + 1, status: 413, text: "el archivo pasa de 8 MiB" },
    { name: "a.json", kind: "import", bytes: (64 << 20) + 1, status: 413, text: "el archivo pasa de 64 MiB" },
  ];
  for (const c of cases) {
    const res = await fetch(`${base}/_shell/upload?kind=${c.kind ?? "icon"}&name=${encodeURIComponent(c.name)}`, {
      method: "POST", headers: c.headers ?? { "X-Shell-Token": token }, body: Buffer.alloc(c.bytes ?? 16),
    });
    const text = (await res.text()).trim();
    assert.equal(res.status, c.status, JSON.stringify(c));
    if (c.text) assert.equal(text, c.text);
  }
  // A body past the bound that declares no length is cut off as it arrives.
  const chunked = `POST /_shell/upload?kind=icon&name=a.png HTTP/1.1\r\nHost: ${new URL(base).host}\r\n` +
    `X-Shell-Token: ${token}\r\nTransfer-Encoding: chunked\r\n\r\n`;
  const part = Buffer.alloc(1 << 20);
  const chunk = Buffer.concat([Buffer.from(`${part.length.toString(16)}\r\n`), part, Buffer.from("\r\n")]);
  assert.match(await raw(base, chunked, Array(10).fill(chunk)), /^HTTP\/1\.1 413 /);
  // More than the workspace's disk has room for is refused before a byte is written.
  assert.match(await raw(base, uploadHead(base, token, "x.tpack", 1e18, "import"), []), /^HTTP\/1\.1 413 /);
  await noUploadsLeft(host);
});

test("uploads attacked: cut off midway, a link planted in the file's place, two at once, an id used twice", async (t) => {
  const outside = mkdtempSync(join(tmpdir(), "tavro-outside-"));
  t.after(() => rmSync(outside, { recursive: true, force: true }));
  const secret = join(outside, "secreto.json");
  writeFileSync(secret, JSON.stringify({ displayName: "Secreto" }));
  const { host, base, token } = await files(t, {
    a: manifest("a", { display_name: "A" }), b: manifest("b", { display_name: "B" }),
  });
  const uploadedFile = () => {
    const [folder] = uploadsLeft(host);
    return folder && join(host.workspace, folder, "upload", "legado.json");
  };

  // A client that stops midway: its partial file goes with its connection.
  await raw(base, uploadHead(base, token, "legado.json", 1 << 20, "import"), [Buffer.alloc(4096, 32)], async (_, socket) => {
    for (let i = 0; i < 200 && !(uploadedFile() && existsSync(uploadedFile())); i++) await new Promise((r) => setTimeout(r, 10));
    assert.ok(existsSync(uploadedFile()), "the upload is written as it arrives");
    socket.destroy();
  });
  await noUploadsLeft(host);

  // A link put where the upload is written, before its end: the call refuses
  // it and nothing outside is read or touched.
  const legacy = Buffer.from(JSON.stringify({ displayName: "Legado" }));
  const planted = await raw(base, uploadHead(base, token, "legado.json", legacy.length, "import"), [legacy.subarray(0, 4), legacy.subarray(4)],
    async (i) => {
      if (i !== 0) return;
      for (let k = 0; k < 200 && !(uploadedFile() && existsSync(uploadedFile())); k++) await new Promise((r) => setTimeout(r, 10));
      unlinkSync(uploadedFile());
      symlinkSync(secret, uploadedFile());
    });
  assert.match(planted, /^HTTP\/1\.1 200 /);
  const refused = await callWith(base, token, "ImportTPack", [], JSON.parse(planted.split("\n\n")[1]).upload);
  assert.deepEqual(refused, { ok: false, error: "la subida cambió en el disco" });
  assert.equal(existsSync(join(host.workspace, "secreto")), false);
  assert.equal(readFileSync(secret, "utf8"), JSON.stringify({ displayName: "Secreto" }));
  await noUploadsLeft(host);

  // Two at once: each call gets its own upload, which goes once used.
  const other = Buffer.concat([PNG, Buffer.from("b")]);
  const [first, second] = await Promise.all([uploadFile(base, token, "a.png", PNG), uploadFile(base, token, "b.png", other)]);
  assert.deepEqual([first.status, second.status], [200, 200]);
  const [idA, idB] = [JSON.parse(first.body).upload, JSON.parse(second.body).upload];
  assert.notEqual(idA, idB);
  const [iconA, iconB] = await Promise.all([
    callWith(base, token, "SetIconFromDialog", ["a"], idA), callWith(base, token, "SetIconFromDialog", ["b"], idB),
  ]);
  assert.deepEqual([iconA.ok, iconB.ok], [true, true]);
  assert.deepEqual(readFileSync(join(host.workspace, "a", "icon.png")), PNG);
  assert.deepEqual(readFileSync(join(host.workspace, "b", "icon.png")), other);
  assert.deepEqual(await callWith(base, token, "SetIconFromDialog", ["a"], idA),
    { ok: false, error: "el archivo subido ya no está; elegilo de nuevo" });
  await noUploadsLeft(host);
  assert.deepEqual(readdirSync(host.workspace).sort(), ["a", "b"]);
});

test("downloads: only a pack's exports, behind the token", async (t) => {
  const { host, base, token } = await files(t, { p: manifest("p", { display_name: "P" }) });
  mkdirSync(join(host.workspace, "p", "exports"));
  writeFileSync(join(host.workspace, "p", "exports", "p.tpack"), "archivo");
  symlinkSync(join(host.workspace, "p", "manifest.json"), join(host.workspace, "p", "exports", "link.tpack"));
  const get = (path, t = token) => fetch(`${base}/_shell/download?path=${encodeURIComponent(path)}&token=${t}`);
  const ok = await get(join(host.workspace, "p", "exports", "p.tpack"));
  assert.equal(ok.status, 200);
  assert.equal(await ok.text(), "archivo");
  assert.equal(ok.headers.get("content-disposition"), `attachment; filename="p.tpack"; filename*=UTF-8''p.tpack`);
  for (const [path, status] of [
    [join(host.workspace, "p", "exports", "p.tpack"), 401],
    [join(host.workspace, "p", "manifest.json"), 404],
    [join(host.workspace, "p", "exports", "..", "manifest.json"), 404],
    [join(host.workspace, "p", "exports", "link.tpack"), 404],
    [join(host.workspace, "p", "exports"), 404],
    ["/etc/passwd", 404],
  ]) {
    const res = await get(path, status === 401 ? "0".repeat(token.length) : token);
    assert.equal(res.status, status, path);
  }
});
