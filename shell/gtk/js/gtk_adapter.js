// The window's side of window.tavroShell (shell/page_interface.md), run before
// the page's own script. Calls and drags go to the shell as messages on the
// "tavro" channel; the shell settles calls and delivers events by calling the
// two functions defined here. The shell fills in __TAVRO_OPERATIONS__.
(() => {
  "use strict";
  const channel = window.webkit.messageHandlers.tavro;
  const post = (message) => channel.postMessage(JSON.stringify(message));

  const pending = new Map();
  let nextId = 1;
  Object.defineProperty(window, "__tavroShellSettle", {
    value: (id, ok, payload) => {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (ok) call.resolve(payload);
      else call.reject(new Error(payload));
    },
  });

  const handlers = new Map();
  Object.defineProperty(window, "__tavroShellEvent", {
    value: (name, data) => {
      for (const handler of [...(handlers.get(name) || [])]) {
        try {
          handler(data);
        } catch (error) {
          console.error(error);
        }
      }
    },
  });

  const App = {};
  for (const name of __TAVRO_OPERATIONS__) {
    App[name] = (...args) =>
      new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        post({ kind: "call", id, name, args });
      });
  }

  function on(name, handler) {
    if (!handlers.has(name)) handlers.set(name, new Set());
    handlers.get(name).add(handler);
    return () => handlers.get(name).delete(handler);
  }

  // The drag property is inherited, so the pressed element's own computed value
  // says whether it lies in a drag region and outside any no-drag one.
  document.addEventListener(
    "mousedown",
    (event) => {
      if (event.button !== 0 || !(event.target instanceof Element)) return;
      const value = getComputedStyle(event.target).getPropertyValue("--tavro-drag").trim();
      if (value === "drag") {
        event.preventDefault();
        post({ kind: "drag" });
      }
    },
    true,
  );

  // The web view shows local files by their file address; each component is
  // encoded, so that folders with spaces, "#", "%" or "?" still name the file.
  const iconAddress = (path) => "file://" + String(path).split("/").map(encodeURIComponent).join("/");

  window.tavroShell = Object.freeze({ App: Object.freeze(App), on, dragProperty: "--tavro-drag", iconAddress });
})();
