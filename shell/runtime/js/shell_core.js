// The part of window.tavroShell (shell/page_interface.md) that every shell
// shares: the binding object, the event hub and the bookkeeping of calls that
// are answered by number. A shell's own script comes after this one and adds
// only its transport, through window.__tavroShellCore.install. The names of
// the bound operations come before it, in window.__tavroShellOperations.
(() => {
  "use strict";
  const operations = window.__tavroShellOperations || [];

  // Events: each subscriber in subscription order, one failing handler
  // keeping none of the others from their event.
  const handlers = new Map();
  function deliver(name, data) {
    for (const handler of [...(handlers.get(name) || [])]) {
      try {
        handler(data);
      } catch (error) {
        console.error(error);
      }
    }
  }

  // Calls answered later by number: a transport posts the call with its
  // number and the shell settles that number once the call has returned.
  const pending = new Map();
  let nextId = 1;
  function pendingCall(post) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      try {
        post(id);
      } catch (error) {
        pending.delete(id);
        reject(error);
      }
    });
  }
  function settle(id, ok, payload) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) call.resolve(payload);
    else call.reject(new Error(payload));
  }

  // The window's close, put to the page before the window goes: the shell
  // closes at once on true, and on false leaves the closing to the page (which
  // asks its user, then calls App.Quit). A page with no handler, or whose
  // handler throws, never keeps the window open.
  let closeHandler = null;
  function closeRequested() {
    if (!closeHandler) return true;
    try {
      return closeHandler() !== false;
    } catch (error) {
      console.error(error);
      return true;
    }
  }

  // transport: call(name, args) → Promise, iconAddress(path) → string, and
  // optionally subscribed(), run at each subscription (to open a stream late),
  // and windowCommands, those of the window's buttons the shell serves (all
  // three when left out).
  function install(transport) {
    const App = {};
    for (const name of operations) App[name] = (...args) => transport.call(name, args);
    function on(name, handler) {
      if (!handlers.has(name)) handlers.set(name, new Set());
      handlers.get(name).add(handler);
      if (transport.subscribed) transport.subscribed();
      return () => handlers.get(name).delete(handler);
    }
    window.tavroShell = Object.freeze({
      App: Object.freeze(App),
      on,
      onCloseRequest(handler) {
        closeHandler = typeof handler === "function" ? handler : null;
      },
      dragProperty: "--tavro-drag",
      iconAddress: transport.iconAddress,
      windowCommands: Object.freeze(transport.windowCommands || ["minimise", "maximise", "close"]),
    });
  }

  Object.defineProperty(window, "__tavroShellCore", {
    value: Object.freeze({ deliver, pendingCall, settle, install, closeRequested }),
  });
})();
