// The App's side of the agent bridge: the lock file, the bridge's start and
// stop, and the relay of the agent's action events to the page.
#include <openssl/crypto.h>
#include <unistd.h>

#include "studio/app.h"
#include "studio/data_dir.h"
#include "studio/lock_file.h"
#include "tpack/file_io.h"
#include "tpack/path.h"

namespace studio {

tpack::Status App::startMCPBridge() {
  if (!bridgeStarter) return {};
  return bridgeStarter(*this);
}

void App::stopMCPBridge() {
  if (mcpServer) mcpServer->stop();
  mcpServer.reset();
  removeOwnLock();
}

void App::removeOwnLock() {
  // Only one studio runs on a data directory, but a file that another program
  // wrote since ours is not ours to remove. Without a token this run wrote
  // none. A file being rewritten between the read and the unlink is lost all
  // the same: nothing locks it.
  if (mcpToken.empty()) return;
  const auto path = lockPath();
  const auto bytes = tpack::ReadFile(path);
  if (!bytes) return;
  const auto lock = tpack::json::Unmarshal<mcpLockFile>(*bytes);
  if (!lock || lock->Token.size() != mcpToken.size()) return;
  if (CRYPTO_memcmp(lock->Token.data(), mcpToken.data(), mcpToken.size()) != 0) return;
  (void)::unlink(path.c_str());
}

std::string App::lockPath() const { return tpack::JoinPath({dataDir(), "studio.lock"}); }

tpack::Status App::writeLock() {
  const auto dir = dataDir();
  if (auto made = tpack::MakeDirs(dir); !made) return made;
  const mcpLockFile lock{static_cast<std::int64_t>(::getpid()), mcpPort, mcpToken, tpack::FormatTimestamp(clock())};
  // The record holds no raw member: encoding cannot fail.
  return tpack::WritePrivateFile(lockPath(), tpack::json::Marshal(lock, tpack::json::Style::kIndented).value());
}

tpack::Status App::bridgeListening(std::unique_ptr<BridgeServer> server, std::string token, std::uint16_t port) {
  mcpServer = std::move(server);
  mcpToken = std::move(token);
  mcpPort = port;
  return writeLock();
}

void App::agentReported(const MCPActionEvent& event) {
  {
    const std::lock_guard lock(mcpMu);
    mcpLast = event;
  }
  if (ctx == nullptr) return;
  // Emitted outside the lock: two events at once may reach the page in the
  // other order than they were stored.
  ctx->emit("mcp:action", tpack::json::Marshal(event, tpack::json::Style::kCompact).value());
  if (!event.PackID.empty() && (event.Phase == "ok" || event.Phase == "refresh")) {
    ctx->emit("mcp:refresh", tpack::json::Marshal(event.PackID, tpack::json::Style::kCompact).value());
  }
}

// The bridge serves only between startup and shutdown, while ctx is set.
std::string App::bridgePageAddress() const { return ctx->pageAddress(); }
void App::bridgePresent() { ctx->present(); }

MCPActionEvent App::LastMCPAction() {
  const std::lock_guard lock(mcpMu);
  return mcpLast;
}

std::string App::MCPConnectedHint() const { return "127.0.0.1:" + std::to_string(mcpPort); }

}  // namespace studio
