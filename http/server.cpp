// The server's one translation unit: Beast compiles slowly, so nothing else
// includes it.
//
// Lifetimes: the Core (io_context, acceptor, threads, session registry) is shared
// by the Server and every Session, so a Session that outlives the Server (a
// stream still held by whoever it was attached to) finds the Core alive. Each
// Session is owned by the handlers queued for it and by whoever holds it as a
// Stream; a handler running aside holds it until it hands its reply back. The
// Server's destructor waits for those, then cancels and drains what is left in
// the io_context, so that no Session is kept alive by a handler that never runs.
//
// Threads: the pool's threads share one io_context and each connection runs on
// a strand of it, so whichever thread is free serves whichever connection is
// ready. An event loop per thread, each keeping its own connections, serves
// more requests a second, but whenever the machine preempts one of its threads
// half the connections wait for it: the slowest replies came out half again as
// slow under load.
#include "http/server.h"

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without including it

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <openssl/crypto.h>
#include <thread>

namespace http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
// Executors by their concrete type: the type-erased default costs an
// allocation and an indirect call on every operation.
using Executor = net::strand<net::io_context::executor_type>;
using Socket = net::basic_stream_socket<tcp, Executor>;
using Connection = beast::basic_stream<tcp, Executor>;

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kChunkSize = 64 * 1024;
constexpr std::chrono::milliseconds kDrainTime{500};

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return beast::iequals(a, b);
}

}  // namespace

class Session;

struct Server::Core : std::enable_shared_from_this<Server::Core> {
  // Declared before the io_context so that it outlives it: sessions destroyed
  // with the io_context's pending handlers still deregister here.
  std::mutex mu;
  std::condition_variable changed;
  std::size_t liveSessions = 0;
  std::size_t asideRunning = 0;
  std::list<std::weak_ptr<Session>> sessions;
  std::atomic<bool> stopping = false;
  bool started = false;
  bool stopped = false;

  Handler handler;
  Options options;
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::vector<std::thread> threads;

  void accept();
  // Closes every live session's socket, then runs the handlers that completes,
  // until none is left to run. Only while no pool thread runs.
  void drain();
};

// One connection: reads requests one after another, hands each header to the
// handler, and carries out what it decides.
class Session final : public Stream, public std::enable_shared_from_this<Session> {
 public:
  Session(Socket socket, std::shared_ptr<Server::Core> core) : core_(std::move(core)), stream_(std::move(socket)) {
    const std::lock_guard lock(core_->mu);
    ++core_->liveSessions;
  }

  ~Session() override {
    const std::lock_guard lock(core_->mu);
    --core_->liveSessions;
    core_->changed.notify_all();
  }

  void start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->state_ = State::kWaiting;
      if (self->core_->stopping) return self->close();
      self->newParser();
      self->readHeader();
    });
  }

  // For the Core's drain, when no pool thread runs any more.
  void closeNow() { close(); }

  // On shutdown: connections that wait for a request, and streams, end now;
  // those with a request under way finish it.
  void closeIfIdle() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->state_ == State::kWaiting || self->state_ == State::kStreaming) self->close();
    });
  }

  bool send(std::string chunk) override {
    if (closed_) return false;
    net::post(stream_.get_executor(), [self = shared_from_this(), chunk = std::move(chunk)]() mutable {
      if (self->state_ != State::kStreaming) return;
      self->outbox_.push_back(std::move(chunk));
      if (!self->writing_) self->flush();
    });
    return true;
  }

 private:
  enum class State { kWaiting, kBusy, kStreaming, kClosed };

  // ---- Reading a request's header --------------------------------------------

  void newParser() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());  // our own count stops the body
  }

  // Reads the rest of the header against the deadline, counted from now.
  void readHeader() {
    stream_.expires_after(core_->options.headerTimeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             beast::bind_front_handler(&Session::onHeader, shared_from_this()));
  }

  // On a kept-alive connection the deadline starts with the next request's
  // first byte: an idle connection may wait as long as it likes. A header that
  // arrives whole with those first bytes, as nearly every one does, is taken
  // at once and needs no deadline, which spares arming and cancelling a timer
  // per request.
  void awaitNextRequest() {
    state_ = State::kWaiting;
    if (core_->stopping) return close();
    newParser();
    if (buffer_.size() > 0) return takeBufferedHeader();  // pipelined bytes already here
    stream_.expires_never();
    stream_.async_read_some(buffer_.prepare(kChunkSize), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec || self->state_ == State::kClosed) return self->close();
      self->buffer_.commit(n);
      self->takeBufferedHeader();
    });
  }

  void takeBufferedHeader() {
    beast::error_code ec;
    buffer_.consume(parser_->put(buffer_.data(), ec));
    if (ec == bhttp::error::need_more) return readHeader();
    onHeader(ec, 0);
  }

  void onHeader(beast::error_code ec, std::size_t) {
    stream_.expires_never();
    if (ec == bhttp::error::header_limit) return replyAndClose(Reply::error(431, "request header too large"));
    if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted ||
        ec == net::error::eof || ec == net::error::connection_reset) {
      return close();
    }
    if (ec) return replyAndClose(Reply::error(400, "bad request"));

    state_ = State::kBusy;
    const auto& message = parser_->get();
    request_ = Request{};
    request_.method = std::string(message.method_string());
    request_.target = std::string(message.target());
    const auto question = request_.target.find('?');
    request_.path = request_.target.substr(0, question);
    if (question != std::string::npos) request_.query = request_.target.substr(question + 1);
    for (const auto& field : message) {
      request_.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    keepAlive_ = message.keep_alive();
    headOnly_ = request_.method == "HEAD";
    bodyUnread_ = false;

    Action action;
    try {
      action = core_->handler(request_);
    } catch (const std::exception& e) {
      action = Reply::error(500, std::string("internal error: ") + e.what());
    }
    std::visit([this](auto& decided) { carryOut(decided); }, action);
  }

  // ---- Carrying out the handler's decision -----------------------------------

  void carryOut(Reply& reply) {
    bodyUnread_ = !parser_->is_done();
    write(std::move(reply));
  }

  void carryOut(ReadBody& read) {
    pending_ = std::move(read);
    body_.clear();
    const auto expect = request_.header("Expect");
    if (expect && equalsIgnoringCase(*expect, "100-continue") && !parser_->is_done()) {
      interim_ = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(interim_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->close();
        self->readBodyPart();
      });
      return;
    }
    readBodyPart();
  }

  void carryOut(OpenStream& open) {
    state_ = State::kStreaming;
    streamHead_.result(open.head.status);
    streamHead_.version(11);
    for (const auto& [name, value] : open.head.headers) streamHead_.set(name, value);
    streamHead_.keep_alive(false);  // the body runs until the connection closes
    headSerializer_.emplace(streamHead_);
    // Attached before the head goes out, so that nothing emitted after the
    // client has seen the head can miss it; what arrives meanwhile waits in the
    // outbox until the head is written.
    writing_ = true;
    if (open.attach) open.attach(shared_from_this());
    bhttp::async_write_header(stream_, *headSerializer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->watchForHangUp();
      self->flush();
    });
  }

  // ---- The body, counted by us so that reading stops exactly at the limit ----

  void readBodyPart() {
    if (parser_->is_done()) return finishBody(std::move(body_));
    parser_->get().body().data = chunk_;
    parser_->get().body().size = sizeof chunk_;
    bhttp::async_read_some(stream_, buffer_, *parser_,
                           beast::bind_front_handler(&Session::onBodyPart, shared_from_this()));
  }

  void onBodyPart(beast::error_code ec, std::size_t) {
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      bodyUnread_ = true;
      return finishBody(tpack::Fail("read body: " + ec.message()));
    }
    const std::size_t got = sizeof chunk_ - parser_->get().body().size;
    const std::size_t room = pending_.limit - body_.size();
    body_.append(chunk_, std::min(got, room));
    if (got > room || (body_.size() == pending_.limit && !parser_->is_done())) {
      bodyUnread_ = true;  // the rest stays unread; the connection closes after the reply
      return finishBody(std::move(body_));
    }
    readBodyPart();
  }

  void finishBody(tpack::Result<std::string> body) {
    if (!pending_.runAside) return write(callThen(pending_.then, std::move(body)));

    {
      const std::lock_guard lock(core_->mu);
      ++core_->asideRunning;
    }
    std::thread([self = shared_from_this(), then = std::move(pending_.then), body = std::move(body)]() mutable {
      auto reply = callThen(then, std::move(body));
      auto core = self->core_;
      {
        // Hand our reference to the queued handler before we count ourselves
        // out, so that no Session outlives the Server through this thread.
        auto executor = self->stream_.get_executor();
        net::post(executor, [self = std::move(self), reply = std::move(reply)]() mutable { self->write(std::move(reply)); });
      }
      const std::lock_guard lock(core->mu);
      --core->asideRunning;
      core->changed.notify_all();
    }).detach();
  }

  static Reply callThen(const std::function<Reply(tpack::Result<std::string>)>& then, tpack::Result<std::string> body) {
    try {
      return then(std::move(body));
    } catch (const std::exception& e) {
      return Reply::error(500, std::string("internal error: ") + e.what());
    }
  }

  // ---- Writing the reply -------------------------------------------------------

  void replyAndClose(Reply reply) {
    state_ = State::kBusy;
    keepAlive_ = false;
    headOnly_ = false;
    write(std::move(reply));
  }

  void write(Reply reply) {
    closeAfter_ = bodyUnread_ || !keepAlive_ || core_->stopping;
    response_.emplace(static_cast<bhttp::status>(reply.status), 11);
    for (const auto& [name, value] : reply.headers) response_->set(name, value);
    response_->body() = std::move(reply.body);
    response_->keep_alive(!closeAfter_);
    response_->prepare_payload();
    serializer_.emplace(*response_);
    auto done = beast::bind_front_handler(&Session::onWritten, shared_from_this());
    if (headOnly_) {
      bhttp::async_write_header(stream_, *serializer_, std::move(done));
    } else {
      bhttp::async_write(stream_, *serializer_, std::move(done));
    }
  }

  void onWritten(beast::error_code ec, std::size_t) {
    serializer_.reset();
    response_.reset();
    if (ec) return close();
    if (closeAfter_) return closeGracefully();
    awaitNextRequest();
  }

  // Stops sending, then reads what the client still sends for a moment, so that
  // the reply arrives instead of being cut off by a reset.
  void closeGracefully() {
    state_ = State::kClosed;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kDrainTime);
    drain();
  }

  void drain() {
    stream_.async_read_some(net::buffer(chunk_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->drain();
    });
  }

  // ---- Streams -----------------------------------------------------------------

  void watchForHangUp() {
    stream_.async_read_some(net::buffer(chunk_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->watchForHangUp();  // whatever the client sends on a stream is ignored
    });
  }

  void flush() {
    if (outbox_.empty() || state_ != State::kStreaming) {
      writing_ = false;
      return;
    }
    writing_ = true;
    net::async_write(stream_, net::buffer(outbox_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->outbox_.pop_front();
      self->flush();
    });
  }

  void close() {
    if (state_ == State::kClosed && closed_) return;
    state_ = State::kClosed;
    closed_ = true;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  std::shared_ptr<Server::Core> core_;  // declared first: the socket goes before its io_context
  Connection stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  State state_ = State::kWaiting;
  std::atomic<bool> closed_ = false;

  Request request_;
  bool keepAlive_ = false;
  bool headOnly_ = false;
  bool bodyUnread_ = false;
  bool closeAfter_ = false;

  ReadBody pending_;
  std::string body_;
  std::string interim_;
  char chunk_[kChunkSize];

  std::optional<bhttp::response<bhttp::string_body>> response_;
  std::optional<bhttp::response_serializer<bhttp::string_body>> serializer_;

  bhttp::response<bhttp::empty_body> streamHead_;
  std::optional<bhttp::response_serializer<bhttp::empty_body>> headSerializer_;
  std::deque<std::string> outbox_;
  bool writing_ = false;
};

void Server::Core::drain() {
  std::vector<std::shared_ptr<Session>> live;
  {
    const std::lock_guard lock(mu);
    for (auto& weak : sessions) {
      if (auto session = weak.lock()) live.push_back(std::move(session));
    }
  }
  for (auto& session : live) session->closeNow();
  live.clear();
  ioc.restart();
  while (ioc.poll() > 0) {
  }
}

void Server::Core::accept() {
  acceptor.async_accept(net::make_strand(ioc.get_executor()), [this](beast::error_code ec, Socket socket) {
    if (ec == net::error::operation_aborted || stopping) return;
    if (!ec) {
      auto session = std::make_shared<Session>(std::move(socket), shared_from_this());
      {
        const std::lock_guard lock(mu);
        sessions.remove_if([](const std::weak_ptr<Session>& s) { return s.expired(); });
        sessions.push_back(session);
      }
      session->start();
    }
    accept();
  });
}

// ---- Request and Reply ----------------------------------------------------------

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalsIgnoringCase(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::optional<std::string_view> Request::queryParam(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const auto pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

bool SameSecret(std::string_view sent, std::string_view expected) {
  if (sent.empty() || sent.size() != expected.size()) return false;
  return CRYPTO_memcmp(sent.data(), expected.data(), expected.size()) == 0;
}

Reply Reply::error(unsigned status, std::string_view message) {
  return {status,
          {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
          std::string(message) + "\n"};
}

Reply Reply::json(unsigned status, std::string_view document) {
  return {status, {{"Content-Type", "application/json"}}, std::string(document) + "\n"};
}

// ---- Server -------------------------------------------------------------------------

tpack::Result<std::unique_ptr<Server>> Server::listen(std::uint16_t port, Handler handler, Options options) {
  auto core = std::make_shared<Core>();
  core->handler = std::move(handler);
  core->options = options;
  const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
  beast::error_code ec;
  const auto fail = [&](std::string_view step) {
    return tpack::Fail(tpack::Error("listen tcp 127.0.0.1:" + std::to_string(port) + ": " + std::string(step) + ": " +
                                        ec.message(),
                                    std::error_code(ec.value(), std::generic_category())));
  };
  core->acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("socket");
  core->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  core->acceptor.bind(endpoint, ec);
  if (ec) return fail("bind");
  core->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return std::unique_ptr<Server>(new Server(std::move(core)));
}

Server::Server(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Server::~Server() {
  shutdown(std::chrono::milliseconds(0));
  {
    // A handler running aside hands its reply to the io_context when done:
    // wait for it, so that its handler is drained below instead of lingering.
    std::unique_lock lock(core_->mu);
    core_->changed.wait(lock, [&] { return core_->asideRunning == 0; });
  }
  core_->drain();
}

std::uint16_t Server::port() const {
  beast::error_code ec;
  return core_->acceptor.local_endpoint(ec).port();
}

void Server::start() {
  {
    const std::lock_guard lock(core_->mu);
    if (core_->started || core_->stopped) return;
    core_->started = true;
  }
  core_->accept();
  for (int i = 0; i < std::max(1, core_->options.threads); ++i) {
    core_->threads.emplace_back([core = core_.get()] { core->ioc.run(); });
  }
}

void Server::shutdown(std::chrono::milliseconds grace) {
  {
    const std::lock_guard lock(core_->mu);
    if (core_->stopped) return;
    core_->stopped = true;
  }
  core_->stopping = true;
  net::post(core_->ioc, [core = core_.get()] {
    beast::error_code ignored;
    core->acceptor.close(ignored);
  });

  std::vector<std::shared_ptr<Session>> live;
  {
    const std::lock_guard lock(core_->mu);
    for (auto& weak : core_->sessions) {
      if (auto session = weak.lock()) live.push_back(std::move(session));
    }
  }
  for (auto& session : live) session->closeIfIdle();
  live.clear();

  if (!core_->threads.empty()) {
    std::unique_lock lock(core_->mu);
    core_->changed.wait_for(lock, grace, [&] { return core_->liveSessions == 0; });
  }
  core_->ioc.stop();
  for (auto& thread : core_->threads) thread.join();
  core_->threads.clear();
  beast::error_code ignored;
  core_->acceptor.close(ignored);
}

}  // namespace http
