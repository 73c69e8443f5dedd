/*
 * Builds the injected script: a frozen, non-writable window.__tavroShellOperations array of
 * JSON-quoted operation names, then the shared shell_core.js asset, then the shell's transport
 * code.
 */
#include "shell/adapter_script.h"

#include "assets/shell_assets.h"
#include "tpack/json.h"

namespace shell {

std::string adapterScript(std::span<const std::string_view> operations, std::string_view transport) {
  std::string script = "Object.defineProperty(window, \"__tavroShellOperations\", { value: Object.freeze([";
  for (std::size_t i = 0; i < operations.size(); ++i) {
    if (i > 0) script += ",";
    tpack::json::AppendQuoted(script, operations[i]);
  }
  script += "]) });\n";
  script += assets::shell::find("shell_core.js")->bytes;
  script += "\n";
  script += transport;
  return script;
}

}  // namespace shell
