// Raw Deflate of a sequence of files across worker threads.
//
// Each file is cut into 1 MiB chunks, and a worker turns each chunk into one
// byte-aligned piece of the file's Deflate stream (chunk_encoder.h): stored
// blocks for data Deflate cannot shrink, compressed in one call otherwise. The
// joined pieces form one standard Deflate stream per file, and its bytes depend
// on the input alone, never on the number of threads or on which one finished
// first. A small file is a single chunk, so small files are compressed whole,
// several side by side. Workers also take each chunk's CRC-32.
//
// Memory is bounded: a fixed set of chunk slots circulates between the thread
// that feeds the pipeline and the workers, whatever the size of the files.
//
// Threads: one thread (the feeder) calls addFile and finish; the Output
// callbacks run on that thread too, strictly in the order the data was fed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tpack/error.h"

namespace tpack::detail {

class ParallelDeflate {
 public:
  // Where the compressed files go, in feeding order: for each file begin, its
  // compressed bytes in pieces, then end with its size and CRC-32. After a
  // callback fails nothing more is handed out, and the failure is what addFile
  // and finish return from then on.
  struct Output {
    std::function<Status()> begin;
    std::function<Status(const unsigned char* data, std::size_t size)> write;
    std::function<Status(std::uint64_t size, std::uint32_t crc)> end;
    // Optional: told, after each piece is written, how many input bytes it held.
    // A failure stops the pipeline as a failed write does, within a chunk, so it
    // is how a caller cancels.
    std::function<Status(std::uint64_t inputBytes)> consumed;
  };

  static constexpr std::size_t kChunkSize = 1 << 20;

  // `workers` 0 means one per core this process may use. Fails only when an
  // encoder cannot start, which leaves nothing running.
  static Result<std::unique_ptr<ParallelDeflate>> start(Output output, unsigned workers = 0);

  ParallelDeflate(const ParallelDeflate&) = delete;
  ParallelDeflate& operator=(const ParallelDeflate&) = delete;
  // Stops the workers; whatever was not handed to the output yet is dropped.
  ~ParallelDeflate();

  // Reads `fd` to its end and queues it as one file. `path` names it in errors;
  // a file that grows past `sizeLimit` bytes stops there with an error. On a read
  // error or at the limit the file is still ended with what was read, so that
  // the output stays well-formed, and the error is returned.
  Status addFile(int fd, const std::string& path, std::uint64_t sizeLimit, const std::string& limitError);

  // Waits for every queued chunk and hands it out.
  Status finish();

 private:
  struct Slot;
  class Worker;

  ParallelDeflate(Output output, std::size_t slots);
  Slot* acquire();  // a free slot, handing out finished work while it waits
  void submit(Slot* slot);
  void handOutFinished(bool wait);
  void handOut(Slot& slot);
  void run(Worker& worker);

  Output output_;
  Status outputStatus_;

  // The feeder's side: running totals of the file being handed out.
  std::uint64_t outSize_ = 0;
  std::uint32_t outCrc_ = 0;

  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<Slot*> free_;  // the feeder's alone
  std::deque<Slot*> inFlight_;  // the feeder's alone: queued slots, oldest first

  std::mutex mu_;  // guards queue_, stopping_ and every slot's `done`
  std::condition_variable workReady_;
  std::condition_variable workDone_;
  std::deque<Slot*> queue_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::jthread> threads_;  // last: joined before anything they use goes
};

}  // namespace tpack::detail
