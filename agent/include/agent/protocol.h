// The Model Context Protocol over standard input and output: JSON-RPC 2.0, one
// UTF-8 message per line each way. This is the framing and the dispatch; the
// tools themselves are tools.h's.
//
// Lifecycle: "initialize" first (anything but "ping" before it is refused with
// -32002), then any number of requests. End of input ends the session once the
// calls under way have answered. A stop (the program's SIGTERM or SIGINT, seen
// as a readable descriptor) ends it at once: nothing more is read, every call
// is cancelled as a client's cancel would, and the session waits kStopGrace at
// most for them to finish.
//
// Threads: the reading thread answers initialize, ping and tools/list itself
// and hands each tools/call to a pool of kWorkers threads, so several calls run
// at once and answers may come out of order. Every line written goes out whole
// under one lock. A call cancelled by notifications/cancelled gets no answer
// (as the protocol asks); one still queued never runs, and a running one is
// told through its CallControl's stop token on the reading thread (an export
// or import stops within its next MiB). Progress goes out as
// notifications/progress when the request carried _meta.progressToken, and
// only while it rises.
//
// Errors: -32700 for a line that is not JSON, -32600 for a message that is not
// a request (a batch among them), -32601 for an unknown method, -32602 for bad
// params, naming the member, -32002 for a request before initialize, and
// -32603 for a result that cannot be written as JSON. No input line, however long or broken, ends the
// session: a line past kMaxLine bytes is skipped and one of more than
// kMaxValues values is refused before it is parsed, both answered -32600.
//
// Ids are answered as the client wrote them, byte for byte: "\ud800" stays
// "\ud800", which the reader alone would give as U+FFFD.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/json_value.h"
#include "agent/tools.h"
#include "tpack/unique_fd.h"

namespace agent {

inline constexpr std::size_t kMaxLine = 64 * 1024 * 1024;
// Values in one message: the message itself and every member and element at
// any depth. Tool arguments hold tens; the reader spends tens of bytes and some
// microseconds on each, so this bounds a message to a fraction of a second.
inline constexpr std::size_t kMaxValues = 100'000;
inline constexpr int kWorkers = 4;
// How long a stop waits for the cancelled calls. An export or import stops
// within its next MiB; a call that has not ended by then is left behind.
inline constexpr std::chrono::milliseconds kStopGrace{1000};

// The protocol versions the server speaks, newest first; a client asking for
// another gets the first.
inline constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

class Session {
 public:
  // Answers go to the file descriptor `out`; `version` is the studio's.
  Session(Tools& tools, int out, std::string version);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  enum class Ending {
    kInputEnded,  // every call has ended
    kStopped,  // every call was cancelled and has ended
    kStoppedWithCallsRunning,  // some did not end within kStopGrace
  };

  // Reads messages from `in` until end of input, then waits for the calls under
  // way. A `stop` descriptor turning readable (a signalfd; -1 for none) stops
  // the session at once, also while it waits; it is only watched, never read.
  Ending run(int in, int stop = -1);

  // One line of input, without its line feed.
  void handleLine(std::string_view line);
  // Waits until every call handed to the pool has finished.
  void drain();

 private:
  struct PendingCall;

  void handleMessage(const Json& message);
  void handleRequest(const Json& id, const std::string& method, const Json* params);
  void handleNotification(const std::string& method, const Json* params);
  void startToolCall(const Json& id, const Json* params);
  void worker();
  void runCall(PendingCall& call);
  bool idle();
  bool idleLocked() const;  // callsMu_ held: no call queued or running
  // Until every call has ended (true) or `stop` is readable (false).
  bool waitForCalls(int stop);
  Ending stopCalls();

  // `id` is the JSON text of the request's id, "null" when it has none.
  void sendResult(std::string_view id, const Json& result);
  void sendError(std::string_view id, int code, std::string_view message);
  void sendLine(std::string line);

  Tools& tools_;
  const int out_;
  const std::string version_;
  bool initialized_ = false;  // reading thread only

  std::mutex outMu_;  // one line at a time on `out_`
  bool outBroken_ = false;

  const tpack::UniqueFd callEnded_;  // an eventfd: each call that ends adds one

  std::mutex callsMu_;  // guards everything below
  std::condition_variable callsChanged_;
  std::deque<std::shared_ptr<PendingCall>> queue_;
  std::map<std::string, std::shared_ptr<PendingCall>> inFlight_;  // by idKey()
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace agent
