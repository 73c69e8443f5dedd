// tavro-mcp beside a running studio (tavro-studio-web) on one data directory:
// the page follows the agent with no click, and what the agent writes is what
// the studio writes for the same change.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { launchBrowser, allStopped, studioFor, manifest, waitStatus, syncEvents, screenshot } from "./harness.mjs";
import { connect, call } from "./mcp_harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); await allStopped(); });

async function agentOn(t, host) {
  const session = await connect(host.dir);
  t.after(() => session.close());
  return session;
}

test("add_mod shows the new mod and the tool's message in the open studio, with no click", async (t) => {
  const { host, page } = await studioFor(t, browser, { "mi-pack": manifest("mi-pack", { display_name: "Mi Pack" }) });
  await syncEvents(page, host);
  const { client, stderr } = await agentOn(t, host);

  await call(client, "add_mod", { pack_id: "mi-pack", mod: { id: "jei", displayName: "Just Enough Items", source: { type: "modrinth" } } });
  const shown = await waitStatus(page, "Añadido Just Enough Items a mi-pack");
  assert.deepEqual(shown, { msg: "Añadido Just Enough Items a mi-pack", err: false, busy: false });
  // The "ok" event names the pack: the studio opened it and lists the mod.
  await page.locator("#mod-list .mod-row", { hasText: "Just Enough Items" }).waitFor();
  assert.equal(await page.locator("#editor h1").textContent(), "Mi Pack");
  assert.equal(await page.locator("#mod-list .mod-row .badge").textContent(), "jei");

  // A refusal shows as an error, and changes nothing.
  const refused = await client.callTool({ name: "add_mod", arguments: { pack_id: "mi-pack", mod: { id: "jei" } } });
  assert.equal(refused.isError, true);
  assert.deepEqual(await waitStatus(page, "ya hay un mod con id jei en mi-pack"),
    { msg: "ya hay un mod con id jei en mi-pack", err: true, busy: false });
  assert.equal(await page.locator("#mod-list .mod-row").count(), 1);

  assert.doesNotMatch(stderr(), /sin avisar/);
  assert.deepEqual(page.problems, []);
  t.diagnostic(`screenshot: ${await screenshot(page, "agent-add-mod.png")}`);
});

test("the agent's manifest is byte for byte the studio's for the same change", async (t) => {
  const start = (id) => manifest(id, {
    display_name: "Mismo pack",
    updater: { url: "https://example.invalid/feed.json", channel: "stable" },
    mods: [{ id: "old", extra: { n: 1 } }],
  });
  const { host } = await studioFor(t, browser, { agent: start("agent"), studio: start("studio") });
  const { client } = await agentOn(t, host);
  const mod = { id: "jei", displayName: "JEI <1>", compatibility: { "1.21.1": { neoforge: { filename: "jei.jar", size: 3 } } } };

  await call(client, "update_pack", { pack_id: "agent", changes: { author: "Ana & Bea", notes: "línea\nsegunda", policy: { allow_open_folder: true } } });
  await call(client, "add_mod", { pack_id: "agent", mod });

  // The page's way: load, change, SaveProject.
  const base = host.url.slice(0, host.url.indexOf("/#"));
  const token = host.url.slice(host.url.indexOf("#") + 1);
  const studioCall = async (name, args) => {
    const res = await fetch(`${base}/_shell/call/${name}`, { method: "POST", headers: { "X-Shell-Token": token }, body: JSON.stringify(args) });
    const body = await res.json();
    assert.equal(body.ok, true, JSON.stringify(body));
    return body.result;
  };
  const loaded = await studioCall("LoadProject", ["studio"]);
  loaded.author = "Ana & Bea";
  loaded.notes = "línea\nsegunda";
  loaded.policy.allow_open_folder = true;
  loaded.mods.push(mod);
  await studioCall("SaveProject", [loaded]);

  const read = (id) => readFileSync(join(host.workspace, id, "manifest.json"), "utf8")
    .replace(/"updated_at": "[^"]*"/, '"updated_at": "…"').replace(`"id": "${id}"`, '"id": "…"');
  assert.equal(read("agent"), read("studio"));
});
