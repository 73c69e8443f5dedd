// The web host's side of window.tavroShell (shell/page_interface.md): bound
// calls over POST /_shell/call/NAME, events over an EventSource. The host puts
// the operation names in __TAVRO_OPERATIONS__ when it serves this script.
(() => {
  "use strict";
  // The page's address carries the host's token after "#"; keep it for reloads.
  const fromHash = location.hash.length > 1 ? location.hash.slice(1) : "";
  if (fromHash) sessionStorage.setItem("tavroShellToken", fromHash);
  const token = fromHash || sessionStorage.getItem("tavroShellToken") || "";

  async function call(name, args) {
    let response;
    try {
      response = await fetch("/_shell/call/" + encodeURIComponent(name), {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Shell-Token": token },
        body: JSON.stringify(args),
      });
    } catch (cause) {
      throw new Error("sin conexión con el estudio: " + cause.message);
    }
    if (!response.ok) throw new Error((await response.text()).trim() || "HTTP " + response.status);
    const reply = await response.json();
    if (!reply.ok) throw new Error(reply.error);
    return reply.result;
  }

  const App = {};
  for (const name of __TAVRO_OPERATIONS__) App[name] = (...args) => call(name, args);

  const handlers = new Map();
  let source = null;
  function listen() {
    if (source) return;
    source = new EventSource("/_shell/events?token=" + encodeURIComponent(token));
    source.onmessage = (message) => {
      const { name, data } = JSON.parse(message.data);
      for (const handler of [...(handlers.get(name) || [])]) {
        try {
          handler(data);
        } catch (error) {
          console.error(error);
        }
      }
    };
  }

  function on(name, handler) {
    if (!handlers.has(name)) handlers.set(name, new Set());
    handlers.get(name).add(handler);
    listen();
    return () => handlers.get(name).delete(handler);
  }

  // A browser may not show file: addresses from a page served over HTTP: the
  // host serves a pack's icon itself, behind the token.
  const iconAddress = (path) => "/_shell/icon?path=" + encodeURIComponent(path) + "&token=" + encodeURIComponent(token);

  window.tavroShell = Object.freeze({ App: Object.freeze(App), on, dragProperty: "--tavro-drag", iconAddress });
})();
