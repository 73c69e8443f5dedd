// The web host's transport for window.tavroShell (shell/page_interface.md), run
// after the shared part: bound calls over POST /_shell/call/NAME, events over
// an EventSource opened at the first subscription.
(() => {
  "use strict";
  const core = window.__tavroShellCore;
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
  });
})();
