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
// Bounds: the Core counts open sockets and keeps the sessions that wait for a
// request in the order they began to wait, so the one that has waited longest
// is closed first when room is needed. The acceptor and its retry timer live on
// a strand of their own; a session that closes wakes a paused acceptor there.
//
// Threads: the pool's threads share one io_context and each connection runs on
// a strand of it, so whichever thread is free serves whichever connection is
// ready. An event loop per thread, each keeping its own connections, serves
// more requests a second, but whenever the machine preempts one of its threads
// half the connections wait for it (README, Performance).
#include "http/server.h"

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without including it

#include <algorithm>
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
#include <sys/resource.h>
#include <thread>

#include "tpack/text.h"

namespace http {

std::optional<std::string> PercentDecoded(std::string_view path) {
  std::string decoded;
  decoded.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      decoded += path[i];
      continue;
    }
    if (i + 2 >= path.size()) return std::nullopt;
    const int high = tpack::HexDigitValue(path[i + 1]), low = tpack::HexDigitValue(path[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return decoded;
}

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
// Executors by their concrete type: the type-erased default costs an
// allocation and an indirect call on every operation.
using Strand = net::strand<net::io_context::executor_type>;
using Socket = net::basic_stream_socket<tcp, Strand>;
using Connection = beast::basic_stream<tcp, Strand>;
using Acceptor = net::basic_socket_acceptor<tcp, Strand>;
using Timer = net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>, Strand>;

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kChunkSize = 64 * 1024;
// The parser needs a header, a chunk's size line (with any extensions) or the
// trailer whole in the read buffer, and only the header has a limit of its own
// in Beast: this bound on the buffer is the others'. Past it a read fails.
constexpr std::size_t kReadBufferLimit = kHeaderLimit + kChunkSize;
// What an event stream may hold for a client that does not read: past it the
// client has stopped reading, and a page reconnects and asks for what it needs.
constexpr std::size_t kStreamBacklog = 4 << 20;
constexpr std::chrono::milliseconds kDrainTime{500};
// The pause after a failed accept doubles from the first to the last, as Go's
// server does; a connection that closes ends it early.
constexpr std::chrono::milliseconds kFirstAcceptPause{5};
constexpr std::chrono::milliseconds kLastAcceptPause{1000};
constexpr std::size_t kDescriptorsForFiles = 64;
constexpr std::size_t kMostConnections = 1024;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return beast::iequals(a, b);
}

std::size_t defaultMaxConnections() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMostConnections;
  const auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t share = descriptors > kDescriptorsForFiles ? (descriptors - kDescriptorsForFiles) / 2 : 0;
  return std::clamp<std::size_t>(share, 8, kMostConnections);
}

// Fills the request's path, query and host from its target: origin form
// "/path?query", absolute form "http://host:port/path?query" (any letter case
// in the scheme; an empty path is "/"), or "*". False for anything else, or an
// absolute target that names a user or no host (RFC 9110 counts user
// information as an error).
bool splitTarget(Request& request) {
  std::string_view rest = request.target;
  if (rest != "*" && !rest.starts_with('/')) {
    std::string_view scheme;
    for (const std::string_view known : {"http://", "https://"}) {
      if (rest.size() >= known.size() && equalsIgnoringCase(rest.substr(0, known.size()), known)) scheme = known;
    }
    if (scheme.empty()) return false;
    rest.remove_prefix(scheme.size());
    const auto authorityEnd = std::min(rest.find_first_of("/?"), rest.size());
    const auto authority = rest.substr(0, authorityEnd);
    if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
    request.host = std::string(authority);
    rest.remove_prefix(authorityEnd);
  }
  const auto question = rest.find('?');
  auto path = PercentDecoded(rest.substr(0, question));
  if (!path) return false;
  request.path = path->empty() ? "/" : std::move(*path);
  request.query = question == std::string_view::npos ? "" : std::string(rest.substr(question + 1));
  return true;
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
  std::size_t openConnections = 0;
  // Sessions waiting for a request, in the order they began to wait. Each
  // session erases its own entry; an expired one is never erased by another.
  std::list<std::weak_ptr<Session>> idle;
  // Accepted past the cap with none idle to make room: served once one ends.
  std::shared_ptr<Session> parked;
  bool acceptPaused = false;
  std::atomic<bool> stopping = false;
  std::atomic<bool> finished = false;  // the pool's threads have ended
  bool started = false;
  bool stopped = false;

  Handler handler;
  Options options;
  net::io_context ioc;
  Strand acceptStrand{net::make_strand(ioc)};
  Acceptor acceptor{acceptStrand};
  Timer acceptRetry{acceptStrand};
  std::chrono::milliseconds acceptPause{0};  // on acceptStrand
  std::vector<std::thread> threads;

  // On acceptStrand: accepts the next connection, or makes room for it first.
  void accept();
  void onAccepted(beast::error_code ec, Socket socket);
  // On acceptStrand: accept() again after the pause, or once a connection closes.
  void pauseAccepting();
  // A session's socket has closed; any thread.
  void connectionClosed();
  // Under the lock: a paused acceptor tries again now.
  void wakeAcceptor();
  // Closes the session that has waited longest for a request; false when none waits.
  bool closeOldestIdle();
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
    {
      const std::lock_guard lock(core_->mu);
      if (idleEntry_) core_->idle.erase(*idleEntry_);
      --core_->liveSessions;
      core_->changed.notify_all();
    }
    if (!closed_) core_->connectionClosed();
  }

  void start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->state_ = State::kWaiting;
      if (self->core_->stopping) return self->close();
      self->newParser();
      self->readHeader();
    });
  }

  // For the Core, under its lock: the session leaves the idle list, to be closed.
  void dropIdleEntry() { idleEntry_.reset(); }

  // Whether the session counts among those the Core may close to make room:
  // from the accept, or the end of a reply, until a request arrives. The Core
  // marks a new one as it accepts it, so the list keeps the order of arrival.
  void waitingForRequest(bool waiting) {
    const std::lock_guard lock(core_->mu);
    if (waiting && !idleEntry_) {
      idleEntry_ = core_->idle.insert(core_->idle.end(), weak_from_this());
      core_->wakeAcceptor();  // it can make room now
    } else if (!waiting && idleEntry_) {
      core_->idle.erase(*idleEntry_);
      idleEntry_.reset();
    }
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
    // Counted here rather than in the outbox, so that chunks on their way to
    // the strand count too. One chunk always fits, however large.
    const std::size_t size = chunk.size();
    const std::size_t before = queued_.fetch_add(size);
    if (before > 0 && before + size > kStreamBacklog) {
      queued_ -= size;
      net::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
      return false;
    }
    net::post(stream_.get_executor(), [self = shared_from_this(), chunk = std::move(chunk)]() mutable {
      if (self->state_ != State::kStreaming) {
        self->queued_ -= chunk.size();
        return;
      }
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
    waitingForRequest(true);
    stream_.async_read_some(buffer_.prepare(kChunkSize), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec || self->state_ == State::kClosed) return self->close();
      self->waitingForRequest(false);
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
    if (state_ == State::kClosed) return close();  // closed to make room while it read
    waitingForRequest(false);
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
    int hosts = 0;
    for (const auto& field : message) {
      request_.headers.push_back({std::string(field.name_string()), std::string(field.value())});
      if (field.name() == bhttp::field::host && hosts++ == 0) request_.host = std::string(field.value());
    }
    if (hosts > 1 || (hosts == 0 && message.version() >= 11)) return replyAndClose(Reply::error(400, "bad request: host"));
    if (!splitTarget(request_)) return replyAndClose(Reply::error(400, "bad request: target"));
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
    // Past the shutdown's deadline the Server drains what is left on the
    // calling thread: nothing starts to run aside any more.
    if (core_->finished) return close();
    if (!pending_.aside) return write(callThen(pending_.then, std::move(body)));

    {
      const std::lock_guard lock(core_->mu);
      ++core_->asideRunning;
    }
    // Counted as the io_context's work until the reply is queued: with the
    // acceptor closed at shutdown and this connection waiting on no socket,
    // the pool's threads would otherwise find nothing to do and return, and
    // the reply would never be written.
    auto work = net::make_work_guard(stream_.get_executor());
    auto job = [self = shared_from_this(), then = std::move(pending_.then), body = std::move(body),
                work = std::move(work)]() mutable {
      auto reply = callThen(then, std::move(body));
      auto core = self->core_;
      {
        // Hand our reference to the queued handler before we count ourselves
        // out, so that no Session outlives the Server through this job.
        auto executor = self->stream_.get_executor();
        net::post(executor, [self = std::move(self), reply = std::move(reply)]() mutable { self->write(std::move(reply)); });
        work.reset();
      }
      const std::lock_guard lock(core->mu);
      --core->asideRunning;
      core->changed.notify_all();
    };
    if (!pending_.aside(std::move(job))) {
      {
        const std::lock_guard lock(core_->mu);
        --core_->asideRunning;
        core_->changed.notify_all();
      }
      keepAlive_ = false;
      write(Reply::error(503, "shutting down"));
    }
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
    const bool refused = reply.status == 400 || reply.status == 401 || reply.status == 403;
    closeAfter_ = bodyUnread_ || !keepAlive_ || refused || core_->stopping;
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
      self->queued_ -= self->outbox_.front().size();
      self->outbox_.pop_front();
      self->flush();
    });
  }

  void close() {
    state_ = State::kClosed;
    if (closed_.exchange(true)) return;
    waitingForRequest(false);
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
    core_->connectionClosed();
  }

  std::shared_ptr<Server::Core> core_;  // declared first: the socket goes before its io_context
  Connection stream_;
  beast::flat_buffer buffer_{kReadBufferLimit};
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  State state_ = State::kWaiting;
  std::atomic<bool> closed_ = false;  // the socket is closed
  std::optional<std::list<std::weak_ptr<Session>>::iterator> idleEntry_;  // under the Core's lock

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
  std::atomic<std::size_t> queued_ = 0;  // bytes sent to the stream and not yet written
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
  if (stopping) return;
  bool full = false;
  {
    const std::lock_guard lock(mu);
    // At the cap with every connection busy, none can make room: wait for one
    // to end or to turn idle. With one idle, accept: the newcomer displaces it.
    full = (openConnections >= options.maxConnections && idle.empty()) || parked;
    acceptPaused = full;
  }
  if (full) {
    acceptRetry.expires_after(kLastAcceptPause);
    acceptRetry.async_wait([this](beast::error_code) { accept(); });
    return;
  }
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, Socket socket) {
    onAccepted(ec, std::move(socket));
  });
}

void Server::Core::onAccepted(beast::error_code ec, Socket socket) {
  if (ec == net::error::operation_aborted || stopping) return;
  if (ec) {
    // Nearly always a lack of descriptors or memory, which an accept at once
    // would meet again (and again, with both cores busy): give back the oldest
    // idle connection's descriptor and try again after a pause.
    closeOldestIdle();
    return pauseAccepting();
  }
  acceptPause = std::chrono::milliseconds(0);
  auto session = std::make_shared<Session>(std::move(socket), shared_from_this());
  bool over = false;
  {
    const std::lock_guard lock(mu);
    over = ++openConnections > options.maxConnections;
    sessions.remove_if([](const std::weak_ptr<Session>& s) { return s.expired(); });
    sessions.push_back(session);
  }
  // Before the newcomer joins the idle list, so that it is never its own victim.
  if (over && !closeOldestIdle()) {
    // Every other connection turned busy since accept() looked.
    const std::lock_guard lock(mu);
    parked = std::move(session);
  } else {
    session->waitingForRequest(true);
    session->start();
  }
  accept();
}

void Server::Core::pauseAccepting() {
  acceptPause = acceptPause.count() == 0 ? kFirstAcceptPause : std::min(acceptPause * 2, kLastAcceptPause);
  {
    const std::lock_guard lock(mu);
    acceptPaused = true;
  }
  acceptRetry.expires_after(acceptPause);
  acceptRetry.async_wait([this](beast::error_code) { accept(); });
}

void Server::Core::wakeAcceptor() {
  // Under the lock, from a session's strand: the cancel runs on the acceptor's.
  if (acceptPaused && !stopping) net::post(acceptStrand, [this] { acceptRetry.cancel(); });
}

void Server::Core::connectionClosed() {
  std::shared_ptr<Session> unparked;
  {
    const std::lock_guard lock(mu);
    --openConnections;
    if (parked && openConnections <= options.maxConnections && !stopping) unparked = std::move(parked);
    wakeAcceptor();
  }
  if (unparked) {
    unparked->waitingForRequest(true);
    unparked->start();
  }
}

bool Server::Core::closeOldestIdle() {
  std::shared_ptr<Session> oldest;
  {
    const std::lock_guard lock(mu);
    for (auto entry = idle.begin(); entry != idle.end(); ++entry) {
      oldest = entry->lock();
      if (!oldest) continue;  // on its way out: its destructor erases the entry
      oldest->dropIdleEntry();
      idle.erase(entry);
      break;
    }
  }
  // Outside the lock: the last reference may go here, and ~Session takes it.
  if (!oldest) return false;
  oldest->closeIfIdle();
  return true;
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

Reply Reply::json(unsigned status, std::string document) {
  document += '\n';
  return {status, {{"Content-Type", "application/json"}}, std::move(document)};
}

// ---- Server -------------------------------------------------------------------------

tpack::Result<std::unique_ptr<Server>> Server::listen(std::uint16_t port, Handler handler, Options options) {
  auto core = std::make_shared<Core>();
  core->handler = std::move(handler);
  core->options = options;
  if (core->options.maxConnections == 0) core->options.maxConnections = defaultMaxConnections();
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
    if (core_->started || core_->stopped || core_->stopping) return;
    core_->started = true;
  }
  net::post(core_->acceptStrand, [core = core_.get()] { core->accept(); });
  for (int i = 0; i < std::max(1, core_->options.threads); ++i) {
    core_->threads.emplace_back([core = core_.get()] { core->ioc.run(); });
  }
}

void Server::beginShutdown() {
  if (core_->stopping.exchange(true)) return;
  net::post(core_->acceptStrand, [core = core_.get()] {
    beast::error_code ignored;
    core->acceptor.close(ignored);
    core->acceptRetry.cancel();
  });

  std::vector<std::shared_ptr<Session>> live;
  {
    const std::lock_guard lock(core_->mu);
    for (auto& weak : core_->sessions) {
      if (auto session = weak.lock()) live.push_back(std::move(session));
    }
    core_->parked.reset();  // among the live ones, so not the last reference
  }
  for (auto& session : live) session->closeIfIdle();
}

bool Server::shutdown(std::chrono::steady_clock::time_point deadline) {
  beginShutdown();
  {
    std::unique_lock lock(core_->mu);
    if (core_->stopped) return core_->asideRunning == 0;
    core_->stopped = true;
    if (!core_->threads.empty()) core_->changed.wait_until(lock, deadline, [&] { return core_->liveSessions == 0; });
  }
  core_->ioc.stop();
  for (auto& thread : core_->threads) thread.join();
  core_->threads.clear();
  core_->finished = true;
  beast::error_code ignored;
  core_->acceptor.close(ignored);
  const std::lock_guard lock(core_->mu);
  return core_->asideRunning == 0;
}

}  // namespace http
