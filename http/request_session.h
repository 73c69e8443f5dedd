// One connection's requests, one after another, in Beast's plain sequence:
// read a header; settle the body (its limit, an interim 100 Continue); read the
// body; hand the request to the handler; write its reply; then wait for the
// next request, or close. A handler that opens an event stream ends the
// sequence: the socket moves to an EventStream, and this session ends with its
// last queued handler.
//
// Lifetime: owned by the handlers queued for it and by a job running aside
// until that job hands its reply back; the Core holds weak references only.
// Threads: everything runs on the connection's strand, except closeIfIdle and
// closeForShutdown, which post themselves there, and closeNow, for a drain
// that no pool thread runs.
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "listener.h"

namespace http {

class RequestSession final : public Session, public std::enable_shared_from_this<RequestSession> {
 public:
  RequestSession(Socket socket, CapSlot slot, std::shared_ptr<Server::Core> core);
  ~RequestSession() override;

  // Reads the first request; the Core has marked the session as waiting.
  void start();

  // For the Core, under its lock: the session leaves the idle list, to be closed.
  void dropIdleEntry() { idleEntry_.reset(); }

  // Whether the session counts among those the Core may close to make room:
  // from the accept, or the end of a reply, until a request arrives. The Core
  // marks a new one as it accepts it, so the list keeps the order of arrival.
  void waitingForRequest(bool waiting);

  // For making room under the cap: closes the connection if it still waits for
  // a request. One whose request has begun to arrive meanwhile is kept.
  void closeIfIdle();
  void closeForShutdown() override;
  void closeNow() override { close(); }

 private:
  using TcpStream = boost::beast::basic_stream<tcp, Strand>;
  static constexpr std::size_t kHeaderLimit = 64 * 1024;
  static constexpr std::size_t kChunkSize = 64 * 1024;
  // The parser needs a header, a chunk's size line (with any extensions) or the
  // trailer whole in the read buffer, and only the header has a limit of its
  // own in Beast: this bound on the buffer is the others'. Past it a read fails.
  static constexpr std::size_t kReadBufferLimit = kHeaderLimit + kChunkSize;

  // The header.
  void newParser();
  void readHeader();
  void awaitNextRequest();
  void takeBufferedHeader();
  void onHeader(boost::beast::error_code ec, std::size_t);

  // The handler's decision.
  void carryOut(Reply& reply);
  void carryOut(ReadBody& read);
  void carryOut(OpenStream& open);

  // The body.
  void readBodyPart();
  void onBodyPart(boost::beast::error_code ec, std::size_t);
  void streamBodyPart(std::size_t got);
  void finishBody(tpack::Result<std::string> body);

  // The reply.
  void respond(Reply reply);
  void replyAndClose(Reply reply);
  void write(Reply reply, bool keepAlive, bool headOnly);
  void writeFile(Reply reply, bool keepAlive, bool headOnly);
  void onWritten(bool keepAlive, boost::beast::error_code ec, std::size_t);
  void closeGracefully();
  void discardInput();
  void close();

  CapSlot slot_;  // before the socket: given back once its descriptor is
  TcpStream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::buffer_body>> parser_;
  // Whose turn it is on the connection. While the client's, a shutdown closes
  // it now; while the server's, after the reply.
  enum class Turn {
    kRequest,  // from the start, or the end of a reply, until a header is read
    kBody,  // the body the handler asked for, after any 100 Continue
    kReply,  // the reply is built, perhaps aside, and written
  };
  Turn turn_ = Turn::kRequest;
  Server::Core::IdleEntry idleEntry_;  // under the Core's lock

  Request request_;
  // Set once the request's body is known to stay (partly) unread, or the
  // request is refused for want of a thread: the reply ends the connection.
  bool endAfterReply_ = false;
  ReadBody pending_;
  std::string body_;
  std::uint64_t streamed_ = 0;  // bytes handed to pending_.sink
  char chunk_[kChunkSize];

  const boost::beast::http::response<boost::beast::http::empty_body> continue_{boost::beast::http::status::continue_,
                                                                               11};
  std::optional<boost::beast::http::response<boost::beast::http::string_body>> response_;
  std::optional<boost::beast::http::response_serializer<boost::beast::http::string_body>> serializer_;
  // A reply whose body is a file (Reply::file) takes these instead.
  std::optional<boost::beast::http::response<boost::beast::http::file_body>> fileResponse_;
  std::optional<boost::beast::http::response_serializer<boost::beast::http::file_body>> fileSerializer_;
};

}  // namespace http
