// What a window shell needs to run the studio: the window's look, and the hooks
// through which it reaches the studio. Plain data: nothing here knows GTK.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/shell.h"
#include "tpack/error.h"

namespace shell {

struct Rgba {
  unsigned char red = 0, green = 0, blue = 0, alpha = 255;  // each 0 to 255
};

struct WindowSettings {
  std::string title;
  int width = 0, height = 0;
  int minWidth = 0, minHeight = 0;
  bool frameless = false;
  Rgba background;
  std::string_view iconPng;  // the window icon, PNG bytes
  std::string programName;
};

// The studio as a shell sees it.
struct Hooks {
  // Called once, on a thread of its own, once the window exists and the page loads.
  std::function<void(Context)> startup;
  // Called once when the window has closed, before the shell waits for the
  // calls still running: long work ends early, and none starts any more.
  std::function<void()> beginShutdown;
  // Called once, after the window has closed and every call has returned.
  std::function<void(Context)> shutdown;
  // A bound call: its result's JSON text written at the end of `out`, after
  // what it holds, so that a shell wraps a large result (a manifest of
  // thousands of mods) without copying it. True when the operation has a
  // result, false when it has none; on failure `out` holds anything.
  std::function<tpack::Result<bool>(std::string_view name, std::string_view arguments, std::string& out)> call;
  // The bound operations' names, for the page's binding object.
  std::span<const std::string_view> operations;
};

}  // namespace shell
