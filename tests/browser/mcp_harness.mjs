// Shared pieces of the agent's tests: tavro-mcp spawned by the official MCP
// SDK's stdio client, the same program driven line by line for what a client
// library would never send, and fixtures (jars, a PNG) made on the spot.
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const here = dirname(fileURLToPath(import.meta.url));
export const MCP_BIN = process.env.TAVRO_MCP_BIN || join(here, "../../build/dev/agent/tavro-mcp");
export const TPACK_BIN = process.env.TPACK_BIN || join(here, "../../build/dev/cli/tpack");

// A fresh data directory with an empty workspace.
export function dataDir() {
  const dir = mkdtempSync(join(tmpdir(), "tavro-mcp-"));
  mkdirSync(join(dir, "workspace"));
  return dir;
}

// An SDK client connected to a tavro-mcp of its own on data directory `dir`.
export async function connect(dir) {
  const transport = new StdioClientTransport({
    command: MCP_BIN, args: [], env: { ...process.env, TAVROSTUDIO_DIR: dir }, stderr: "pipe",
  });
  let stderr = "";
  transport.stderr.on("data", (d) => (stderr += d));
  const client = new Client({ name: "tavro-tests", version: "1.0.0" });
  await client.connect(transport);
  return { client, stderr: () => stderr, close: () => client.close() };
}

// Calls a tool and gives back its structured result, failing the test on isError.
export async function call(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  if (result.isError) throw new Error(`${name} failed: ${result.content[0].text}`);
  return result.structuredContent;
}

// tavro-mcp with the test writing its input itself. `next()` is the next line
// it answers, parsed; `exited` settles with its exit code.
export function rawAgent(dir) {
  const proc = spawn(MCP_BIN, [], { env: { ...process.env, TAVROSTUDIO_DIR: dir }, stdio: ["pipe", "pipe", "pipe"] });
  const lines = [];
  const waiters = [];
  let buffered = "";
  let stderr = "";
  proc.stderr.on("data", (d) => (stderr += d));
  proc.stdout.on("data", (d) => {
    buffered += d;
    for (let i; (i = buffered.indexOf("\n")) >= 0;) {
      lines.push(JSON.parse(buffered.slice(0, i)));
      buffered = buffered.slice(i + 1);
      while (waiters.length && lines.length) waiters.shift()(lines.shift());
    }
  });
  const exited = new Promise((resolve) => proc.on("exit", (code, signal) => resolve({ code, signal })));
  return {
    proc, exited, stderr: () => stderr, leftover: () => buffered,
    write: (text) => proc.stdin.write(text),
    send: (message) => proc.stdin.write(JSON.stringify(message) + "\n"),
    next(timeout = 10000) {
      if (lines.length) return Promise.resolve(lines.shift());
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error("no answer from tavro-mcp")), timeout);
        waiters.push((line) => { clearTimeout(timer); resolve(line); });
      });
    },
    // Everything it wrote, once it has ended.
    async rest() { await exited; return lines.splice(0); },
    async initialize(protocolVersion = "2025-11-25") {
      this.send({ jsonrpc: "2.0", id: "init", method: "initialize",
        params: { protocolVersion, capabilities: {}, clientInfo: { name: "raw", version: "1" } } });
      const reply = await this.next();
      this.send({ jsonrpc: "2.0", method: "notifications/initialized" });
      return reply;
    },
  };
}

export const manifestPath = (dir, id) => join(dir, "workspace", id, "manifest.json");
export const readText = (path) => readFileSync(path, "utf8");

// The manifest as `tpack fmt` writes it: what the studio's writer makes of it.
export const tpackFmt = (path) => execFileSync(TPACK_BIN, ["fmt", path]).toString("utf8");

// A ZIP of name → text entries, written by Python's zipfile.
export function makeZip(path, entries) {
  execFileSync("python3", ["-c",
    "import sys,zipfile,json\nwith zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED) as z:\n  [z.writestr(k,v) for k,v in json.loads(sys.argv[2]).items()]",
    path, JSON.stringify(entries)]);
  return path;
}

// A 1x1 PNG.
export const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==", "base64");

export function writeFile(path, content) {
  writeFileSync(path, content);
  return path;
}
