// tavro-mcp: the studio's own MCP agent. An MCP server on standard input and
// output through which an AI assistant reads and edits the packs of the
// studio's workspace (the same data directory rules as the studio), and tells
// a running studio about each step through its bridge.
//
// Standard output carries protocol messages only; diagnostics go to standard
// error, one line each, prefixed "tavro-mcp: ". End of input ends the program
// with status 0 once the calls under way have answered. SIGTERM or SIGINT (how
// clients stop their servers) ends it within two seconds with 128 + the
// signal's number, as a shell reports a command a signal ended: the calls under
// way are cancelled first, so an export or import takes its temporary files
// away.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <pthread.h>
#include <string_view>
#include <sys/signalfd.h>
#include <unistd.h>

#include "agent/protocol.h"
#include "agent/studio_reporter.h"
#include "agent/tools.h"
#include "process/allocator.h"
#include "studio/data_dir.h"
#include "studio/version.h"
#include "studio/workspace_sweep.h"
#include "tpack/path.h"
#include "tpack/unique_fd.h"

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
    "  --version     print the version\n"
    "\n"
    "Exit status: 0 when standard input ends, 143 after SIGTERM, 130 after SIGINT.\n";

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

  // SIGTERM and SIGINT never interrupt anything: blocked here, before any
  // thread starts (threads inherit the mask), they wait on a descriptor the
  // session watches beside its input.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  const tpack::UniqueFd stop(::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!stop.valid()) {
    logLine(tpack::SystemError("signalfd", "SIGTERM SIGINT", errno).text());
    return 1;
  }

  // What an agent or a studio killed at work left in the workspace.
  const auto workDir = tpack::JoinPath({studio::dataDir(), "workspace"});
  studio::sweepAbandonedWork(workDir);

  agent::StudioReporter reporter([] { return tpack::JoinPath({studio::dataDir(), "studio.lock"}); }, logLine);
  agent::Tools tools(reporter, workDir);
  agent::Session session(tools, STDOUT_FILENO, std::string(studio::kVersion));
  const auto ending = session.run(STDIN_FILENO, stop.get());
  if (ending == agent::Session::Ending::kInputEnded) {
    reporter.close();
    return 0;
  }
  signalfd_siginfo received{};
  const auto status = ::read(stop.get(), &received, sizeof received) == sizeof received
                          ? 128 + static_cast<int>(received.ssi_signo)
                          : 128 + SIGTERM;
  if (ending == agent::Session::Ending::kStoppedWithCallsRunning) {
    // The steps that leave files behind while they run (an export's archive,
    // an import's folder) stop at a cancel well within the grace; what runs on
    // past it would make the stop wait without bound.
    logLine("una llamada no paró a tiempo; se sale sin esperarla");
    std::_Exit(status);
  }
  // The cancelled calls' last reports, so that the studio reloads what they
  // may have changed, within what remains of the two seconds.
  reporter.close(std::chrono::milliseconds(500));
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
