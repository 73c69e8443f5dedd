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

struct Server::Core : std::enable_shared_from_this<Server::Core> {
  // Declared before the io_context so that it outlives it: sessions destroyed
  // with the io_context's pending handlers still deregister here.
  std::mutex mu;
  std::condition_variable changed;
  std::size_t liveSessions = 0;
  std::size_t asideRunning = 0;
  std::list<std::weak_ptr<Session>> sessions;
  std::size_t openConnections = 0;
  // Request sessions waiting for a request, in the order they began to wait.
  // Each erases its own entry; an expired one is never erased by another.
  std::list<std::weak_ptr<RequestSession>> idle;
  // Accepted past the cap with none idle to make room: served once one ends,
  // or once one turns idle, which then makes room for it.
  std::shared_ptr<RequestSession> parked;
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
  void onAccepted(boost::system::error_code ec, Socket socket);
  // On acceptStrand: accept() again after the pause, or once a connection closes.
  void pauseAccepting();
  // Registers a session for shutdown and the drain; one that joins once a
  // shutdown has begun is closed as the others were. Any thread.
  void adopt(const std::shared_ptr<Session>& session);
  // Every live session, for a shutdown or the drain.
  std::vector<std::shared_ptr<Session>> liveSessionList();
  // A connection's socket has closed; any thread.
  void connectionClosed();
  // A handler that ran aside has handed its reply back, or was refused; any
  // thread. The Server's destructor waits for none to be left.
  void asideEnded();
  // Under the lock: a paused acceptor tries again now.
  void wakeAcceptor();
  // Closes the session that has waited longest for a request; false when none waits.
  bool closeOldestIdle();
  // Closes every live session's socket, then runs the handlers that completes,
  // until none is left to run. Only while no pool thread runs.
  void drain();
};

}  // namespace http
