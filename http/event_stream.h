// An event stream: a connection whose request a handler answered with
// OpenStream, taken over from its request session. It writes the head, then
// every chunk sent to it, in order, until the client hangs up, falls more than
// the backlog behind, or the server shuts down. Nothing the client sends counts
// as a request any more: reads only watch for the hang-up.
//
// Lifetime: owned by its queued handlers (the hang-up watch keeps one queued
// while the connection is open) and by whoever it was attached to; the Core
// holds a weak reference, for a shutdown. Threads: send() from any thread;
// everything else runs on the connection's strand.
#pragma once

#include <atomic>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "listener.h"

namespace http {

class EventStream final : public Session, public Stream, public std::enable_shared_from_this<EventStream> {
 public:
  EventStream(Socket socket, CapSlot slot, std::shared_ptr<Server::Core> core);

  // On the strand: hands the stream to `open.attach`, then writes the head.
  void open(OpenStream open);

  bool send(std::string chunk) override;
  void closeForShutdown() override;
  void closeNow() override { close(); }

 private:
  void watchForHangUp();
  void flush();
  void close();

  CapSlot slot_;  // before the socket: given back once its descriptor is
  Socket socket_;
  boost::beast::http::response<boost::beast::http::empty_body> head_;
  std::optional<boost::beast::http::response_serializer<boost::beast::http::empty_body>> headSerializer_;
  std::deque<std::string> outbox_;
  std::atomic<std::size_t> queued_ = 0;  // bytes sent to the stream and not yet written
  // A write is under way; the head's, at first, so that chunks sent meanwhile
  // wait in the outbox.
  bool writing_ = true;
  std::atomic<bool> gone_ = false;  // the socket is closed
  char incoming_[4096];  // what the client sends, read only to see it hang up
};

}  // namespace http
