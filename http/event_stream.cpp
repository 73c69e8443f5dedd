#include "event_stream.h"

namespace http {

namespace {

namespace bhttp = boost::beast::http;

// What a stream may hold for a client that does not read: past it the client
// has stopped reading, and a page reconnects and asks for what it needs.
constexpr std::size_t kStreamBacklog = 4 << 20;

}  // namespace

EventStream::EventStream(Socket socket, CapSlot slot, std::shared_ptr<Server::Core> core)
    : Session(std::move(core)), slot_(std::move(slot)), socket_(std::move(socket)) {}

void EventStream::open(OpenStream open) {
  head_.result(open.head.status);
  head_.version(11);
  for (const auto& [name, value] : open.head.headers) head_.set(name, value);
  head_.keep_alive(false);  // the body runs until the connection closes
  headSerializer_.emplace(head_);
  // Attached before the head goes out, so that nothing emitted after the
  // client has seen the head can miss it.
  if (open.attach) open.attach(shared_from_this());
  bhttp::async_write_header(socket_, *headSerializer_,
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->watchForHangUp();
                              self->flush();
                            });
}

bool EventStream::send(std::string chunk) {
  if (gone_) return false;
  // Counted here rather than in the outbox, so that chunks on their way to the
  // strand count too. One chunk always fits, however large.
  const std::size_t size = chunk.size();
  const std::size_t before = queued_.fetch_add(size);
  if (before > 0 && before + size > kStreamBacklog) {
    queued_ -= size;
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
    return false;
  }
  net::post(socket_.get_executor(), [self = shared_from_this(), chunk = std::move(chunk)]() mutable {
    if (self->gone_) {
      self->queued_ -= chunk.size();
      return;
    }
    self->outbox_.push_back(std::move(chunk));
    if (!self->writing_) self->flush();
  });
  return true;
}

void EventStream::closeForShutdown() {
  net::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
}

void EventStream::watchForHangUp() {
  socket_.async_read_some(net::buffer(incoming_),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                            if (ec) return self->close();
                            self->watchForHangUp();
                          });
}

void EventStream::flush() {
  if (outbox_.empty() || gone_) {
    writing_ = false;
    return;
  }
  writing_ = true;
  net::async_write(socket_, net::buffer(outbox_.front()),
                   [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                     if (ec) return self->close();
                     self->queued_ -= self->outbox_.front().size();
                     self->outbox_.pop_front();
                     self->flush();
                   });
}

void EventStream::close() {
  gone_ = true;
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  slot_.giveBack();
}

}  // namespace http
