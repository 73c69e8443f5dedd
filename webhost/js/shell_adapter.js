// The web host's transport for window.tavroShell (shell/page_interface.md), run
// after the shared part: bound calls over POST /_shell/call/NAME, events over
// an EventSource opened at the first subscription.
//
// A browser has no file dialogs for the studio to open, so the operations that
// ask one get the browser's own: before such a call the page's picker chooses
// a file, which is uploaded and named to the call (the host answers the call's
// dialog with it; a cancelled picker cancels the dialog); an export writes into
// the pack's exports folder and the archive is then offered as a download.
// Answers a test or a tool queued on the host speak for the user: while any
// wait, the call goes to the host's dialogs as it is.
(() => {
  "use strict";
  const core = window.__tavroShellCore;
  // The page's address carries the host's token after "#"; keep it for reloads.
  const fromHash = location.hash.length > 1 ? location.hash.slice(1) : "";
  if (fromHash) sessionStorage.setItem("tavroShellToken", fromHash);
  const token = fromHash || sessionStorage.getItem("tavroShellToken") || "";

  const CLOSED = "El estudio se cerró";
  let closed = false;

  // The operations that open a file dialog in the window, with what the
  // browser's picker offers (as the studio's filters do) and the kind of
  // upload the host bounds.
  const pickers = {
    ImportTPack: { kind: "import", accept: ".tpack,.tavropack,.zip,.json" },
    SetIconFromDialog: { kind: "icon", accept: ".png,.jpg,.jpeg,.webp" },
  };
  // The operations whose save dialog the host answers in the studio's own place.
  const savesInPlace = new Set(["ExportTPack"]);

  async function request(path, init) {
    if (closed) throw new Error(CLOSED);
    let response;
    try {
      response = await fetch(path, { ...init, headers: { "X-Shell-Token": token, ...init.headers } });
    } catch (cause) {
      throw new Error("sin conexión con el estudio: " + cause.message);
    }
    if (!response.ok) throw new Error((await response.text()).trim() || "HTTP " + response.status);
    return response;
  }

  // The file the user picks, or null when the picker is closed without one.
  function pickFile(accept) {
    return new Promise((resolve) => {
      const input = document.createElement("input");
      input.type = "file";
      input.accept = accept;
      input.hidden = true;
      const done = (file) => {
        input.remove();
        resolve(file);
      };
      input.addEventListener("change", () => done(input.files[0] || null), { once: true });
      input.addEventListener("cancel", () => done(null), { once: true });
      document.body.append(input);
      input.click();
    });
  }

  // Streams `file` to the host; the upload's id.
  async function upload(kind, file) {
    const query = "?kind=" + encodeURIComponent(kind) + "&name=" + encodeURIComponent(file.name);
    const response = await request("/_shell/upload" + query, {
      method: "POST",
      headers: { "Content-Type": "application/octet-stream" },
      body: file,
    });
    return (await response.json()).upload;
  }

  async function answersQueued() {
    const response = await request("/_shell/dialogs", { method: "GET", headers: {} });
    return (await response.json()).queued > 0;
  }

  function offerDownload(path) {
    const link = document.createElement("a");
    link.href = "/_shell/download?path=" + encodeURIComponent(path) + "&token=" + encodeURIComponent(token);
    link.download = path.slice(path.lastIndexOf("/") + 1);
    link.hidden = true;
    document.body.append(link);
    link.click();
    link.remove();
  }

  // Quit stops the host; the page outlives it, says so, and calls no more.
  async function quit(args) {
    try {
      await post("Quit", args, {});
    } catch {
      // The host may stop before its answer leaves.
    }
    closed = true;
    if (source) source.close();
    core.deliver("shell:closed", null);
    return null;
  }

  async function post(name, args, headers) {
    const response = await request("/_shell/call/" + encodeURIComponent(name), {
      method: "POST",
      headers: { "Content-Type": "application/json", ...headers },
      body: JSON.stringify(args),
    });
    const reply = await response.json();
    if (!reply.ok) throw new Error(reply.error);
    if (response.headers.get("X-Shell-Download") === "1" && reply.result) offerDownload(reply.result);
    return reply.result;
  }

  async function call(name, args) {
    if (closed) throw new Error(CLOSED);
    if (name === "Quit") return quit(args);
    const headers = {};
    const picker = pickers[name];
    if (picker && !(await answersQueued())) {
      // No file: the call goes without one, and its dialog is cancelled.
      const file = await pickFile(picker.accept);
      if (file) headers["X-Shell-Upload"] = await upload(picker.kind, file);
    }
    if (savesInPlace.has(name)) headers["X-Shell-Save"] = "in-place";
    // An import that asks before replacing a pack keeps its upload on the host
    // for the answer, which names it again.
    if (name === "ImportTPackAs" && pendingUpload) {
      headers["X-Shell-Upload"] = pendingUpload;
      pendingUpload = null;
    }
    const result = await post(name, args, headers);
    if (name === "ImportTPack" && result && result.pending && headers["X-Shell-Upload"]) {
      pendingUpload = headers["X-Shell-Upload"];
    }
    return result;
  }
  let pendingUpload = null;

  let source = null;
  function subscribed() {
    if (source) return;
    source = new EventSource("/_shell/events?token=" + encodeURIComponent(token));
    source.onmessage = (message) => {
      const { name, data } = JSON.parse(message.data);
      core.deliver(name, data);
    };
  }

  core.install({
    call,
    subscribed,
    // A browser may not show file: addresses from a page served over HTTP: the
    // host serves a pack's icon itself, behind the token.
    iconAddress: (path) => "/_shell/icon?path=" + encodeURIComponent(path) + "&token=" + encodeURIComponent(token),
    // A browser's tab is no window to minimise or maximise.
    windowCommands: ["close"],
  });
})();
