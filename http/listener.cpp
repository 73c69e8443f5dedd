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

Session::Session(std::shared_ptr<Server::Core> core) : core_(std::move(core)) {
  const std::lock_guard lock(core_->mu);
  ++core_->liveSessions;
}

Session::~Session() {
  const std::lock_guard lock(core_->mu);
  --core_->liveSessions;
  core_->changed.notify_all();
}

void CapSlot::giveBack() {
  if (core_ != nullptr) std::exchange(core_, nullptr)->connectionClosed();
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
    acceptRetry.async_wait([this](boost::system::error_code) { accept(); });
    return;
  }
  acceptor.async_accept(net::make_strand(ioc),
                        [this](boost::system::error_code ec, Socket socket) { onAccepted(ec, std::move(socket)); });
}

void Server::Core::onAccepted(boost::system::error_code ec, Socket socket) {
  if (ec == net::error::operation_aborted || stopping) return;
  if (ec) {
    // Nearly always a lack of descriptors or memory, which an accept at once
    // would meet again (and again, with both cores busy): give back the oldest
    // idle connection's descriptor and try again after a pause.
    closeOldestIdle();
    return pauseAccepting();
  }
  acceptPause = std::chrono::milliseconds(0);
  bool over = false;
  {
    const std::lock_guard lock(mu);
    over = ++openConnections > options.maxConnections;  // the session's CapSlot gives it back
  }
  auto session = std::make_shared<RequestSession>(std::move(socket), CapSlot(*this), shared_from_this());
  adopt(session);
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
  acceptRetry.async_wait([this](boost::system::error_code) { accept(); });
}

void Server::Core::adopt(const std::shared_ptr<Session>& session) {
  {
    const std::lock_guard lock(mu);
    sessions.remove_if([](const std::weak_ptr<Session>& s) { return s.expired(); });
    sessions.push_back(session);
  }
  // A shutdown that began before the registration has not seen this session:
  // `stopping` is set before the shutdown takes the list under the lock.
  if (stopping) session->closeForShutdown();
}

std::vector<std::shared_ptr<Session>> Server::Core::liveSessionList() {
  std::vector<std::shared_ptr<Session>> live;
  const std::lock_guard lock(mu);
  for (auto& weak : sessions) {
    if (auto session = weak.lock()) live.push_back(std::move(session));
  }
  return live;
}

void Server::Core::wakeAcceptor() {
  // Under the lock, from a session's strand: the cancel runs on the acceptor's.
  if (acceptPaused && !stopping) net::post(acceptStrand, [this] { acceptRetry.cancel(); });
}

void Server::Core::connectionClosed() {
  std::shared_ptr<RequestSession> unparked;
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

void Server::Core::asideEnded() {
  const std::lock_guard lock(mu);
  --asideRunning;
  changed.notify_all();
}

bool Server::Core::closeOldestIdle() {
  std::shared_ptr<RequestSession> oldest;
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
  ioc.restart();
  while (ioc.poll() > 0) {
  }
}

}  // namespace http
