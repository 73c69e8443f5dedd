#include "studio/single_instance.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>

#include "tpack/file_io.h"
#include "tpack/path.h"

namespace studio {
namespace {

using Clock = std::chrono::steady_clock;

// How long one request to the running studio may take.
constexpr std::chrono::seconds kRequestDeadline{2};
constexpr std::chrono::milliseconds kRetryPause{100};

// True while a process of that id exists, ours to signal or not.
bool processExists(std::int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// The running studio's answer, or why there was none this time.
tpack::Result<RunningStudio> askRunningStudio(const std::string& dataDir, bool present) {
  const auto lockPath = tpack::JoinPath({dataDir, "studio.lock"});
  auto lock = readStudioLock(lockPath);
  if (!lock) return tpack::Fail(lock.error());
  // A studio killed before it could remove its file left it behind; the pid
  // may since name another program, whose port then refuses or whose answer
  // lacks this token.
  if (!processExists(lock->PID)) return tpack::Fail(lockPath + " es de un proceso que ya no existe");
  auto reply = present ? requestBridge(*lock, "POST", "/focus", "", Clock::now() + kRequestDeadline)
                       : requestBridge(*lock, "GET", "/studio", "", Clock::now() + kRequestDeadline);
  if (!reply) return tpack::Fail(reply.error());
  if (reply->status != 200) {
    return tpack::Fail("el estudio de 127.0.0.1:" + std::to_string(lock->Port) + " respondió " + reply->statusLine);
  }
  auto running = tpack::json::Unmarshal<RunningStudio>(reply->body);
  if (!running) return tpack::Fail(tpack::Error::Wrap("respuesta del estudio", running.error()));
  return running;
}

}  // namespace

tpack::Result<std::optional<InstanceClaim>> InstanceClaim::take(const std::string& dataDir) {
  if (auto made = tpack::MakeDirs(dataDir); !made) return tpack::Fail(made.error());
  const auto path = tpack::JoinPath({dataDir, std::string(kInstanceFileName)});
  tpack::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return tpack::Fail(tpack::SystemError("open", path, errno));
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return std::optional(InstanceClaim(std::move(fd)));
    if (errno == EWOULDBLOCK) return std::optional<InstanceClaim>();
    if (errno != EINTR) return tpack::Fail(tpack::SystemError("flock", path, errno));
  }
}

tpack::Result<StartCheck> claimOrReach(const std::string& dataDir, bool present, std::chrono::milliseconds patience) {
  const auto giveUp = Clock::now() + patience;
  for (;;) {
    auto claim = InstanceClaim::take(dataDir);
    if (!claim) return tpack::Fail(claim.error());
    if (*claim) return StartCheck{std::move(*claim), {}};
    auto running = askRunningStudio(dataDir, present);
    if (running) return StartCheck{std::nullopt, std::move(*running)};
    if (Clock::now() >= giveUp) {
      return tpack::Fail(
          tpack::Error::Wrap("otro estudio tiene abierto " + dataDir + " y no contesta", running.error()));
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace studio
