// tavro-mcp: the studio's own MCP agent. An MCP server on standard input and
// output through which an AI assistant reads and edits the packs of the
// studio's workspace (the same data directory rules as the studio), and tells
// a running studio about each step through its bridge.
//
// Standard output carries protocol messages only; diagnostics go to standard
// error, one line each, prefixed "tavro-mcp: ". End of input ends the program
// with status 0 once the calls under way have answered.
#include <csignal>
#include <cstdio>
#include <exception>
#include <string_view>
#include <unistd.h>

#include "agent/protocol.h"
#include "agent/studio_reporter.h"
#include "agent/tools.h"
#include "process/allocator.h"
#include "studio/data_dir.h"
#include "studio/version.h"
#include "studio/workspace_sweep.h"
#include "tpack/path.h"

namespace {

constexpr std::string_view kUsage = "usage: tavro-mcp [-h | --help | --version]\n";
constexpr std::string_view kHelp =
    "usage: tavro-mcp [-h | --help | --version]\n"
    "An MCP server on standard input and output for Tavro Studio's packs (docs/mcp.md).\n"
    "The packs are those of the studio's data directory: $TAVROSTUDIO_DIR, else $TAVROMODPACK_DIR, else the usual "
    "place.\n"
    "\n"
    "Options:\n"
    "  -h, --help    print this help\n"
    "  --version     print the version\n";

void logLine(std::string_view line) {
  std::fprintf(stderr, "tavro-mcp: %.*s\n", static_cast<int>(line.size()), line.data());
}

int run(int argc, char** argv) {
  if (argc > 1) {
    if (studio::answerHelpOrVersion(argv[1], "tavro-mcp", kHelp)) return 0;
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  process::keepLargeBuffersForReuse();
  // A client that goes away mid-answer is a failed write, not a killed process.
  std::signal(SIGPIPE, SIG_IGN);

  // What an agent or a studio killed at work left in the workspace; the App
  // of each call leaves this to the program.
  studio::sweepAbandonedWork(tpack::JoinPath({studio::dataDir(), "workspace"}));

  agent::StudioReporter reporter([] { return tpack::JoinPath({studio::dataDir(), "studio.lock"}); }, logLine);
  agent::Tools tools(reporter);
  int status = 0;
  {
    agent::Session session(tools, STDOUT_FILENO, std::string(studio::kVersion));
    status = session.run(STDIN_FILENO);
  }
  reporter.close();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    logLine(error.what());
    return 1;
  }
}
