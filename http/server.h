// A small HTTP/1.1 server on the loopback interface, shared by the agent bridge
// and the web host.
//
// Handlers see a request's header and decide, without touching a socket, what
// happens next: a reply at once, a reply after reading the body up to a limit
// (optionally built on a thread of its own, for work that may block), or a
// stream kept open for server-sent events. So they are testable as plain
// functions.
//
// Deadlines: a request's complete header must arrive within the header timeout,
// counted from the accept for a new connection and from the first byte of the
// next request on a kept-alive one. Nothing else times out. A reply that leaves
// body bytes unread closes the connection after it, without resetting it.
//
// Threads: connections are served asynchronously by a small pool, so a slow or
// stuck client never holds up another. Handlers may run on any pool thread, at
// the same time as each other.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tpack/error.h"

namespace http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;  // as sent: any token
  std::string target;  // "/path?query"
  std::string path;
  std::string query;
  std::vector<Header> headers;  // in arrival order

  // The first value of the named header (names compared regardless of case).
  std::optional<std::string_view> header(std::string_view name) const;
  // The first value of the query parameter, percent-decoding left out (tokens are hex).
  std::optional<std::string_view> queryParam(std::string_view name) const;
};

struct Reply {
  unsigned status = 200;
  std::vector<Header> headers;
  std::string body;

  // A plain-text error reply: the message and a line feed, with nosniff.
  static Reply error(unsigned status, std::string_view message);
  // A JSON reply: the document and a line feed.
  static Reply json(unsigned status, std::string_view document);
};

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

// Read the body up to `limit` bytes, then reply. `then` gets the bytes read, or
// the reader's error. With `runAside`, `then` runs on a thread of its own.
struct ReadBody {
  std::size_t limit;
  std::function<Reply(tpack::Result<std::string> body)> then;
  bool runAside = false;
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
};

class Server {
 public:
  // Listens on 127.0.0.1:port, or on a free port when port is 0. The error reads
  // "listen tcp 127.0.0.1:PORT: bind: Address already in use".
  static tpack::Result<std::unique_ptr<Server>> listen(std::uint16_t port, Handler handler, Options options = {});

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;

  // Starts accepting and serving on threads of its own; returns at once.
  void start();

  // Stops accepting at once, closes connections that wait for a request and
  // open streams, and lets requests under way finish until `grace` has passed;
  // then stops. Safe to call more than once, and without start().
  void shutdown(std::chrono::milliseconds grace);

  struct Core;

 private:
  explicit Server(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace http
