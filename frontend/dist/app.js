"use strict";
// Placeholder until the studio page lands: shows the version through the shell.
window.tavroShell.App.Version().then((v) => {
  document.getElementById("status").textContent = "Listo · " + v;
});
