// tavro-mcp through the official MCP SDK and line by line: the handshake, the
// tool list's schemas, every tool's main path and its refusals, what lands on
// disk, progress and cancellation, and input no client library would send.
// No studio runs here: every tool must work without one.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { execFileSync, spawn } from "node:child_process";
import { readFileSync, writeFileSync, rmSync, existsSync, mkdirSync, readdirSync, truncateSync } from "node:fs";
import { join } from "node:path";
import Ajv2020 from "ajv/dist/2020.js";
import {
  dataDir, connect, call, rawAgent, manifestPath, readText, tpackFmt, makeZip, PNG, writeFile,
} from "./mcp_harness.mjs";
import { zipNames, zipRead } from "./harness.mjs";

const cleanup = [];
after(() => { for (const dir of cleanup) rmSync(dir, { recursive: true, force: true }); });

// An agent on a fresh data directory, closed with the test.
async function agent(t) {
  const dir = dataDir();
  cleanup.push(dir);
  const session = await connect(dir);
  t.after(() => session.close());
  return { dir, ...session };
}

const TOOLS = ["list_packs", "get_pack", "create_pack", "update_pack", "list_mods", "add_mod", "update_mod",
  "remove_mod", "inspect_jar", "set_icon", "import_pack", "export_pack", "build_feed"];

// Every manifest the agent writes is exactly what the studio's writer makes of it.
function assertStudioBytes(dir, id) {
  const path = manifestPath(dir, id);
  assert.equal(readText(path), tpackFmt(path), `${id}/manifest.json is not as the studio writes it`);
}

test("initialize answers the client's protocol version when it is known, else the newest", async (t) => {
  const { client } = await agent(t);
  assert.deepEqual(client.getServerVersion(), { name: "tavro-mcp", title: "Tavro Studio", version: "1.0.0" });
  assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
  const instructions = client.getInstructions();
  assert.match(instructions, /herramientas para los packs/);
  assert.match(instructions, /tools for the mod packs/);

  for (const [asked, agreed] of [["2024-11-05", "2024-11-05"], ["2025-03-26", "2025-03-26"],
    ["2025-06-18", "2025-06-18"], ["2025-11-25", "2025-11-25"], ["1999-01-01", "2025-11-25"]]) {
    const raw = rawAgent(dataDir());
    const reply = await raw.initialize(asked);
    assert.equal(reply.result.protocolVersion, agreed, `asked for ${asked}`);
    raw.send({ jsonrpc: "2.0", id: 2, method: "tools/list" });
    assert.equal((await raw.next()).result.tools.length, TOOLS.length);
    raw.proc.stdin.end();
    assert.deepEqual(await raw.exited, { code: 0, signal: null });
  }
});

test("tools/list: every tool, with schemas that compile and refuse unknown arguments", async (t) => {
  const { client } = await agent(t);
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((tool) => tool.name), TOOLS);
  const ajv = new Ajv2020({ strict: true, allowUnionTypes: true });
  for (const tool of tools) {
    assert.equal(tool.inputSchema.type, "object", tool.name);
    assert.equal(tool.inputSchema.additionalProperties, false, tool.name);
    assert.equal(tool.outputSchema.type, "object", tool.name);
    assert.ok(tool.title && tool.description, tool.name);
    const input = ajv.compile(tool.inputSchema);
    ajv.compile(tool.outputSchema);
    assert.equal(input({ ...Object.fromEntries((tool.inputSchema.required || []).map((k) => [k, "x"])), bogus: 1 }), false);
    assert.equal(typeof tool.annotations.readOnlyHint, "boolean", tool.name);
  }
});

test("a pack's life: create, change, mods, icon, export, feed and import, each file as the studio writes it", async (t) => {
  const { client, dir, stderr } = await agent(t);
  const work = join(dir, "files");
  mkdirSync(work);

  const created = await call(client, "create_pack", { pack_id: "Mi Pack", display_name: "Mi Pack" });
  assert.equal(created.manifest.id, "mi-pack");
  assert.equal(created.manifest.display_name, "Mi Pack");
  assert.deepEqual(created.manifest.mods, []);
  assertStudioBytes(dir, "mi-pack");
  assert.deepEqual((await call(client, "list_packs", {})).packs,
    [{ id: "mi-pack", display_name: "Mi Pack", pack_version: "0.1.0", author: "", loader: "neoforge" }]);

  const updated = await call(client, "update_pack", { pack_id: "MI PACK", changes: {
    author: "Ana", pack_version: "1.2.0", notes: "Primera <b>", policy: { hide_mods_ui: false, default_shader_packs: ["bsl"] },
    updater: { channel: "beta" } } });
  assert.equal(updated.manifest.author, "Ana");
  assert.equal(updated.manifest.policy.hide_mods_ui, false);
  assert.equal(updated.manifest.policy.is_protected_by_author, true, "a policy key not given stays");
  assert.deepEqual(updated.manifest.policy.default_shader_packs, ["bsl"]);
  assert.equal(updated.manifest.updater.channel, "beta");
  assert.equal(updated.manifest.created_at, created.manifest.created_at);
  assertStudioBytes(dir, "mi-pack");
  assert.deepEqual((await call(client, "get_pack", { pack_id: "mi-pack" })).manifest, JSON.parse(readText(manifestPath(dir, "mi-pack"))));

  // Mods: appended in order, every other entry and member kept as it was written.
  const jei = { id: "jei", displayName: "Just Enough Items", version: "19.0.0",
    source: { type: "modrinth", project_id: "u6dRKJwZ", version_id: "abc" }, studio: { platform: "modrinth" },
    compatibility: { "1.21.1": { neoforge: { filename: "jei-19.0.0.jar", url: "https://x.invalid/jei.jar", sha1: "a", sha512: "b", size: 10 } } } };
  assert.deepEqual(await call(client, "add_mod", { pack_id: "mi-pack", mod: jei }), { mod: jei, count: 1 });
  // An entry written by hand, with members and spellings no tool knows.
  const path = manifestPath(dir, "mi-pack");
  writeFileSync(path, readText(path).replace('"mods": [', '"mods": [{"id": "odd", "extra": {"keep": [1.50, "\\u00e9"]}},'));
  assert.equal((await call(client, "add_mod", { pack_id: "mi-pack",
    mod: { id: "create", displayName: "Create", source: { type: "curseforge", project_id: 328085, file_id: 1 } } })).count, 3);
  assertStudioBytes(dir, "mi-pack");
  assert.deepEqual((await call(client, "list_mods", { pack_id: "mi-pack" })).mods.map((m) => m.id), ["odd", "jei", "create"]);
  // The page's filter: trimmed, any case, name + id + source type, across fields.
  for (const [query, ids] of [["  ENOUGH ", ["jei"]], ["items jei", ["jei"]], ["curseforge", ["create"]], ["modrinth", ["jei"]], ["zzz", []]]) {
    const listed = await call(client, "list_mods", { pack_id: "mi-pack", query });
    assert.deepEqual(listed.mods.map((m) => m.id), ids, query);
    assert.equal(listed.total, 3);
  }

  const kept = '"extra": {\n        "keep": [\n          1.50,\n          "\\u00e9"\n        ]\n      }';
  assert.ok(readText(path).includes(kept), readText(path));
  const changed = await call(client, "update_mod", { pack_id: "mi-pack", mod_id: "jei",
    changes: { version: "19.1.0", studio: null, compatibility: { "1.21.1": { neoforge: { size: 12 } } } } });
  assert.equal(changed.mod.version, "19.1.0");
  assert.equal(changed.mod.studio, undefined);
  assert.deepEqual(changed.mod.compatibility["1.21.1"].neoforge, { ...jei.compatibility["1.21.1"].neoforge, size: 12 });
  assert.ok(readText(path).includes(kept), "the untouched entry keeps its text: 1.50 stays 1.50");
  assertStudioBytes(dir, "mi-pack");
  assert.deepEqual(await call(client, "remove_mod", { pack_id: "mi-pack", mod_id: "odd" }), { removed: "odd", count: 2 });
  assertStudioBytes(dir, "mi-pack");

  // Jars: each loader's metadata, the version a Forge jar leaves to its manifest.
  const jars = {
    neoforge: [{ "META-INF/neoforge.mods.toml": 'modLoader="javafml"\n[[mods]]\nmodId="jei"\nversion="19.0.0"\ndisplayName="Just Enough Items"\n',
      "META-INF/mods.toml": '[[mods]]\nmodId="wrong"\n' }, ["jei", "Just Enough Items", "19.0.0"]],
    forge: [{ "META-INF/mods.toml": '[[mods]]\nmodId="create"\nversion="${file.jarVersion}"\ndisplayName="Create"\n',
      "META-INF/MANIFEST.MF": "Manifest-Version: 1.0\r\nImplementation-Version: 6.0.4\r\n\r\n" }, ["create", "Create", "6.0.4"]],
    fabric: [{ "fabric.mod.json": '{"schemaVersion":1,"id":"sodium","version":"0.6.0","name":"Sodium"}' }, ["sodium", "Sodium", "0.6.0"]],
  };
  for (const [loader, [entries, [modId, name, version]]] of Object.entries(jars)) {
    const jar = makeZip(join(work, `${loader}.jar`), entries);
    const bytes = readFileSync(jar);
    assert.deepEqual(await call(client, "inspect_jar", { path: jar }), {
      filename: `${loader}.jar`, size: bytes.length, sha1: createHash("sha1").update(bytes).digest("hex"),
      sha512: createHash("sha512").update(bytes).digest("hex"), loader, mod_id: modId, display_name: name, version,
    });
  }

  const icon = await call(client, "set_icon", { pack_id: "mi-pack", path: writeFile(join(work, "icon.png"), PNG) });
  assert.equal(icon.icon, join(dir, "workspace", "mi-pack", "icon.png"));
  assert.deepEqual(readFileSync(icon.icon), PNG);
  assertStudioBytes(dir, "mi-pack");

  const exported = await call(client, "export_pack", { pack_id: "mi-pack" });
  const archive = join(dir, "workspace", "mi-pack", "exports", "mi-pack-1.2.0.tpack");
  assert.deepEqual(exported, { path: archive, size: readFileSync(archive).length,
    sha256: createHash("sha256").update(readFileSync(archive)).digest("hex") });
  assert.deepEqual(zipNames(archive).sort(), ["icon.png", "manifest.json"]);
  assert.equal(JSON.parse(zipRead(archive, "manifest.json")).mods.length, 2);
  const elsewhere = await call(client, "export_pack", { pack_id: "mi-pack", path: join(work, "copia") });
  assert.equal(elsewhere.path, join(work, "copia.tpack"));

  const feed = await call(client, "build_feed", { pack_id: "mi-pack" });
  assert.equal(feed.path, join(dir, "workspace", "mi-pack", "exports", "version.json"));
  assert.deepEqual(feed.feed, JSON.parse(readText(feed.path)));
  assert.equal(feed.feed.sha256, exported.sha256);
  assert.equal(feed.feed.url, "https://packs.tavro.app/dl/tavro/modpacks/mi-pack/1.2.0/mi-pack-1.2.0.tpack");
  assert.equal(feed.feed.notes, "Primera <b>");
  assert.equal((await call(client, "build_feed", { pack_id: "mi-pack", download_url: "https://cdn.invalid/x.tpack" })).feed.url,
    "https://cdn.invalid/x.tpack");

  // Import: the archive replaces the pack of its id; a legacy JSON becomes one.
  rmSync(join(dir, "workspace", "mi-pack"), { recursive: true });
  const imported = await call(client, "import_pack", { path: elsewhere.path });
  assert.equal(imported.manifest.id, "mi-pack");
  assert.deepEqual(imported.manifest.mods.map((m) => m.id), ["jei", "create"]);
  assert.ok(existsSync(join(dir, "workspace", "mi-pack", "icon.png")));
  assertStudioBytes(dir, "mi-pack");
  const legacy = writeFile(join(work, "Viejo.json"), JSON.stringify({ displayName: "Viejo", mods: [{ id: "a" }] }));
  assert.equal((await call(client, "import_pack", { path: legacy })).manifest.id, "Viejo");
  assertStudioBytes(dir, "viejo");  // the id as carried, in its slug's folder

  // No studio ran: one line says so, however many tools reported.
  assert.equal(stderr().match(/sin avisar al studio/g)?.length, 1, stderr());
  assert.ok(!/[0-9a-f]{48}/.test(stderr()));
});

test("import_pack: a taken id gets a copy unless mode says replace, which keeps exports/; a bundle brings every pack", async (t) => {
  const { client, dir } = await agent(t);
  const { tools } = await client.listTools();
  const schema = tools.find((tool) => tool.name === "import_pack").inputSchema;
  assert.deepEqual(schema.properties.mode.enum, ["replace", "copy"]);
  assert.deepEqual(schema.required, ["path"]);

  await call(client, "create_pack", { pack_id: "mi-pack", display_name: "Antes" });
  const pack = join(dir, "workspace", "mi-pack");
  mkdirSync(join(pack, "exports"));
  writeFileSync(join(pack, "exports", "version.json"), "publicado");
  const archive = makeZip(join(dir, "nuevo.tpack"), { "manifest.json": JSON.stringify({ id: "mi-pack", display_name: "Nuevo" }) });
  const cases = [
    [{}, "mi-pack-2", "Antes"],
    [{ mode: "copy" }, "mi-pack-3", "Antes"],
    [{ mode: "replace" }, "mi-pack", "Nuevo"],
  ];
  for (const [args, id, kept] of cases) {
    const imported = await call(client, "import_pack", { path: archive, ...args });
    assert.equal(imported.manifest.id, id, JSON.stringify(args));
    assert.equal(imported.other_manifests, undefined);
    assert.equal(JSON.parse(readText(manifestPath(dir, id))).id, id);
    assert.equal(JSON.parse(readText(manifestPath(dir, "mi-pack"))).display_name, kept, JSON.stringify(args));
  }
  assert.equal(readText(join(pack, "exports", "version.json")), "publicado");
  const refused = await client.callTool({ name: "import_pack", arguments: { path: archive, mode: "ask" } });
  assert.equal(refused.isError, true);
  assert.deepEqual(readdirSync(join(dir, "workspace")).sort(), ["mi-pack", "mi-pack-2", "mi-pack-3"]);

  const bundle = writeFile(join(dir, "varios.json"), JSON.stringify({ packs: { "mi-pack": { displayName: "Legado" }, otro: {} } }));
  const both = await call(client, "import_pack", { path: bundle });
  assert.deepEqual([both.manifest.id, ...both.other_manifests.map((m) => m.id)], ["mi-pack-4", "otro"]);
});

test("refusals are isError results with one Spanish line, and leave every file as it was", async (t) => {
  const { client, dir } = await agent(t);
  const work = join(dir, "files");
  mkdirSync(work);
  await call(client, "create_pack", { pack_id: "mi-pack", display_name: "Mi Pack" });
  await call(client, "add_mod", { pack_id: "mi-pack", mod: { id: "jei" } });
  mkdirSync(join(dir, "workspace", "objeto"));
  writeFileSync(manifestPath(dir, "objeto"), JSON.stringify({ id: "objeto", mods: { jei: {} } }, null, 2));
  mkdirSync(join(dir, "workspace", "alpha"));
  writeFileSync(manifestPath(dir, "alpha"), JSON.stringify({ id: "beta", mods: [] }, null, 2));
  const notJar = writeFile(join(work, "nada.jar"), "not a zip");
  const emptyJar = makeZip(join(work, "vacio.jar"), { "README": "x" });
  const notPng = writeFile(join(work, "foto.png"), "GIF89a....");
  const snapshot = () => ["mi-pack", "objeto", "alpha"].map((id) => readText(manifestPath(dir, id)));
  const files = snapshot();

  const cases = [
    ["create_pack", { pack_id: "mi-pack", display_name: "x" }, /^ya existe el pack mi-pack$/],
    ["create_pack", { pack_id: "¡¿?!", display_name: "x" }, /^pack_id "¡¿\?!" no da un id de pack/],
    ["create_pack", { pack_id: "x" }, /^falta display_name$/],
    ["get_pack", { pack_id: "nadie" }, /^no existe el pack nadie$/],
    ["get_pack", {}, /^falta pack_id$/],
    ["get_pack", { pack_id: 5 }, /^pack_id: debe ser texto \(llegó un número entero\)$/],
    ["list_packs", { extra: true }, /^extra: no se admite aquí$/],
    ["update_pack", { pack_id: "mi-pack", changes: {} }, /^changes no pide ningún cambio$/],
    ["update_pack", { pack_id: "mi-pack", changes: { id: "otro" } }, /^changes\.id: no se admite aquí$/],
    ["update_pack", { pack_id: "mi-pack", changes: { policy: { hide_mods_ui: "no" } } }, /^changes\.policy\.hide_mods_ui: debe ser true o false/],
    ["update_pack", { pack_id: "alpha", changes: { author: "x" } }, /^el manifest de alpha tiene el id "beta"/],
    ["add_mod", { pack_id: "mi-pack", mod: { displayName: "Sin id" } }, /^falta mod\.id$/],
    ["add_mod", { pack_id: "mi-pack", mod: { id: "" } }, /^mod\.id: no puede estar vacío$/],
    ["add_mod", { pack_id: "mi-pack", mod: { id: "jei" } }, /^ya hay un mod con id jei en mi-pack$/],
    ["add_mod", { pack_id: "mi-pack", mod: { id: "x", source: { type: "ftp" } } }, /^mod\.source\.type: debe ser uno de modrinth, curseforge, url, local$/],
    ["add_mod", { pack_id: "objeto", mod: { id: "x" } }, /^el manifest de objeto: mods no es una lista sino un objeto; no se toca$/],
    ["update_mod", { pack_id: "mi-pack", mod_id: "nadie", changes: { version: "1" } }, /^no hay ningún mod con id nadie en mi-pack$/],
    ["update_mod", { pack_id: "mi-pack", mod_id: "jei", changes: { id: null } }, /^con esos cambios el mod no sería válido: falta mod\.id$/],
    ["update_mod", { pack_id: "mi-pack", mod_id: "jei", changes: { compatibility: { "1.21.1": { neoforge: { size: "grande" } } } } },
      /mod\.compatibility\.1\.21\.1\.neoforge\.size: debe ser un número entero/],
    ["remove_mod", { pack_id: "mi-pack", mod_id: "nadie" }, /^no hay ningún mod con id nadie en mi-pack$/],
    // Half a surrogate pair reads as U+FFFD: "\ud800" and "\udc00" would be one id.
    ["add_mod", { pack_id: "mi-pack", mod: { id: "\ud800" } }, /^mod\.id: no es texto Unicode válido \(\\ud800 es medio par sustituto/],
    ["update_mod", { pack_id: "mi-pack", mod_id: "jei", changes: { id: "j\udc00" } }, /^changes\.id: no es texto Unicode válido \(\\udc00 /],
    ["remove_mod", { pack_id: "mi-pack", mod_id: "\udfffjei" }, /^mod_id: no es texto Unicode válido \(\\udfff /],
    ["get_pack", { pack_id: "mi-pack\udbff" }, /^pack_id: no es texto Unicode válido \(\\udbff /],
    ["inspect_jar", { path: notJar }, /nada\.jar no es un jar/],
    ["inspect_jar", { path: emptyJar }, /^vacio\.jar no es un mod: no tiene META-INF\/neoforge\.mods\.toml/],
    ["inspect_jar", { path: join(work, "falta.jar") }, /^open .*falta\.jar: No such file or directory$/],
    ["set_icon", { pack_id: "mi-pack", path: notPng }, /foto\.png no es una imagen PNG$/],
    ["set_icon", { pack_id: "nadie", path: writeFile(join(work, "i.png"), PNG) }, /^no existe el pack nadie$/],
    ["import_pack", { path: join(work, "falta.tpack") }, /^no existe el archivo .*falta\.tpack$/],
    ["import_pack", { path: notJar }, /^importar nada\.jar: /],
    ["export_pack", { pack_id: "nadie" }, /^no existe el pack nadie$/],
    ["build_feed", { pack_id: "nadie" }, /^no existe el pack nadie$/],
  ];
  for (const [name, args, message] of cases) {
    const result = await client.callTool({ name, arguments: args });
    assert.equal(result.isError, true, `${name} ${JSON.stringify(args)}`);
    assert.equal(result.content.length, 1);
    assert.match(result.content[0].text, message, `${name} ${JSON.stringify(args)}`);
    assert.ok(!result.content[0].text.includes("\n"));
  }
  assert.deepEqual(snapshot(), files);
  assert.ok(!existsSync(join(dir, "workspace", "nadie")));
});

// Every tool's arguments are decoded from what its schema admits: a call
// without any one required member, or with a member of the wrong type, is
// refused with one line naming it, and the agent serves on.
test("every tool refuses a call that lacks a required member or mistypes one, naming it", async (t) => {
  const { client, dir } = await agent(t);
  await call(client, "create_pack", { pack_id: "mi-pack", display_name: "Mi Pack" });
  const before = readText(manifestPath(dir, "mi-pack"));
  const valid = { pack_id: "mi-pack", display_name: "x", changes: { author: "x" }, mod: { id: "x" }, mod_id: "x",
    path: join(dir, "falta"), query: "", download_url: "" };
  const { tools } = await client.listTools();
  let refusals = 0;
  for (const tool of tools) {
    const required = tool.inputSchema.required || [];
    const complete = Object.fromEntries(required.map((key) => [key, valid[key]]));
    for (const key of required) {
      const { [key]: _, ...lacking } = complete;
      for (const [args, message] of [[lacking, new RegExp(`^falta ${key}$`)],
        [{ ...complete, [key]: [] }, new RegExp(`^${key}: debe ser .*\\(llegó una lista\\)$`)]]) {
        const result = await client.callTool({ name: tool.name, arguments: args });
        assert.equal(result.isError, true, `${tool.name} ${JSON.stringify(args)}`);
        assert.match(result.content[0].text, message, `${tool.name} ${JSON.stringify(args)}`);
        refusals += 1;
      }
    }
  }
  assert.ok(refusals >= 2 * 12, `only ${refusals} refusals`);
  assert.equal(readText(manifestPath(dir, "mi-pack")), before);
  assert.equal((await call(client, "list_packs", {})).packs.length, 1);
});

// Files no honest client names, each refused at once with one line while the
// agent serves on: metadata nested deep enough to exhaust a parser's stack, a
// fifo (an open that would wait for a writer for good), a device without end,
// a picture over the icon's bound, and a path another process keeps swapping
// between a PNG and a fifo, so that the file checked is not the file copied.
test("hostile files are refused at once and the agent serves on", async (t) => {
  const dir = dataDir();
  cleanup.push(dir);
  const work = join(dir, "files");
  mkdirSync(work);
  const raw = rawAgent(dir);
  t.after(() => raw.proc.kill());
  await raw.initialize();
  let id = 0;
  const send = (name, args) => raw.send({ jsonrpc: "2.0", id: ++id, method: "tools/call", params: { name, arguments: args } });
  const answer = async () => (await raw.next()).result;
  const ask = (name, args) => { send(name, args); return answer(); };
  assert.equal((await ask("create_pack", { pack_id: "mi-pack", display_name: "x" })).isError, undefined);

  execFileSync("mkfifo", [join(work, "fifo")]);
  const large = writeFile(join(work, "large.png"), PNG);
  truncateSync(large, (8 << 20) + 1);
  const cases = [
    ["inspect_jar", { path: makeZip(join(work, "key.jar"), { "META-INF/mods.toml": `${"a.".repeat(60000)}a = 1\n` }) },
      /^key\.jar: META-INF\/mods\.toml: anida claves o tablas a más de 64 niveles$/],
    ["inspect_jar", { path: makeZip(join(work, "deep.jar"), { "fabric.mod.json": "[".repeat(60000) + "]".repeat(60000) }) },
      /^deep\.jar: fabric\.mod\.json: json: .*nesting too deep$/],
    ["inspect_jar", { path: join(work, "fifo") }, /fifo no es un archivo normal$/],
    ["set_icon", { pack_id: "mi-pack", path: join(work, "fifo") }, /fifo no es un archivo normal$/],
    ["set_icon", { pack_id: "mi-pack", path: "/dev/zero" }, /^\/dev\/zero no es un archivo normal$/],
    ["set_icon", { pack_id: "mi-pack", path: large }, /^icono de mi-pack: .*large\.png pasa de 8 MiB$/],
  ];
  for (const [name, args, message] of cases) {
    const result = await ask(name, args);
    assert.equal(result.isError, true, `${name} ${args.path}`);
    assert.match(result.content[0].text, message);
  }
  assert.deepEqual(readdirSync(join(dir, "workspace", "mi-pack")), ["manifest.json"]);

  const swapped = writeFile(join(work, "swapped.png"), PNG);
  execFileSync("mkfifo", [join(work, "other")]);
  const swapper = spawn("python3", ["-c", "import os, sys\na, b, t = sys.argv[1:]\nprint(flush=True)\nwhile True:\n" +
    "    os.rename(a, t); os.rename(b, a); os.rename(t, b)\n", swapped, join(work, "other"), join(work, "t")]);
  t.after(() => swapper.kill());
  await new Promise((resolve) => swapper.stdout.once("data", resolve));
  for (let i = 0; i < 100; i++) {
    if (i % 4) send("set_icon", { pack_id: "mi-pack", path: swapped });
    else send("inspect_jar", { path: swapped });
  }
  for (let i = 0; i < 100; i++) {
    const result = await answer();
    if (result.isError) {
      assert.match(result.content[0].text,
        /swapped\.png (no es un archivo normal|no es un jar \(no se lee como ZIP\))$|^open .*: No such file|^no existe el archivo /);
    }
  }
  swapper.kill();
  const icon = join(dir, "workspace", "mi-pack", "icon.png");
  if (existsSync(icon)) assert.deepEqual(readFileSync(icon), PNG);

  // Every worker is free: a plain PNG is set, and the end of input ends the program.
  const plain = await ask("set_icon", { pack_id: "mi-pack", path: writeFile(join(work, "plain.png"), PNG) });
  assert.equal(plain.structuredContent.icon, icon);
  assert.deepEqual(readFileSync(icon), PNG);
  raw.proc.stdin.end();
  assert.deepEqual(await raw.exited, { code: 0, signal: null });
});

test("calls on one pack at once each land: twenty add_mod calls give twenty mods", async (t) => {
  const { client, dir } = await agent(t);
  await call(client, "create_pack", { pack_id: "mi-pack", display_name: "x" });
  await Promise.all(Array.from({ length: 20 }, (_, i) => call(client, "add_mod", { pack_id: "mi-pack", mod: { id: `m${i}` } })));
  const mods = JSON.parse(readText(manifestPath(dir, "mi-pack"))).mods.map((m) => m.id).sort();
  assert.deepEqual(mods, Array.from({ length: 20 }, (_, i) => `m${i}`).sort());
});

// Files Deflate has real work on (base64 of random bytes, which shrinks to
// three quarters; bytes that cannot shrink are only copied): an export of tens
// of MB of them runs long enough for progress reports and for a cancel to land
// part way.
function slowToCompress(dir, count, size) {
  mkdirSync(dir, { recursive: true });
  for (let i = 0; i < count; i++) writeFileSync(join(dir, `m${i}.jar`), randomBytes((size / 4) * 3).toString("base64"));
}

// Waits for `ready()`; a hang guard, not a timing.
async function until(ready, what) {
  for (const end = Date.now() + 20000; !ready();) {
    if (Date.now() > end) throw new Error(`never happened: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

// Every file under `dir` by its path, with its SHA-256.
function tree(dir, prefix = "") {
  const files = {};
  for (const entry of readdirSync(join(dir, prefix), { withFileTypes: true })) {
    const name = join(prefix, entry.name);
    if (entry.isDirectory()) Object.assign(files, tree(dir, name));
    else files[name] = createHash("sha256").update(readFileSync(join(dir, name))).digest("hex");
  }
  return files;
}

test("export and import report their bytes as progress, rising to the total, naming each file", async (t) => {
  const { client, dir } = await agent(t);
  await call(client, "create_pack", { pack_id: "mi-pack", display_name: "x" });
  const pack = join(dir, "workspace", "mi-pack");
  slowToCompress(join(pack, "mods"), 8, 5 << 20);
  const rising = (notes) => notes.forEach((p, i) => {
    assert.equal(p.total, notes[0].total, JSON.stringify(notes));
    if (i > 0) assert.ok(p.progress > notes[i - 1].progress, JSON.stringify(notes));
  });

  // Through the SDK. It hands a notification on a tick after reading it, and by
  // then an answer read at the same time has closed the call: the last one may
  // be missed here. The wire below shows it.
  const seen = [];
  const result = await client.callTool({ name: "export_pack", arguments: { pack_id: "mi-pack" } }, undefined,
    { onprogress: (p) => seen.push(p) });
  assert.equal(result.isError, undefined);
  assert.ok(seen.length >= 2, JSON.stringify(seen));
  assert.ok(seen[0].total > 40 << 20, "the total counts the pack's bytes");
  rising(seen);
  for (const p of seen) {
    assert.match(p.message, p.progress === p.total ? /^Exportado mi-pack-0\.1\.0\.tpack$/ : /^Exportando mi-pack: (manifest\.json|mods\/m\d\.jar)$/);
  }

  // On the wire every notification comes before the answer, and the last is the total.
  const raw = rawAgent(dir);
  await raw.initialize();
  const notified = async (id, name, args, meta) => {
    raw.send({ jsonrpc: "2.0", id, method: "tools/call", params: { name, arguments: args, ...meta } });
    const notes = [];
    for (let message; (message = await raw.next(20000)).id !== id;) {
      assert.equal(message.params.progressToken, meta._meta.progressToken);
      notes.push(message.params);
    }
    return notes;
  };
  const imported = await notified(1, "import_pack", { path: result.structuredContent.path, mode: "replace" }, { _meta: { progressToken: "imp" } });
  assert.ok(imported.length >= 2, JSON.stringify(imported));
  rising(imported);
  const { total } = imported[0];
  assert.deepEqual(imported.at(-1), { progressToken: "imp", progress: total, total, message: "Importado mi-pack" });
  for (const p of imported.slice(0, -1)) assert.match(p.message, /^Importando mi-pack: (manifest\.json|mods\/m\d\.jar)$/);

  // A pack of one small file: the archive's own reports all reach the total, so only the last goes out.
  rmSync(join(pack, "mods"), { recursive: true });
  rmSync(join(pack, "exports"), { recursive: true });  // the replacing import above kept the first export there
  const [only] = await notified(2, "export_pack", { pack_id: "mi-pack", path: join(dir, "small.tpack") }, { _meta: { progressToken: 7 } });
  assert.deepEqual(only, { progressToken: 7, progress: only.total, total: only.total, message: "Exportado small.tpack" });
  // Without a progress token, nothing but the answer.
  raw.send({ jsonrpc: "2.0", id: 3, method: "tools/call", params: { name: "export_pack", arguments: { pack_id: "mi-pack" } } });
  assert.equal((await raw.next(20000)).id, 3);

  // A cancel that comes with the request: the call never runs and its id never gets an answer.
  raw.write(JSON.stringify({ jsonrpc: "2.0", id: 8, method: "tools/call", params: { name: "export_pack", arguments: { pack_id: "mi-pack", path: join(dir, "c.tpack") } } }) + "\n" +
    JSON.stringify({ jsonrpc: "2.0", method: "notifications/cancelled", params: { requestId: 8, reason: "test" } }) + "\n");
  raw.send({ jsonrpc: "2.0", id: 9, method: "ping" });
  raw.proc.stdin.end();
  assert.deepEqual((await raw.rest()).map((m) => m.id), [9]);
  assert.equal((await raw.exited).code, 0);
  assert.ok(!existsSync(join(dir, "c.tpack")));
});

test("a cancel stops an export part way, leaving no file, and touches no other call's export", async (t) => {
  const { client, dir } = await agent(t);
  for (const id of ["uno", "dos"]) {
    await call(client, "create_pack", { pack_id: id, display_name: id });
    slowToCompress(join(dir, "workspace", id, "mods"), 6, 5 << 20);
  }
  // The cancel goes out at the first progress report, with most of the pack still to archive.
  const abort = new AbortController();
  const first = [];
  const cancelled = client.callTool({ name: "export_pack", arguments: { pack_id: "uno" } }, undefined,
    { signal: abort.signal, onprogress: (p) => { first.push(p); abort.abort("el usuario canceló"); } });
  const other = call(client, "export_pack", { pack_id: "dos" });
  await assert.rejects(cancelled, /el usuario canceló/);
  assert.ok(first[0].progress < first[0].total / 2, JSON.stringify(first));

  // build_feed waits for the pack's turn, so it runs once the export has stopped;
  // its feed digests the pack's archive only when there is one.
  const feed = await call(client, "build_feed", { pack_id: "uno" });
  assert.equal(feed.feed.sha256, undefined);
  assert.deepEqual(readdirSync(join(dir, "workspace", "uno", "exports")), ["version.json"]);

  const done = await other;
  assert.equal(createHash("sha256").update(readFileSync(done.path)).digest("hex"), done.sha256);
  assert.deepEqual(zipNames(done.path).sort(), ["manifest.json", ...Array.from({ length: 6 }, (_, i) => `mods/m${i}.jar`)]);
  // The next export of the same pack runs whole: the cancel was that call's alone.
  rmSync(join(dir, "workspace", "uno", "mods"), { recursive: true });
  assert.ok(existsSync((await call(client, "export_pack", { pack_id: "uno" })).path));
});

// An archive of the pack mi-pack with other contents (display name "Despues"):
// a manifest and 96 MB stored, written by Python's zipfile.
function replacingArchive(path) {
  execFileSync("python3", ["-c", `
import os, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as z:
    z.writestr("manifest.json", '{"id": "mi-pack", "display_name": "Despues"}')
    for i in range(12):
        z.writestr(f"mods/n{i}.jar", os.urandom(8 << 20))
`, path]);
  return path;
}

test("a cancelled import leaves the pack it would replace byte for byte", async (t) => {
  const { client, dir } = await agent(t);
  await call(client, "create_pack", { pack_id: "mi-pack", display_name: "Antes" });
  const pack = join(dir, "workspace", "mi-pack");
  slowToCompress(join(pack, "mods"), 2, 1 << 20);
  const archive = replacingArchive(join(dir, "nuevo.tpack"));
  const before = tree(pack);

  const abort = new AbortController();
  const cancelled = client.callTool({ name: "import_pack", arguments: { path: archive, mode: "replace" } }, undefined,
    { signal: abort.signal, onprogress: () => abort.abort("basta") });
  await assert.rejects(cancelled, /basta/);
  // The import works in a folder of its own in the workspace, gone once it has
  // stopped (hidden as ".removing_import_…" while its removal runs).
  const workspace = join(dir, "workspace");
  const importing = (name) => /^(\.removing)?_import_/.test(name);
  await until(() => !readdirSync(workspace).some(importing), "the import to stop");
  assert.deepEqual(tree(pack), before);
  assert.deepEqual(readdirSync(workspace), ["mi-pack"]);
  assert.equal((await call(client, "get_pack", { pack_id: "mi-pack" })).manifest.display_name, "Antes");
});

test("broken input gets JSON-RPC errors and never ends the session", async (t) => {
  const dir = dataDir();
  cleanup.push(dir);
  const raw = rawAgent(dir);
  const ask = async (message) => { raw.write(typeof message === "string" ? message + "\n" : JSON.stringify(message) + "\n"); return raw.next(); };

  assert.deepEqual(await ask({ jsonrpc: "2.0", id: 1, method: "ping" }), { jsonrpc: "2.0", id: 1, result: {} });
  const early = await ask({ jsonrpc: "2.0", id: 2, method: "tools/list" });
  assert.equal(early.error.code, -32002);
  await raw.initialize();

  const cases = [
    ["{not json", null, -32700, /^Parse error: json: /],
    ['[{"jsonrpc":"2.0","id":3,"method":"ping"}]', null, -32600, /batches are not supported/],
    ["42", null, -32600, /a message is a JSON object/],
    [{ jsonrpc: "1.0", id: 4, method: "ping" }, 4, -32600, /jsonrpc must be "2.0"/],
    [{ jsonrpc: "2.0", id: 5 }, 5, -32600, /method is missing/],
    [{ jsonrpc: "2.0", id: { a: 1 }, method: "ping" }, null, -32600, /id must be a string or a number/],
    [{ jsonrpc: "2.0", id: 6, method: "resources/list" }, 6, -32601, /^Method not found: resources\/list$/],
    [{ jsonrpc: "2.0", id: 7, method: "tools/call", params: { name: "nope" } }, 7, -32602, /unknown tool nope/],
    [{ jsonrpc: "2.0", id: 8, method: "tools/call", params: { arguments: {} } }, 8, -32602, /params\.name must be a string/],
    [{ jsonrpc: "2.0", id: 9, method: "tools/call", params: { name: "get_pack", arguments: [1] } }, 9, -32602, /params\.arguments must be an object/],
    [{ jsonrpc: "2.0", id: 10, method: "tools/call", params: [] }, 10, -32602, /params must be an object/],
    [{ jsonrpc: "2.0", id: 11, method: "initialize", params: { protocolVersion: "2025-11-25" } }, 11, -32600, /already initialized/],
    ["x".repeat(10 * 1024 * 1024), null, -32700, /^Parse error/],
    [JSON.stringify({ jsonrpc: "2.0", id: 12, method: "ping", params: { pad: "y".repeat(10 * 1024 * 1024) } }), 12, null, null],
    // Values are counted before the line is parsed, which it then never is: no id to answer.
    [JSON.stringify({ jsonrpc: "2.0", id: 13, method: "ping", params: { pad: Array(90000).fill([]) } }), 13, null, null],
    [JSON.stringify({ jsonrpc: "2.0", id: 14, method: "ping", params: { pad: Array(110000).fill(0) } }), null, -32600,
      /^Invalid Request: message of more than 100000 values$/],
  ];
  for (const [message, id, code, text] of cases) {
    const reply = await ask(message);
    assert.equal(reply.id, id, JSON.stringify(message).slice(0, 80));
    if (code === null) {
      assert.deepEqual(reply.result, {});
    } else {
      assert.equal(reply.error.code, code, JSON.stringify(message).slice(0, 80));
      assert.match(reply.error.message, text);
    }
  }
  // Notifications, known or not, get no answer; the next request still does.
  raw.send({ jsonrpc: "2.0", method: "notifications/whatever" });
  raw.send({ jsonrpc: "2.0", method: "notifications/cancelled", params: { requestId: 999 } });
  assert.deepEqual(await ask({ jsonrpc: "2.0", id: "last", method: "ping" }), { jsonrpc: "2.0", id: "last", result: {} });

  // Input that ends in the middle of a request: what came whole is answered,
  // the torn line is a parse error, and the program ends with status 0.
  raw.send({ jsonrpc: "2.0", id: 20, method: "tools/call", params: { name: "list_packs", arguments: {} } });
  raw.write('{"jsonrpc":"2.0","id":21,"method":"tools/ca');
  raw.proc.stdin.end();
  const rest = await raw.rest();
  assert.deepEqual(rest.map((m) => [m.id, m.error?.code ?? "ok"]).sort(), [[20, "ok"], [null, -32700]].sort());
  assert.deepEqual(await raw.exited, { code: 0, signal: null });
  assert.equal(raw.leftover(), "");
});

// tavro-mcp on a fresh data directory, driven line by line and initialized;
// killed with the test should it still run.
async function rawSession(t) {
  const dir = dataDir();
  cleanup.push(dir);
  const raw = rawAgent(dir);
  t.after(() => raw.proc.kill("SIGKILL"));
  await raw.initialize();
  return { dir, raw };
}

test("a line of millions of values is refused unread, and a ping sent after it is answered within a second", async (t) => {
  const { raw } = await rawSession(t);
  // 63 MiB of 21 million values: read whole, gigabytes and minutes.
  const values = "[],".repeat(21_000_000 - 1) + "[]";
  for (const line of [`[${values}]`,
    `{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_packs","arguments":{"x":[${values}]}}}`]) {
    await new Promise((resolve) => raw.proc.stdin.write(line + "\n", resolve));
    const sent = Date.now();
    raw.send({ jsonrpc: "2.0", id: "ping", method: "ping" });
    const refused = await raw.next(20000);
    assert.deepEqual([refused.id, refused.error.code], [null, -32600]);
    assert.deepEqual(await raw.next(20000), { jsonrpc: "2.0", id: "ping", result: {} });
    assert.ok(Date.now() - sent < 1000, `ping answered ${Date.now() - sent} ms after it was sent`);
  }
});

// A tools/call as a client library writes it, without waiting for the answer.
function sendCall(raw, id, name, args, progressToken) {
  const meta = progressToken === undefined ? {} : { _meta: { progressToken } };
  raw.send({ jsonrpc: "2.0", id, method: "tools/call", params: { name, arguments: args, ...meta } });
}

test("ids and progress tokens go back as they came, lone surrogates too, and a cancel stops only its own id", async (t) => {
  const { dir, raw } = await rawSession(t);
  // JSON.stringify writes half a surrogate pair as its escape, "\ud800".
  for (const [id, method, kind] of [["\ud800", "ping", "result"], ["\udc00", "ping", "result"],
    ["a\udfffb", "ping", "result"], ["\udbff", "nada/nada", "error"]]) {
    raw.send({ jsonrpc: "2.0", id, method });
    const reply = await raw.next();
    assert.equal(reply.id, id);
    assert.ok(kind in reply, JSON.stringify(reply));
  }

  for (const id of ["uno", "dos"]) {
    sendCall(raw, id, "create_pack", { pack_id: id, display_name: id });
    assert.equal((await raw.next()).id, id);
    slowToCompress(join(dir, "workspace", id, "mods"), 6, 5 << 20);
  }
  const seen = [];
  const awaitMessage = async (wanted) => {
    for (;;) {
      const message = await raw.next(20000);
      seen.push(message);
      if (wanted(message)) return message;
    }
  };
  sendCall(raw, "\ud800", "export_pack", { pack_id: "uno" }, "\udfff");
  sendCall(raw, "\udc00", "export_pack", { pack_id: "dos" });
  const progress = await awaitMessage((m) => m.method === "notifications/progress");
  assert.equal(progress.params.progressToken, "\udfff");
  // The same lone surrogate is the same id, still running; the cancel names it alone.
  sendCall(raw, "\ud800", "list_packs", {});
  raw.send({ jsonrpc: "2.0", method: "notifications/cancelled", params: { requestId: "\ud800" } });
  const other = await awaitMessage((m) => m.id === "\udc00");
  assert.ok(existsSync(other.result.structuredContent.path), JSON.stringify(other));
  raw.proc.stdin.end();
  const all = [...seen, ...await raw.rest()];
  assert.deepEqual(all.filter((m) => m.id === "\ud800").map((m) => m.error?.message),
    ["Invalid Request: a request with this id is still running"]);
  assert.ok(all.filter((m) => m.method).every((m) => m.params.progressToken === "\udfff"));
  assert.deepEqual(readdirSync(join(dir, "workspace", "uno", "exports")), []);
});

// What a stopped export or import would leave behind: an archive's temporary
// file (".NAME.tpack-tmp-…") or an import's folder ("_import_…"), anywhere under `dir`.
function leftovers(dir) {
  return readdirSync(dir, { recursive: true }).filter((path) => /\.tpack-tmp-|(^|\/)_import_/.test(path));
}

test("SIGTERM or SIGINT mid-export, input open or closed, ends the agent within 2 s with no partial archive", async (t) => {
  for (const [signal, code, closeInput] of [["SIGTERM", 143, false], ["SIGINT", 130, true]]) {
    const { dir, raw } = await rawSession(t);
    sendCall(raw, 1, "create_pack", { pack_id: "mi-pack", display_name: "x" });
    assert.equal((await raw.next()).id, 1);
    slowToCompress(join(dir, "workspace", "mi-pack", "mods"), 8, 8 << 20);
    sendCall(raw, 2, "export_pack", { pack_id: "mi-pack", path: join(dir, "mi-pack.tpack") }, "p");
    // A client stops its server so after closing its input, while the agent waits for its calls.
    if (closeInput) raw.proc.stdin.end();
    assert.equal((await raw.next(20000)).method, "notifications/progress");
    const sent = Date.now();
    raw.proc.kill(signal);
    assert.deepEqual(await raw.exited, { code, signal: null }, signal);
    assert.ok(Date.now() - sent < 2000, `${signal}: ended ${Date.now() - sent} ms after it`);
    assert.deepEqual(leftovers(dir), [], signal);
    assert.ok(!existsSync(join(dir, "mi-pack.tpack")), `${signal} came after the export had finished`);
  }
});

test("SIGTERM mid-import ends the agent within 2 s and leaves the pack it would replace byte for byte", async (t) => {
  const { dir, raw } = await rawSession(t);
  sendCall(raw, 1, "create_pack", { pack_id: "mi-pack", display_name: "Antes" });
  assert.equal((await raw.next()).id, 1);
  const pack = join(dir, "workspace", "mi-pack");
  slowToCompress(join(pack, "mods"), 2, 1 << 20);
  const archive = replacingArchive(join(dir, "nuevo.tpack"));
  const before = tree(pack);

  sendCall(raw, 2, "import_pack", { path: archive, mode: "replace" }, "p");
  assert.equal((await raw.next(20000)).method, "notifications/progress");
  const sent = Date.now();
  raw.proc.kill("SIGTERM");
  assert.deepEqual(await raw.exited, { code: 143, signal: null });
  assert.ok(Date.now() - sent < 2000, `ended ${Date.now() - sent} ms after SIGTERM`);
  assert.deepEqual(leftovers(dir), []);
  assert.deepEqual(readdirSync(join(dir, "workspace")), ["mi-pack"]);
  assert.deepEqual(tree(pack), before);
});
