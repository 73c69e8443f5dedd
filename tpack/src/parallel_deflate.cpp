#include "parallel_deflate.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <libdeflate.h>
#include <sched.h>
#include <unistd.h>
#include <zlib.h>

#include "chunk_encoder.h"

namespace tpack::detail {
namespace {

// Slots per worker: one being compressed, one read ahead and waiting for it.
// The cap keeps memory bounded on machines with many cores: 17 slots of about
// 2 MiB each at most, and an encoder of about 1 MiB per worker.
constexpr std::size_t kSlotsPerWorker = 2;
constexpr unsigned kMaxWorkers = 8;

// The cores this process may run on, which taskset and container limits narrow
// below what hardware_concurrency reports.
unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

struct ParallelDeflate::Slot {
  std::vector<unsigned char> input = std::vector<unsigned char>(kChunkSize);
  std::size_t inputSize = 0;
  std::vector<unsigned char> output;
  std::size_t outputSize = 0;
  std::uint32_t crc = 0;
  bool first = false;
  bool last = false;
  Status encoded;  // the encoder's outcome, set by the worker
  bool done = false;  // under mu_
};

// A worker's encoder keeps its compressors from one chunk to the next.
class ParallelDeflate::Worker {
 public:
  bool ok() const { return encoder_.ok(); }

  void compress(Slot& slot) {
    slot.crc = libdeflate_crc32(0, slot.input.data(), slot.inputSize);
    auto encoded = encoder_.encode(slot.input.data(), slot.inputSize, slot.last, slot.output);
    slot.encoded = {};
    slot.outputSize = 0;
    if (encoded) {
      slot.outputSize = *encoded;
    } else {
      slot.encoded = Fail(encoded.error());
    }
  }

 private:
  ChunkEncoder encoder_;
};

Result<std::unique_ptr<ParallelDeflate>> ParallelDeflate::start(Output output, unsigned workers) {
  if (workers == 0) workers = usableCores();
  workers = std::min(workers, kMaxWorkers);

  std::unique_ptr<ParallelDeflate> pipeline(new ParallelDeflate(std::move(output), workers * kSlotsPerWorker + 1));
  for (unsigned i = 0; i < workers; ++i) {
    auto worker = std::make_unique<Worker>();
    if (!worker->ok()) return Fail("zip: cannot start deflate");
    pipeline->workers_.push_back(std::move(worker));
  }
  for (auto& worker : pipeline->workers_) {
    pipeline->threads_.emplace_back([p = pipeline.get(), w = worker.get()] { p->run(*w); });
  }
  return pipeline;
}

ParallelDeflate::ParallelDeflate(Output output, std::size_t slots) : output_(std::move(output)) {
  for (std::size_t i = 0; i < slots; ++i) {
    slots_.push_back(std::make_unique<Slot>());
    free_.push_back(slots_.back().get());
  }
}

ParallelDeflate::~ParallelDeflate() {
  {
    const std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
  }
  workReady_.notify_all();
  // threads_ joins first as members go: a worker still compressing finishes its chunk.
}

void ParallelDeflate::run(Worker& worker) {
  for (;;) {
    Slot* slot = nullptr;
    {
      std::unique_lock lock(mu_);
      workReady_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      slot = queue_.front();
      queue_.pop_front();
    }
    worker.compress(*slot);
    {
      const std::lock_guard lock(mu_);
      slot->done = true;
    }
    workDone_.notify_one();
  }
}

Status ParallelDeflate::addFile(int fd, const std::string& path, std::uint64_t sizeLimit,
                                const std::string& limitError) {
  if (!outputStatus_) return outputStatus_;
  std::uint64_t total = 0;
  Status reading;  // what reading the file came to
  for (bool first = true;; first = false) {
    Slot* slot = acquire();
    if (!outputStatus_) {
      // Nothing more reaches the output, so the rest of the file is not read.
      free_.push_back(slot);
      return outputStatus_;
    }
    slot->first = first;

    // Fill the chunk whole: only a short chunk tells that the file has ended.
    std::size_t filled = 0;
    bool ended = false;
    while (filled < kChunkSize) {
      const ssize_t n = ::read(fd, slot->input.data() + filled, kChunkSize - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        reading = Fail(SystemError("read", path, errno));
        break;
      }
      if (n == 0) {
        ended = true;
        break;
      }
      filled += static_cast<std::size_t>(n);
    }
    if (reading && total + filled > sizeLimit) {
      filled = static_cast<std::size_t>(sizeLimit - total);  // the entry never passes the limit
      reading = Fail(limitError);
    }
    total += filled;
    slot->inputSize = filled;
    slot->last = ended || !reading;

    const bool last = slot->last;
    submit(slot);
    if (last) break;
  }
  if (!reading) return reading;
  return outputStatus_;
}

Status ParallelDeflate::finish() {
  handOutFinished(/*wait=*/true);
  return outputStatus_;
}

ParallelDeflate::Slot* ParallelDeflate::acquire() {
  handOutFinished(/*wait=*/false);
  while (free_.empty()) {
    {
      std::unique_lock lock(mu_);
      workDone_.wait(lock, [&] { return inFlight_.front()->done; });
    }
    handOutFinished(/*wait=*/false);
  }
  Slot* slot = free_.back();
  free_.pop_back();
  return slot;
}

void ParallelDeflate::submit(Slot* slot) {
  inFlight_.push_back(slot);
  {
    const std::lock_guard lock(mu_);
    slot->done = false;
    queue_.push_back(slot);
  }
  workReady_.notify_one();
}

// Hands out the oldest slots that are done, in order; with `wait`, all of them.
void ParallelDeflate::handOutFinished(bool wait) {
  while (!inFlight_.empty()) {
    Slot* slot = inFlight_.front();
    {
      std::unique_lock lock(mu_);
      if (wait) {
        workDone_.wait(lock, [&] { return slot->done; });
      } else if (!slot->done) {
        return;
      }
    }
    inFlight_.pop_front();
    handOut(*slot);
    free_.push_back(slot);
  }
}

void ParallelDeflate::handOut(Slot& slot) {
  if (!outputStatus_) return;
  if (!slot.encoded) {
    outputStatus_ = slot.encoded;
    return;
  }
  if (slot.first) {
    outSize_ = 0;
    outCrc_ = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    if (auto begun = output_.begin(); !begun) {
      outputStatus_ = begun;
      return;
    }
  }
  outCrc_ = static_cast<std::uint32_t>(crc32_combine(outCrc_, slot.crc, static_cast<z_off_t>(slot.inputSize)));
  outSize_ += slot.inputSize;
  if (slot.outputSize > 0) {
    if (auto written = output_.write(slot.output.data(), slot.outputSize); !written) {
      outputStatus_ = written;
      return;
    }
  }
  if (slot.last) {
    if (auto ended = output_.end(outSize_, outCrc_); !ended) {
      outputStatus_ = ended;
      return;
    }
  }
  if (output_.consumed) {
    if (auto told = output_.consumed(slot.inputSize); !told) outputStatus_ = told;
  }
}

}  // namespace tpack::detail
