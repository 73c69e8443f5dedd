// A small HTTP/1.1 server on the loopback interface, shared by the agent bridge
// and the web host.
//
// Handlers see a request's header and decide, without touching a socket, what
// happens next: a reply at once, a reply after reading the body up to a limit
// (optionally built on a thread of its own, for work that may block), or a
// stream kept open for server-sent events. So they are testable as plain
// functions.
//
// Requests: the target may be in origin form ("/path?query") or absolute form
// ("http://host:port/path"); the path handlers see is percent-decoded. A target
// in neither form, a malformed escape, two Host headers, or an HTTP/1.1 request
// without one get 400 before any handler sees them, as RFC 9112 asks.
//
// Deadlines: a request's complete header must arrive within the header timeout,
// counted from the accept for a new connection and from the first byte of the
// next request on a kept-alive one. Nothing else times out. A reply that leaves
// body bytes unread closes the connection after it, without resetting it, and
// so does every 400, 401 and 403: a refused client gets no second try on the
// same connection.
//
// Bounds: the open connections are capped (see Options). At the cap the
// connection that has waited longest for a request is closed to make room for
// a newcomer; with none waiting, newcomers wait in the listen queue until a
// connection ends. When the process runs out of descriptors, that same
// connection gives its descriptor back and accepting pauses (5 ms, doubling up
// to a second, shorter as soon as a connection closes) instead of failing again
// at once. A line the parser must hold whole (a header, a chunk's size line
// with its extensions, a trailer) is cut off at 128 KiB, and an event stream
// whose client falls more than 4 MiB behind is closed.
//
// Threads: connections are served asynchronously by a small pool, so a slow or
// stuck client never holds up another. Handlers may run on any pool thread, at
// the same time as each other.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tpack/error.h"
#include "tpack/unique_fd.h"

namespace http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;  // as sent: any token
  std::string target;  // as sent: "/path?query", or absolute "http://host/path?query"
  std::string path;  // percent-decoded
  std::string query;  // as sent
  std::vector<Header> headers;  // in arrival order
  // Whom the request is for: an absolute target's host and port, else the Host
  // header's value (RFC 9112 has the target win); "" when neither names one.
  std::string host;

  // The first value of the named header (names compared regardless of case).
  std::optional<std::string_view> header(std::string_view name) const;
  // The first value of the query parameter, percent-decoding left out (tokens are hex).
  std::optional<std::string_view> queryParam(std::string_view name) const;
};

struct Reply {
  unsigned status = 200;
  std::vector<Header> headers;
  std::string body;
  // When set, the body is this open regular file instead, from its first byte
  // to the end it had when the reply was written, read a few KiB at a time as
  // the client takes them: a download of any size holds no more memory than a
  // small reply. Shared so that a Reply stays copyable; `body` is then unused.
  std::shared_ptr<tpack::UniqueFd> file = {};

  // A plain-text error reply: the message and a line feed, with nosniff.
  static Reply error(unsigned status, std::string_view message);
  // A JSON reply: the document and a line feed. A document passed as an
  // rvalue becomes the body itself, uncopied.
  static Reply json(unsigned status, std::string document);
};

// The text with every %XX replaced by its byte ("+" stays itself, as
// encodeURIComponent writes a space as %20); nothing for a malformed escape.
std::optional<std::string> PercentDecoded(std::string_view text);

// Whether a secret sent by a client equals the expected one, in a time that does
// not depend on where they differ. An empty secret never matches.
bool SameSecret(std::string_view sent, std::string_view expected);

// The open end of an event stream. Any thread may send.
class Stream {
 public:
  virtual ~Stream() = default;
  // Queues `chunk` for the client; false once the client has gone.
  virtual bool send(std::string chunk) = 0;
};

// Runs a job somewhere other than the calling thread: exactly once, or, when
// it returns false, never.
using Executor = std::function<bool(std::function<void()> job)>;

// Read the body up to `limit` bytes, then reply. `then` gets the bytes read, or
// the reader's error. It runs on the pool's thread that read the body, or, for
// work that may block, on `aside`; when `aside` refuses the job the client gets
// 503. A shutdown that finds the body still coming closes the connection, and
// `then` never runs.
//
// With a `sink`, the body is streamed instead of kept: each part goes to the
// sink as it arrives, in order, and `then` gets an empty text once the body has
// ended. A body past `limit` (counted as it arrives), a client that hangs up
// midway, or a sink that fails stop the reading; `then` gets that error ("body
// over N bytes", code file_too_large, for the first) and the connection ends
// after the reply. The sink runs on the pool's thread that read the part, so it
// must be quick work, such as a write to a file. Whatever the sink and `then`
// capture is let go of with the connection when neither runs to its end: an
// owner that cleans up in its destructor sees a body cut off by a shutdown too.
struct ReadBody {
  std::size_t limit;
  std::function<Reply(tpack::Result<std::string> body)> then;
  Executor aside = {};
  std::function<tpack::Status(std::string_view part)> sink = {};
};

// Write `head` (status and headers) and keep the connection as a stream;
// `attach` receives it once the head has been sent.
struct OpenStream {
  Reply head;
  std::function<void(std::shared_ptr<Stream>)> attach;
};

using Action = std::variant<Reply, ReadBody, OpenStream>;
using Handler = std::function<Action(const Request&)>;

struct Options {
  std::chrono::milliseconds headerTimeout{4000};
  int threads = 2;
  // Open connections at most. 0 takes half of what the process's descriptor
  // limit leaves after 64 for files, at most 1024: two servers in one process
  // then fit beside the files their handlers open.
  std::size_t maxConnections = 0;
};

class Server {
 public:
  // Listens on 127.0.0.1:port, or on a free port when port is 0. The error reads
  // "listen tcp 127.0.0.1:PORT: bind: Address already in use".
  static tpack::Result<std::unique_ptr<Server>> listen(std::uint16_t port, Handler handler, Options options = {});

  // Shuts down at once, then waits for handlers still running aside.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;

  // Starts accepting and serving on threads of its own; returns at once.
  void start();

  // Stops accepting, and closes open streams and every connection that waits
  // for its client: for a request, the rest of a header, or a body. Returns at
  // once, while requests being handled (their replies built or written) go on.
  // For a program that stops several servers against one deadline.
  void beginShutdown();

  // beginShutdown, then lets requests under way finish until `deadline`; then
  // stops. True when nothing runs any more; false when a handler running aside
  // has not returned by then: it goes on with whatever it captured, and the
  // destructor waits for it. A program whose handlers run on an executor of its
  // own waits for that executor first. Safe to call more than once, and without
  // start().
  bool shutdown(std::chrono::steady_clock::time_point deadline);
  bool shutdown(std::chrono::milliseconds grace) { return shutdown(std::chrono::steady_clock::now() + grace); }

  class Core;

 private:
  explicit Server(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace http
