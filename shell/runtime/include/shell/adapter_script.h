// The script a shell runs before the page's own to give it window.tavroShell
// (shell/page_interface.md): the bound operations' names, the part every shell
// shares (shell/runtime/js/shell_core.js), then the shell's own transport, which calls
// window.__tavroShellCore.install.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace shell {

std::string adapterScript(std::span<const std::string_view> operations, std::string_view transport);

}  // namespace shell
