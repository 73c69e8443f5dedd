// tpack: the pack format library on the command line, for authors who publish
// from scripts and CI.
//
// Each command prints its document exactly as the file holds it, with no line
// feed added. Failures print "tpack: " and the error's text on standard error and
// exit 1; a misused command prints its usage line and exits 2. --help and
// --version answer on standard output with status 0, and so does
// `help --commands`, which lists the commands for scripts and bash's completion.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tavro/version.h"
#include "tpack/archive.h"
#include "tpack/feed.h"
#include "tpack/file_io.h"
#include "tpack/legacy.h"
#include "tpack/manifest.h"
#include "tpack/pack_lock.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

using Args = std::span<const std::string_view>;

// What a command prints on success. An empty text prints nothing.
using Output = tpack::Result<std::string>;

struct Command {
  std::string_view name;
  // Arguments, as in the usage line: options first ("[-w]"), then operands, in
  // brackets when optional. The bash completion reads them by name: one that
  // ends in DIR is a folder, ID, NAME and URL are text, any other a file.
  std::string_view synopsis;
  std::string_view summary;
  std::function<bool(Args)> accepts;  // whether the arguments fit the synopsis
  std::function<Output(Args)> run;
};

// Accepts between `min` and `max` arguments.
std::function<bool(Args)> count(std::size_t min, std::size_t max) {
  return [=](Args args) { return args.size() >= min && args.size() <= max; };
}

// Success with nothing to print, or the failure.
Output printNothing(const tpack::Status& status) {
  if (!status) return tpack::Fail(status.error());
  return std::string();
}

// The manifest as manifest.json is written (keeping updated_at as it stands), or the failure.
Output printManifest(const tpack::Result<tpack::Manifest>& manifest) {
  if (!manifest) return tpack::Fail(manifest.error());
  return tpack::EncodeManifest(*manifest);
}

tpack::Result<tpack::Manifest> readManifestFile(std::string_view path) {
  auto text = tpack::ReadFile(std::string(path));
  if (!text) return tpack::Fail(text.error());
  return tpack::ParseManifest(*text);
}

Output newManifest(Args args) { return printManifest(tpack::NewManifest(args[0], args[1])); }

Output formatManifest(Args args) {
  const bool inPlace = args.size() == 2;
  const std::string path(args.back());
  if (!inPlace) return printManifest(readManifestFile(path));
  // A rewrite is a read and a write of the pack: under its lock, which the
  // studio and its agents take too, so that none of their edits is undone.
  const auto slash = path.rfind('/');
  auto lock = tpack::PackLock::Acquire(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
  if (!lock) return tpack::Fail(lock.error());
  auto formatted = printManifest(readManifestFile(path));
  if (!formatted) return formatted;
  return printNothing(tpack::WriteFile(path, *formatted));
}

Output feed(Args args) {
  auto manifest = readManifestFile(args[0]);
  if (!manifest) return tpack::Fail(manifest.error());
  std::string digest;
  if (args.size() == 3) {
    auto sum = tpack::FileSHA256(std::string(args[2]));
    if (!sum) return tpack::Fail(sum.error());
    digest = std::move(*sum);
  }
  return tpack::EncodeVersionManifest(tpack::BuildVersionManifest(*manifest, args[1], digest));
}

Output sha256(Args args) {
  auto sum = tpack::FileSHA256(std::string(args[0]));
  if (!sum) return sum;
  return *sum + "\n";
}

// The signal (SIGINT or SIGTERM) that stopped a long command, 0 while none has.
std::atomic<int> stoppedBy{0};

// A one-line bar on standard error while an archive is written or extracted:
// percentage, bytes, rate and time left, redrawn at each report (the archive
// layer sends about ten a second). Drawn only when standard error is a
// terminal, so scripts and pipes see nothing of it.
class ProgressBar {
 public:
  ProgressBar() : enabled_(::isatty(STDERR_FILENO) == 1), start_(std::chrono::steady_clock::now()) {}
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;
  // Ends the bar's line, so that what follows starts on a line of its own.
  ~ProgressBar() {
    if (drawn_) std::fputs("\n", stderr);
  }

  void draw(const tpack::ArchiveProgress& progress) {
    if (!enabled_) return;
    drawn_ = true;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(progress.done) / seconds : 0;
    const double percent =
        progress.total == 0 ? 100.0 : 100.0 * static_cast<double>(progress.done) / static_cast<double>(progress.total);
    const auto left = rate > 0 ? static_cast<long>(static_cast<double>(progress.total - progress.done) / rate) : 0L;
    constexpr int kWidth = 24;
    const auto filled = static_cast<int>(percent * kWidth / 100);
    std::fprintf(stderr, "\r[%s%s] %3d%%  %.1f/%.1f MiB  %.1f MiB/s  %ld:%02ld left \x1b[K",
                 std::string(static_cast<std::size_t>(filled), '#').c_str(),
                 std::string(static_cast<std::size_t>(kWidth - filled), ' ').c_str(), static_cast<int>(percent),
                 mebibytes(progress.done), mebibytes(progress.total), rate / (1 << 20), left / 60, left % 60);
    std::fflush(stderr);
  }

 private:
  static double mebibytes(std::uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

  bool enabled_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_;
};

// Runs `work` with a progress bar, stopping it on SIGINT or SIGTERM: the
// signals are blocked here and taken by a watcher thread, which asks the work
// to stop (the archive layer then cleans up and fails with "cancelado").
tpack::Status runStoppable(const std::function<tpack::Status(const tpack::ArchiveOptions&)>& work) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::stop_source stop;
  std::jthread watcher([&signals, &stop](std::stop_token done) {
    const timespec poll{0, 50'000'000};
    while (!done.stop_requested()) {
      const int signal = sigtimedwait(&signals, nullptr, &poll);
      if (signal > 0) {
        stoppedBy = signal;
        stop.request_stop();
        return;
      }
    }
  });
  ProgressBar bar;
  tpack::ArchiveOptions options;
  options.stop = stop.get_token();
  options.progress = [&bar](const tpack::ArchiveProgress& progress) { bar.draw(progress); };
  return work(options);
}

Output exportArchive(Args args) {
  return printNothing(runStoppable([&](const tpack::ArchiveOptions& options) {
    return tpack::WriteZip(std::string(args[0]), std::string(args[1]), tpack::SystemClock(), options);
  }));
}

Output archiveManifest(Args args) { return printManifest(tpack::ReadManifestFromZip(std::string(args[0]))); }

// An extraction stopped by a signal takes back what it wrote when it made the
// folder itself; into a folder that was there, what it wrote stays, as after
// any other failure.
Output extract(Args args) {
  const std::string dest(args[1]);
  std::error_code ignored;
  const bool existed = std::filesystem::exists(std::filesystem::symlink_status(dest, ignored));
  auto extracted = runStoppable(
      [&](const tpack::ArchiveOptions& options) { return tpack::ExtractZip(std::string(args[0]), dest, options); });
  if (!extracted && stoppedBy != 0 && !existed) std::filesystem::remove_all(dest, ignored);
  return printNothing(extracted);
}

Output legacy(Args args) {
  auto bytes = tpack::ReadFile(std::string(args[1]));
  if (!bytes) return tpack::Fail(bytes.error());
  return printManifest(tpack::ImportLegacyJSON(args[0], *bytes));
}

Output launcher(Args args) {
  auto manifest = readManifestFile(args[0]);
  if (!manifest) return tpack::Fail(manifest.error());
  return tpack::EncodeLauncherPack(manifest->ToLauncherPackShape());
}

const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"new", "ID NAME", "print the manifest.json of a new pack", count(2, 2), newManifest},
      {"fmt", "[-w] FILE", "print FILE as manifest.json is written; -w rewrites FILE",
       [](Args args) { return args.size() == 1 ? args[0] != "-w" : args.size() == 2 && args[0] == "-w"; },
       formatManifest},
      {"feed", "MANIFEST URL [ARCHIVE]", "print the version.json feed, with ARCHIVE's SHA-256", count(2, 3), feed},
      {"sha256", "FILE", "print FILE's SHA-256 as 64 hex digits", count(1, 1), sha256},
      {"export", "PROJECT_DIR ARCHIVE", "archive a pack's project directory as a .tpack", count(2, 2), exportArchive},
      {"manifest", "ARCHIVE", "print the manifest.json inside ARCHIVE", count(1, 1), archiveManifest},
      {"extract", "ARCHIVE DIR", "extract ARCHIVE into DIR", count(2, 2), extract},
      {"legacy", "ID FILE", "print the manifest made from the launcher's legacy pack JSON", count(2, 2), legacy},
      {"launcher", "MANIFEST", "print MANIFEST in the launcher's pack shape", count(1, 1), launcher},
  };
  return table;
}

// "fmt [-w] FILE": a command as its usage line writes it.
std::string signature(const Command& command) {
  return std::string(command.name) + " " + std::string(command.synopsis);
}

void printHelp() {
  std::string help = "usage: tpack COMMAND [ARGS...]\n\nCommands:\n";
  for (const auto& command : commands()) {
    std::string left = "  " + signature(command);
    left.resize(std::max<std::size_t>(left.size() + 2, 32), ' ');
    help += left + std::string(command.summary) + "\n";
  }
  help +=
      "\nOptions:\n"
      "  -h, --help                    print this help\n"
      "  help --commands               print each command with its arguments, one a line\n"
      "  --version                     print tpack's version\n";
  std::fputs(help.c_str(), stdout);
}

// The commands from the same table that dispatches them, so that a script or
// the shell's completion that reads them never falls behind.
void printCommands() {
  std::string list;
  for (const auto& command : commands()) list += signature(command) + "\n";
  std::fputs(list.c_str(), stdout);
}

int usage(const Command* command) {
  if (command == nullptr) {
    std::fputs("usage: tpack COMMAND [ARGS...] (tpack --help lists the commands)\n", stderr);
  } else {
    std::fprintf(stderr, "usage: tpack %s\n", signature(*command).c_str());
  }
  return kExitUsage;
}

int fail(std::string_view text) {
  std::fprintf(stderr, "tpack: %.*s\n", static_cast<int>(text.size()), text.data());
  return kExitFailure;
}

int run(const std::vector<std::string_view>& argv) {
  if (argv.size() < 2) return usage(nullptr);
  if (argv[1] == "-h" || argv[1] == "--help" || argv[1] == "help") {
    if (argv.size() > 2 && argv[2] == "--commands") {
      printCommands();
    } else {
      printHelp();
    }
    return 0;
  }
  if (argv[1] == "--version") {
    std::printf("tpack %.*s\n", static_cast<int>(tavro::kVersion.size()), tavro::kVersion.data());
    return 0;
  }

  const Command* command = nullptr;
  for (const auto& candidate : commands()) {
    if (candidate.name == argv[1]) command = &candidate;
  }
  if (command == nullptr) {
    std::fprintf(stderr, "tpack: unknown command \"%.*s\"\n", static_cast<int>(argv[1].size()), argv[1].data());
    return usage(nullptr);
  }

  const Args args = Args(argv).subspan(2);
  if (!command->accepts(args)) return usage(command);

  const Output output = command->run(args);
  if (!output && stoppedBy != 0) return 128 + stoppedBy;  // as the shell reports a command its signal ended
  if (!output) return fail(output.error().text());
  if (!output->empty() &&
      (std::fwrite(output->data(), 1, output->size(), stdout) != output->size() || std::fflush(stdout) != 0)) {
    return fail("write standard output: failed");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The one place where anything that escapes a command becomes an error line.
  try {
    return run(std::vector<std::string_view>(argv, argv + argc));
  } catch (const std::exception& e) {
    return fail(std::string("internal error: ") + e.what());
  } catch (...) {
    return fail("internal error");
  }
}
