#include "listener.h"

#include <algorithm>

#include "request_session.h"

namespace http {

namespace {

// The pause after a failed accept doubles from the first to the last, as Go's
// server does; a connection that closes ends it early.
constexpr std::chrono::milliseconds kFirstAcceptPause{5};
constexpr std::chrono::milliseconds kLastAcceptPause{1000};

}  // namespace

Session::Session(std::shared_ptr<Server::Core> core) : core_(std::move(core)) { core_->sessionBegan(); }

Session::~Session() { core_->sessionEnded(); }

void CapSlot::giveBack() {
  if (core_ != nullptr) std::exchange(core_, nullptr)->connectionClosed();
}

// ---- The Server's lifecycle --------------------------------------------------------

tpack::Status Server::Core::listen(std::uint16_t port) {
  const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
  boost::system::error_code ec;
  const auto fail = [&](std::string_view step) {
    return tpack::Fail(
        tpack::Error("listen tcp 127.0.0.1:" + std::to_string(port) + ": " + std::string(step) + ": " + ec.message(),
                     std::error_code(ec.value(), std::generic_category())));
  };
  acceptor_.open(endpoint.protocol(), ec);
  if (ec) return fail("socket");
  acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  acceptor_.bind(endpoint, ec);
  if (ec) return fail("bind");
  acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return {};
}

std::uint16_t Server::Core::port() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec).port();
}

void Server::Core::start() {
  {
    const std::lock_guard lock(mu_);
    if (started_ || stopped_ || stopping_) return;
    started_ = true;
  }
  net::post(acceptStrand_, [this] { accept(); });
  for (int i = 0; i < std::max(1, options_.threads); ++i) {
    threads_.emplace_back([this] { ioc_.run(); });
  }
}

void Server::Core::beginShutdown() {
  if (stopping_.exchange(true)) return;
  net::post(acceptStrand_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    acceptRetry_.cancel();
  });

  // A parked session's only reference: let go of once the lock is released,
  // as a session's destructor takes the lock.
  std::shared_ptr<RequestSession> parked;
  {
    const std::lock_guard lock(mu_);
    parked = std::move(parked_);
  }
  for (const auto& session : liveSessionList()) session->closeForShutdown();
}

bool Server::Core::shutdown(std::chrono::steady_clock::time_point deadline) {
  beginShutdown();
  {
    std::unique_lock lock(mu_);
    if (stopped_) return asideRunning_ == 0;
    stopped_ = true;
    if (!threads_.empty()) changed_.wait_until(lock, deadline, [&] { return liveSessions_ == 0; });
  }
  ioc_.stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  finished_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  const std::lock_guard lock(mu_);
  return asideRunning_ == 0;
}

void Server::Core::waitForAsideJobs() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return asideRunning_ == 0; });
}

// ---- Accepting ------------------------------------------------------------------------

void Server::Core::accept() {
  if (stopping_) return;
  bool full = false;
  {
    const std::lock_guard lock(mu_);
    // At the cap with every connection busy, none can make room: wait for one
    // to end or to turn idle. With one idle, accept: the newcomer displaces it.
    full = (openConnections_ >= options_.maxConnections && idle_.empty()) || parked_;
    acceptPaused_ = full;
  }
  if (full) {
    acceptRetry_.expires_after(kLastAcceptPause);
    acceptRetry_.async_wait([this](boost::system::error_code) { accept(); });
    return;
  }
  acceptor_.async_accept(net::make_strand(ioc_),
                         [this](boost::system::error_code ec, Socket socket) { onAccepted(ec, std::move(socket)); });
}

void Server::Core::onAccepted(boost::system::error_code ec, Socket socket) {
  if (ec == net::error::operation_aborted || stopping_) return;
  if (ec) {
    // Nearly always a lack of descriptors or memory, which an accept at once
    // would meet again (and again, with both cores busy): give back the oldest
    // idle connection's descriptor and try again after a pause.
    closeOldestIdle();
    return pauseAccepting();
  }
  acceptPause_ = std::chrono::milliseconds(0);
  bool over = false;
  {
    const std::lock_guard lock(mu_);
    over = ++openConnections_ > options_.maxConnections;  // the session's CapSlot gives it back
  }
  auto session = std::make_shared<RequestSession>(std::move(socket), CapSlot(*this), shared_from_this());
  adopt(session);
  // Before the newcomer joins the idle list, so that it is never its own victim.
  if (over && !closeOldestIdle()) {
    // Every other connection turned busy since accept() looked.
    const std::lock_guard lock(mu_);
    parked_ = std::move(session);
  } else {
    session->waitingForRequest(true);
    session->start();
  }
  accept();
}

void Server::Core::pauseAccepting() {
  acceptPause_ = acceptPause_.count() == 0 ? kFirstAcceptPause : std::min(acceptPause_ * 2, kLastAcceptPause);
  {
    const std::lock_guard lock(mu_);
    acceptPaused_ = true;
  }
  acceptRetry_.expires_after(acceptPause_);
  acceptRetry_.async_wait([this](boost::system::error_code) { accept(); });
}

// ---- The sessions -----------------------------------------------------------------------

void Server::Core::sessionBegan() {
  const std::lock_guard lock(mu_);
  ++liveSessions_;
}

void Server::Core::sessionEnded() {
  const std::lock_guard lock(mu_);
  --liveSessions_;
  changed_.notify_all();
}

void Server::Core::adopt(const std::shared_ptr<Session>& session) {
  {
    const std::lock_guard lock(mu_);
    sessions_.remove_if([](const std::weak_ptr<Session>& s) { return s.expired(); });
    sessions_.push_back(session);
  }
  // A shutdown that began before the registration has not seen this session:
  // `stopping_` is set before the shutdown takes the list under the lock.
  if (stopping_) session->closeForShutdown();
}

std::vector<std::shared_ptr<Session>> Server::Core::liveSessionList() {
  std::vector<std::shared_ptr<Session>> live;
  const std::lock_guard lock(mu_);
  for (auto& weak : sessions_) {
    if (auto session = weak.lock()) live.push_back(std::move(session));
  }
  return live;
}

void Server::Core::wakeAcceptor() {
  // Under the lock, from a session's strand: the cancel runs on the acceptor's.
  if (acceptPaused_ && !stopping_) net::post(acceptStrand_, [this] { acceptRetry_.cancel(); });
}

void Server::Core::connectionClosed() {
  std::shared_ptr<RequestSession> unparked;
  {
    const std::lock_guard lock(mu_);
    --openConnections_;
    if (parked_ && openConnections_ <= options_.maxConnections && !stopping_) unparked = std::move(parked_);
    wakeAcceptor();
  }
  if (unparked) {
    unparked->waitingForRequest(true);
    unparked->start();
  }
}

void Server::Core::joinIdle(std::weak_ptr<RequestSession> session, IdleEntry& entry) {
  bool newcomerWaits = false;
  {
    const std::lock_guard lock(mu_);
    if (entry) return;
    entry = idle_.insert(idle_.end(), std::move(session));
    wakeAcceptor();  // it can make room now
    newcomerWaits = parked_ != nullptr && !stopping_;
  }
  // A connection accepted while every other one was busy waits for a place;
  // the first to turn idle gives it one, as it would have at the accept.
  // Outside the lock, which closing takes.
  if (newcomerWaits) closeOldestIdle();
}

void Server::Core::leaveIdle(IdleEntry& entry) {
  const std::lock_guard lock(mu_);
  if (!entry) return;
  idle_.erase(*entry);
  entry.reset();
}

void Server::Core::beginAside() {
  const std::lock_guard lock(mu_);
  ++asideRunning_;
}

void Server::Core::endAside() {
  const std::lock_guard lock(mu_);
  --asideRunning_;
  changed_.notify_all();
}

bool Server::Core::closeOldestIdle() {
  std::shared_ptr<RequestSession> oldest;
  {
    const std::lock_guard lock(mu_);
    for (auto entry = idle_.begin(); entry != idle_.end(); ++entry) {
      oldest = entry->lock();
      if (!oldest) continue;  // on its way out: its destructor erases the entry
      oldest->dropIdleEntry();
      idle_.erase(entry);
      break;
    }
  }
  // Outside the lock: the last reference may go here, and the session's
  // destructor takes it.
  if (!oldest) return false;
  oldest->closeIfIdle();
  return true;
}

void Server::Core::drain() {
  auto live = liveSessionList();
  for (auto& session : live) session->closeNow();
  live.clear();
  ioc_.restart();
  while (ioc_.poll() > 0) {
  }
}

}  // namespace http
