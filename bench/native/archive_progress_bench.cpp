// What progress reporting costs an export and an extraction: each measured
// with a progress sink that takes every report and without one, on the pack
// of the benchmark data set (a), named by TAVRO_BENCH_PACK. Run by bench/run.py,
// which compares the medians.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tpack/archive.h"

namespace {

// Read from the environment on every call, so each Export iteration asks again; an unset variable
// gives an empty path.
std::string pack() {
  const char* dir = std::getenv("TAVRO_BENCH_PACK");
  return dir ? dir : "";
}

// Scratch files go under TAVRO_BENCH_OUT, or /tmp when it is unset, so both benchmarks write into
// the same folder.
std::string scratch(std::string_view name) {
  const char* dir = std::getenv("TAVRO_BENCH_OUT");
  return (std::filesystem::path(dir ? dir : "/tmp") / name).string();
}

// With progress off the options keep their defaults and carry no sink. With it on, the sink only
// stores the latest done count, so the run measures the cost of reporting and little else.
tpack::ArchiveOptions options(bool withProgress, std::atomic<std::uint64_t>& seen) {
  tpack::ArchiveOptions options;
  if (withProgress) {
    options.progress = [&seen](const tpack::ArchiveProgress& progress) {
      seen.store(progress.done, std::memory_order_relaxed);
    };
  }
  return options;
}

void Export(benchmark::State& state) {
  // The sink captures seen by reference, so seen must stay alive for as long as opts is used,
  // which it does as a local of this function.
  std::atomic<std::uint64_t> seen = 0;
  const auto opts = options(state.range(0) != 0, seen);
  const auto archive = scratch("progress-export.tpack");
  for (auto _ : state) {
    if (auto written = tpack::WriteZip(pack(), archive, tpack::SystemClock(), opts); !written) {
      state.SkipWithError(written.error().text().c_str());
      break;
    }
  }
  std::filesystem::remove(archive);
}

// The archive is written once, outside the loop and with no options, so only the extraction is
// measured.
void Extract(benchmark::State& state) {
  const auto archive = scratch("progress-extract.tpack");
  if (auto written = tpack::WriteZip(pack(), archive); !written) {
    state.SkipWithError(written.error().text().c_str());
    return;
  }
  std::atomic<std::uint64_t> seen = 0;
  const auto opts = options(state.range(0) != 0, seen);
  const auto folder = scratch("progress-extract");
  for (auto _ : state) {
    // Removing the folder is left out of the timing, so each extraction starts from an empty
    // destination without paying for the cleanup.
    state.PauseTiming();
    std::filesystem::remove_all(folder);
    state.ResumeTiming();
    if (auto extracted = tpack::ExtractZip(archive, folder, opts); !extracted) {
      state.SkipWithError(extracted.error().text().c_str());
      break;
    }
  }
  std::filesystem::remove_all(folder);
  std::filesystem::remove(archive);
}

BENCHMARK(Export)->ArgName("progress")->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(Extract)->ArgName("progress")->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
