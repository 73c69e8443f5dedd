// The window's transport for window.tavroShell (shell/page_interface.md), run
// after the shared part. Calls and drags go to the shell as messages on the
// "tavro" channel; the shell settles calls and delivers events through
// window.__tavroShellCore.
(() => {
  "use strict";
  const core = window.__tavroShellCore;
  const channel = window.webkit.messageHandlers.tavro;
  const post = (message) => channel.postMessage(JSON.stringify(message));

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

  core.install({
    call: (name, args) => core.pendingCall((id) => post({ kind: "call", id, name, args })),
    // The web view shows local files by their file address; each component is
    // encoded, so that folders with spaces, "#", "%" or "?" still name the file.
    iconAddress: (path) => "file://" + String(path).split("/").map(encodeURIComponent).join("/"),
  });
})();
