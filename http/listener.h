// The listener and what it shares with the sessions it starts: the io_context
// and its pool of threads, the acceptor, the cap on open connections, and the
// registry through which shutdown reaches every session. Private to the server;
// Asio and Beast stay inside http/, as they compile slowly.
//
// Lifetimes: the Core is shared by the Server and every session, so a session
// that outlives the Server (a stream still held by whoever it was attached to)
// finds the Core alive. Each session is owned by the handlers queued for it and
// by whoever holds it as a Stream; a handler running aside holds its session
// until it hands its reply back. The Core keeps only weak references. The
// Server's destructor waits for the handlers running aside, then closes and
// drains what is left in the io_context, so that no session is kept alive by a
// handler that never runs.
//
// Bounds: the Core counts open sockets and keeps the request sessions that wait
// for a request in the order they began to wait, so the one that has waited
// longest is closed first when room is needed. The acceptor and its retry timer
// live on a strand of their own; a connection that closes wakes a paused
// acceptor there.
//
// Threads: the pool's threads share one io_context and each connection runs on
// a strand of it, so whichever thread is free serves whichever connection is
// ready. An event loop per thread, each keeping its own connections, serves
// more requests a second, but whenever the machine preempts one of its threads
// half the connections wait for it (README, Performance).
#pragma once

#include <utility>  // Asio 1.74's awaitable.hpp uses std::exchange without including it

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "http/server.h"

namespace http {

namespace net = boost::asio;
using tcp = net::ip::tcp;
// Executors by their concrete type: the type-erased default costs an
// allocation and an indirect call on every operation.
using Strand = net::strand<net::io_context::executor_type>;
using Socket = net::basic_stream_socket<tcp, Strand>;
using Acceptor = net::basic_socket_acceptor<tcp, Strand>;
using Timer = net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>, Strand>;

class RequestSession;

// What the Core knows of every session, whatever its job: it counts as live
// from its construction to its destruction (a shutdown waits for none to be
// left), and it can be told to close.
class Session {
 public:
  explicit Session(std::shared_ptr<Server::Core> core);
  virtual ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // From any thread, for a shutdown: closes the connection on its strand unless
  // a request on it is being handled, which then finishes first. Waiting for the
  // client (for a request, the rest of its header, its body) is not handling
  // it: a silent client would hold the shutdown until its deadline. An event
  // stream is never being handled.
  virtual void closeForShutdown() = 0;
  // For the Core's drain, when no pool thread runs any more.
  virtual void closeNow() = 0;

 protected:
  // The base is destroyed last, so the io_context outlives the derived
  // session's socket.
  std::shared_ptr<Server::Core> core_;
};

// One open connection's place under the cap, given back exactly once: when its
// socket closes, or else when the session holding it goes. It moves with the
// socket when an event stream takes the connection over.
class CapSlot {
 public:
  explicit CapSlot(Server::Core& core) : core_(&core) {}
  CapSlot(CapSlot&& other) noexcept : core_(std::exchange(other.core_, nullptr)) {}
  CapSlot& operator=(CapSlot&&) = delete;
  ~CapSlot() { giveBack(); }

  void giveBack();

 private:
  Server::Core* core_;  // kept alive by the session that holds the slot
};

class Server::Core : public std::enable_shared_from_this<Server::Core> {
 public:
  // The request sessions waiting for a request, in the order they began to
  // wait, and one session's place among them (guarded by the Core's lock).
  using IdleList = std::list<std::weak_ptr<RequestSession>>;
  using IdleEntry = std::optional<IdleList::iterator>;

  // `options` come with their defaults already filled in.
  Core(Handler handler, Options options) : handler_(std::move(handler)), options_(options) {}

  // ---- The Server's lifecycle, as its members of the same names describe it

  // Opens the acceptor on 127.0.0.1:port; the error reads "listen tcp
  // 127.0.0.1:PORT: STEP: REASON".
  tpack::Status listen(std::uint16_t port);
  std::uint16_t port() const;
  void start();
  void beginShutdown();
  bool shutdown(std::chrono::steady_clock::time_point deadline);
  // Until every handler that runs aside has handed its reply back.
  void waitForAsideJobs();
  // Closes every live session's socket, then runs the handlers that completes,
  // until none is left to run. Only while no pool thread runs.
  void drain();

  // ---- For the sessions

  const Options& options() const { return options_; }
  // The server's handler, which may throw; any pool thread, at the same time.
  Action handle(const Request& request) const { return handler_(request); }
  // A shutdown has begun: nothing new starts.
  bool stopping() const { return stopping_; }
  // The pool's threads have ended.
  bool finished() const { return finished_; }

  // A session's construction and destruction: a shutdown waits for none to be
  // left alive. Any thread.
  void sessionBegan();
  void sessionEnded();
  // Registers a session for shutdown and the drain; one that joins once a
  // shutdown has begun is closed as the others were. Any thread.
  void adopt(const std::shared_ptr<Session>& session);
  // A connection's socket has closed; any thread.
  void connectionClosed();

  // The session begins waiting for a request, at the end of the idle list,
  // unless it waits already. A paused acceptor tries again, since room can be
  // made now; a newcomer parked for want of room gets it at once.
  void joinIdle(std::weak_ptr<RequestSession> session, IdleEntry& entry);
  // The session waits no more, if it did.
  void leaveIdle(IdleEntry& entry);

  // A handler begins to run aside, and has handed its reply back or was
  // refused; any thread. The Server's destructor waits for none to be left.
  void beginAside();
  void endAside();

 private:
  // On acceptStrand_: accepts the next connection, or makes room for it first.
  void accept();
  void onAccepted(boost::system::error_code ec, Socket socket);
  // On acceptStrand_: accept() again after the pause, or once a connection closes.
  void pauseAccepting();
  // Every live session, for a shutdown or the drain.
  std::vector<std::shared_ptr<Session>> liveSessionList();
  // Under the lock: a paused acceptor tries again now.
  void wakeAcceptor();
  // Closes the session that has waited longest for a request; false when none waits.
  bool closeOldestIdle();

  // Declared before the io_context so that it outlives it: sessions destroyed
  // with the io_context's pending handlers still deregister here.
  std::mutex mu_;
  std::condition_variable changed_;
  std::size_t liveSessions_ = 0;
  std::size_t asideRunning_ = 0;
  std::list<std::weak_ptr<Session>> sessions_;
  std::size_t openConnections_ = 0;
  // Each erases its own entry; an expired one is never erased by another.
  IdleList idle_;
  // Accepted past the cap with none idle to make room: served once one ends,
  // or once one turns idle, which then makes room for it.
  std::shared_ptr<RequestSession> parked_;
  bool acceptPaused_ = false;
  std::atomic<bool> stopping_ = false;
  std::atomic<bool> finished_ = false;
  bool started_ = false;
  bool stopped_ = false;

  const Handler handler_;
  const Options options_;
  net::io_context ioc_;
  Strand acceptStrand_{net::make_strand(ioc_)};
  Acceptor acceptor_{acceptStrand_};
  Timer acceptRetry_{acceptStrand_};
  std::chrono::milliseconds acceptPause_{0};  // on acceptStrand_
  std::vector<std::thread> threads_;
};

}  // namespace http
