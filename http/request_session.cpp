#include "request_session.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <limits>
#include <variant>

#include "event_stream.h"
#include "tpack/text.h"

namespace http {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// How long a closing connection reads what its client still sends.
constexpr std::chrono::milliseconds kDrainTime{500};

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
      if (rest.size() >= known.size() && tpack::EqualsIgnoringAsciiCase(rest.substr(0, known.size()), known)) {
        scheme = known;
      }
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

Reply callThen(const std::function<Reply(tpack::Result<std::string>)>& then, tpack::Result<std::string> body) {
  try {
    return then(std::move(body));
  } catch (const std::exception& e) {
    return Reply::error(500, std::string("internal error: ") + e.what());
  }
}

}  // namespace

RequestSession::RequestSession(Socket socket, CapSlot slot, std::shared_ptr<Server::Core> core)
    : Session(std::move(core)), slot_(std::move(slot)), stream_(std::move(socket)), buffer_(kReadBufferLimit) {}

RequestSession::~RequestSession() { core_->leaveIdle(idleEntry_); }

void RequestSession::start() {
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    if (self->core_->stopping()) return self->close();
    self->newParser();
    self->readHeader();
  });
}

void RequestSession::waitingForRequest(bool waiting) {
  if (waiting) {
    core_->joinIdle(weak_from_this(), idleEntry_);
  } else {
    core_->leaveIdle(idleEntry_);
  }
}

void RequestSession::closeIfIdle() {
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    if (self->turn_ == Turn::kRequest) self->close();
  });
}

void RequestSession::closeForShutdown() {
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    if (self->turn_ != Turn::kReply) self->close();
  });
}

// ---- The header --------------------------------------------------------------

void RequestSession::newParser() {
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());  // our own count stops the body
}

// Reads the rest of the header against the deadline, counted from now.
void RequestSession::readHeader() {
  stream_.expires_after(core_->options().headerTimeout);
  bhttp::async_read_header(stream_, buffer_, *parser_,
                           beast::bind_front_handler(&RequestSession::onHeader, shared_from_this()));
}

// On a kept-alive connection the deadline starts with the next request's first
// byte: an idle connection may wait as long as it likes. A header that arrives
// whole with those first bytes, as nearly every one does, is taken at once and
// needs no deadline, which spares arming and cancelling a timer per request.
void RequestSession::awaitNextRequest() {
  turn_ = Turn::kRequest;
  if (core_->stopping()) return close();
  newParser();
  if (buffer_.size() > 0) return takeBufferedHeader();  // pipelined bytes already here
  stream_.expires_never();
  waitingForRequest(true);
  stream_.async_read_some(buffer_.prepare(kChunkSize),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            if (ec || !self->stream_.socket().is_open()) return self->close();
                            self->waitingForRequest(false);
                            self->buffer_.commit(n);
                            self->takeBufferedHeader();
                          });
}

void RequestSession::takeBufferedHeader() {
  beast::error_code ec;
  buffer_.consume(parser_->put(buffer_.data(), ec));
  if (ec == bhttp::error::need_more) return readHeader();
  onHeader(ec, 0);
}

void RequestSession::onHeader(beast::error_code ec, std::size_t) {
  stream_.expires_never();
  if (!stream_.socket().is_open()) return;  // closed to make room while it read
  turn_ = Turn::kReply;
  waitingForRequest(false);
  if (ec == bhttp::error::header_limit) return replyAndClose(Reply::error(431, "request header too large"));
  if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted ||
      ec == net::error::eof || ec == net::error::connection_reset) {
    return close();
  }
  if (ec) return replyAndClose(Reply::error(400, "bad request"));

  const auto& message = parser_->get();
  request_ = Request{};
  request_.method = std::string(message.method_string());
  request_.target = std::string(message.target());
  int hosts = 0;
  for (const auto& field : message) {
    request_.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    if (field.name() == bhttp::field::host && hosts++ == 0) request_.host = std::string(field.value());
  }
  if (hosts > 1 || (hosts == 0 && message.version() >= 11))
    return replyAndClose(Reply::error(400, "bad request: host"));
  if (!splitTarget(request_)) return replyAndClose(Reply::error(400, "bad request: target"));
  endAfterReply_ = false;

  Action action;
  try {
    action = core_->handle(request_);
  } catch (const std::exception& e) {
    action = Reply::error(500, std::string("internal error: ") + e.what());
  }
  std::visit([this](auto& decided) { carryOut(decided); }, action);
}

// ---- The handler's decision -------------------------------------------------------

void RequestSession::carryOut(Reply& reply) {
  if (!parser_->is_done()) endAfterReply_ = true;  // the body stays unread
  respond(std::move(reply));
}

void RequestSession::carryOut(ReadBody& read) {
  pending_ = std::move(read);
  body_.clear();
  streamed_ = 0;
  turn_ = Turn::kBody;
  const auto expect = request_.header("Expect");
  if (expect && tpack::EqualsIgnoringAsciiCase(*expect, "100-continue") && !parser_->is_done()) {
    bhttp::async_write(stream_, continue_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->readBodyPart();
    });
    return;
  }
  readBodyPart();
}

// The connection now belongs to the stream: its socket and its place under the
// cap move there, whatever the client sent past the header is left unread, and
// this session ends once the handlers that hold it have run.
void RequestSession::carryOut(OpenStream& open) {
  auto stream = std::make_shared<EventStream>(stream_.release_socket(), std::move(slot_), core_);
  core_->adopt(stream);
  stream->open(std::move(open));
}

// ---- The body, counted by us so that reading stops exactly at the limit --------

void RequestSession::readBodyPart() {
  if (parser_->is_done()) return finishBody(std::move(body_));
  parser_->get().body().data = chunk_;
  parser_->get().body().size = sizeof chunk_;
  bhttp::async_read_some(stream_, buffer_, *parser_,
                         beast::bind_front_handler(&RequestSession::onBodyPart, shared_from_this()));
}

void RequestSession::onBodyPart(beast::error_code ec, std::size_t) {
  if (!stream_.socket().is_open()) return;  // closed by a shutdown: the handler never sees this body
  if (ec == bhttp::error::need_buffer) ec = {};
  if (ec) {
    endAfterReply_ = true;
    return finishBody(tpack::Fail("read body: " + ec.message()));
  }
  const std::size_t got = sizeof chunk_ - parser_->get().body().size;
  if (pending_.sink) return streamBodyPart(got);
  const std::size_t room = pending_.limit - body_.size();
  body_.append(chunk_, std::min(got, room));
  if (got > room || (body_.size() == pending_.limit && !parser_->is_done())) {
    endAfterReply_ = true;  // the rest stays unread
    return finishBody(std::move(body_));
  }
  readBodyPart();
}

void RequestSession::streamBodyPart(std::size_t got) {
  streamed_ += got;
  if (streamed_ > pending_.limit) {
    endAfterReply_ = true;  // the rest stays unread
    return finishBody(tpack::Fail(tpack::Error("body over " + std::to_string(pending_.limit) + " bytes",
                                               std::make_error_code(std::errc::file_too_large))));
  }
  if (got > 0) {
    if (auto taken = pending_.sink(std::string_view(chunk_, got)); !taken) {
      endAfterReply_ = true;
      return finishBody(tpack::Fail(taken.error()));
    }
  }
  readBodyPart();
}

void RequestSession::finishBody(tpack::Result<std::string> body) {
  turn_ = Turn::kReply;
  pending_.sink = nullptr;  // what it holds belongs to `then` from here on
  // Past the shutdown's deadline the Server drains what is left on the calling
  // thread: nothing starts to run aside any more.
  if (core_->finished()) return close();
  if (!pending_.aside) return respond(callThen(pending_.then, std::move(body)));

  core_->beginAside();
  // Counted as the io_context's work until the reply is queued: with the
  // acceptor closed at shutdown and this connection waiting on no socket, the
  // pool's threads would otherwise find nothing to do and return, and the reply
  // would never be written.
  auto work = net::make_work_guard(stream_.get_executor());
  auto job = [self = shared_from_this(), then = std::move(pending_.then), body = std::move(body),
              work = std::move(work)]() mutable {
    auto reply = callThen(then, std::move(body));
    auto core = self->core_;
    {
      // Hand our reference to the queued handler before we count ourselves
      // out, so that no session outlives the Server through this job.
      auto executor = self->stream_.get_executor();
      net::post(executor,
                [self = std::move(self), reply = std::move(reply)]() mutable { self->respond(std::move(reply)); });
      work.reset();
    }
    core->endAside();
  };
  if (!pending_.aside(std::move(job))) {
    core_->endAside();
    endAfterReply_ = true;
    respond(Reply::error(503, "shutting down"));
  }
}

// ---- The reply -----------------------------------------------------------------------

// The reply to the request whose header was read last. The connection ends
// after it when the client asks so, when body bytes stay unread, when the reply
// refuses the client (400, 401, 403: no second try on the same connection), or
// when the server stops.
void RequestSession::respond(Reply reply) {
  const bool refused = reply.status == 400 || reply.status == 401 || reply.status == 403;
  const bool keepAlive = !endAfterReply_ && !refused && !core_->stopping() && parser_->get().keep_alive();
  write(std::move(reply), keepAlive, request_.method == "HEAD");
}

// The reply to a header that cannot be served; the connection ends after it.
void RequestSession::replyAndClose(Reply reply) { write(std::move(reply), false, false); }

void RequestSession::write(Reply reply, bool keepAlive, bool headOnly) {
  if (reply.file) return writeFile(std::move(reply), keepAlive, headOnly);
  response_.emplace(static_cast<bhttp::status>(reply.status), 11);
  for (const auto& [name, value] : reply.headers) response_->set(name, value);
  response_->body() = std::move(reply.body);
  response_->keep_alive(keepAlive);
  response_->prepare_payload();
  serializer_.emplace(*response_);
  auto done = beast::bind_front_handler(&RequestSession::onWritten, shared_from_this(), keepAlive);
  if (headOnly) {
    bhttp::async_write_header(stream_, *serializer_, std::move(done));
  } else {
    bhttp::async_write(stream_, *serializer_, std::move(done));
  }
}

void RequestSession::writeFile(Reply reply, bool keepAlive, bool headOnly) {
  beast::file_posix file;
  file.native_handle(reply.file->release());
  fileResponse_.emplace(static_cast<bhttp::status>(reply.status), 11);
  for (const auto& [name, value] : reply.headers) fileResponse_->set(name, value);
  beast::error_code ec;
  fileResponse_->body().reset(std::move(file), ec);
  if (ec) {
    fileResponse_.reset();
    return write(Reply::error(500, "read: " + ec.message()), false, headOnly);
  }
  fileResponse_->keep_alive(keepAlive);
  fileResponse_->prepare_payload();
  fileSerializer_.emplace(*fileResponse_);
  auto done = beast::bind_front_handler(&RequestSession::onWritten, shared_from_this(), keepAlive);
  if (headOnly) {
    bhttp::async_write_header(stream_, *fileSerializer_, std::move(done));
  } else {
    bhttp::async_write(stream_, *fileSerializer_, std::move(done));
  }
}

void RequestSession::onWritten(bool keepAlive, beast::error_code ec, std::size_t) {
  serializer_.reset();
  response_.reset();
  fileSerializer_.reset();
  fileResponse_.reset();
  if (ec) return close();
  if (!keepAlive) return closeGracefully();
  awaitNextRequest();
}

// Stops sending, then reads what the client still sends for a moment, so that
// the reply arrives instead of being cut off by a reset.
void RequestSession::closeGracefully() {
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(kDrainTime);
  discardInput();
}

void RequestSession::discardInput() {
  stream_.async_read_some(net::buffer(chunk_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) return self->close();
    self->discardInput();
  });
}

void RequestSession::close() {
  waitingForRequest(false);
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.socket().close(ignored);
  slot_.giveBack();
}

}  // namespace http
