#include "agent/protocol.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace agent {
namespace {

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;
constexpr int kNotInitialized = -32002;

constexpr std::string_view kInstructions =
    "Tavro Studio: herramientas para los packs de mods del espacio de trabajo del studio. Lee con list_packs, "
    "get_pack y list_mods; cambia con create_pack, update_pack, add_mod, update_mod, remove_mod y set_icon "
    "(inspect_jar da los datos de un .jar para add_mod); importa con import_pack; publica con export_pack y luego "
    "build_feed. Los ids de pack se normalizan como en el studio (\"Mi Pack\" es mi-pack). Si el studio está "
    "abierto, su barra de estado sigue cada paso y recarga el pack.\n"
    "Tavro Studio: tools for the mod packs in the studio's workspace. Read with list_packs, get_pack and list_mods; "
    "change with create_pack, update_pack, add_mod, update_mod, remove_mod and set_icon (inspect_jar gives a jar's "
    "data for add_mod); import with import_pack; publish with export_pack, then build_feed. Pack ids are slugged as "
    "the studio does (\"Mi Pack\" is mi-pack). When the studio is open, its status bar follows each step and it "
    "reloads the pack.";

bool validId(const Json& id) { return id.isString() || id.isNumber(); }

// The id's JSON text as the client wrote it, echoed byte for byte: a client
// matches answers by the value it sent, which a rewrite may not keep ("\ud800"
// read as text is U+FFFD).
std::string idText(const Json& id) { return id.isNumber() ? id.numberText() : id.stringToken(); }

// What calls and cancels are matched by. Strings by their text, as JSON compares
// them ("a" and "\u0061" are one id), except one holding a lone surrogate
// escape, which has no text of its own: it is matched by its exact token, so
// "\ud800" and "\udc00" stay two ids. Numbers by their spelling.
std::string idKey(const Json& id) {
  if (id.isNumber()) return "number " + id.numberText();
  if (!id.loneSurrogate().empty()) return "token " + id.stringToken();
  return "string " + id.asString();
}

constexpr std::string_view kNoId = "null";

// One JSON-RPC message with `id` spliced in as given.
std::string replyLine(std::string_view id, std::string_view member, std::string_view value) {
  std::string line = R"({"jsonrpc":"2.0","id":)";
  line.append(id).append(",\"").append(member).append("\":").append(value) += '}';
  return line;
}

// How many values a line holds, counted up to `limit` + 1 without reading
// it: linear, stopping once past the limit, and string contents are only
// searched for their closing quote. Every value is the whole message, the
// first in an array or object that is not empty, or follows a comma, so those
// are what is counted, outside strings. Nothing here checks the syntax: that
// is the reader's, for lines within bounds.
std::size_t countValues(std::string_view line, std::size_t limit) {
  std::size_t values = 1;
  const char* const end = line.data() + line.size();
  for (const char* at = line.data(); at < end && values <= limit; ++at) {
    switch (*at) {
      case '"':
        for (;;) {
          at = static_cast<const char*>(std::memchr(at + 1, '"', static_cast<std::size_t>(end - at - 1)));
          if (at == nullptr) return values;  // an unclosed string: the reader will say so
          const char* backslashes = at;
          while (backslashes[-1] == '\\') --backslashes;
          if ((at - backslashes) % 2 == 0) break;  // the closing quote, not an escaped one
        }
        break;
      case '[':
      case '{': {
        const char* next = at + 1;
        while (next < end && (*next == ' ' || *next == '\t' || *next == '\r' || *next == '\n')) ++next;
        if (next < end && (*next == ']' || *next == '}')) {
          at = next;  // empty: nothing inside to count
        } else {
          ++values;
        }
        break;
      }
      case ',':
        ++values;
        break;
      default:
        break;
    }
  }
  return values;
}

}  // namespace

struct Session::PendingCall final : CallControl {
  Session& session;
  std::string id;  // as the client wrote it
  std::string key;  // idKey()
  std::string name;
  Json arguments;
  std::string progressToken;  // as the client wrote it; empty: the client wants no progress
  std::stop_source cancel;
  std::int64_t lastProgress = -1;  // the call's own thread only

  PendingCall(Session& s, const Json& requestId) : session(s), id(idText(requestId)), key(idKey(requestId)) {}

  std::stop_token stopToken() const override { return cancel.get_token(); }
  void progress(std::int64_t done, std::int64_t total, std::string_view message) override {
    // Progress must grow, and stops with a cancelled call.
    if (progressToken.empty() || cancelled() || done <= lastProgress) return;
    lastProgress = done;
    std::string line = R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":)";
    line += progressToken;
    line += R"(,"progress":)" + std::to_string(done) + R"(,"total":)" + std::to_string(total) + R"(,"message":)";
    tpack::json::AppendQuoted(line, message);
    line += "}}";
    session.sendLine(std::move(line));
  }
};

Session::Session(Tools& tools, int out, std::string version)
    : tools_(tools), out_(out), version_(std::move(version)), callEnded_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  for (int i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { worker(); });
}

Session::~Session() {
  {
    const std::lock_guard lock(callsMu_);
    stopping_ = true;
  }
  callsChanged_.notify_all();
  for (auto& thread : workers_) thread.join();
}

Session::Ending Session::run(int in, int stop) {
  std::string pending;  // the line read so far
  bool skipping = false;  // inside a line past kMaxLine, until its end
  std::string chunk(64 * 1024, '\0');
  for (;;) {
    // Input is read only when there is some, so that a stop is seen at once
    // however quiet the client.
    pollfd ready[2] = {{stop, POLLIN, 0}, {in, POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready[0].revents != 0) return stopCalls();
    const ssize_t n = ::read(in, chunk.data(), chunk.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // end of input, or an input that can no longer be read
    std::string_view data(chunk.data(), static_cast<std::size_t>(n));
    while (!data.empty()) {
      const auto end = data.find('\n');
      const auto piece = data.substr(0, end);
      if (!skipping) {
        if (pending.size() + piece.size() > kMaxLine) {
          skipping = true;
          pending.clear();
          pending.shrink_to_fit();
        } else {
          pending.append(piece);
        }
      }
      if (end == std::string_view::npos) break;
      data.remove_prefix(end + 1);
      if (skipping) {
        sendError(kNoId, kInvalidRequest, "message larger than " + std::to_string(kMaxLine) + " bytes");
        skipping = false;
      } else {
        handleLine(pending);
      }
      pending.clear();
    }
  }
  // A last line without its line feed still counts.
  if (!skipping && !pending.empty()) handleLine(pending);
  return waitForCalls(stop) ? Ending::kInputEnded : stopCalls();
}

void Session::handleLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;  // blank lines are no messages
  // The reader holds the whole message, at some tens of bytes a value: a line
  // of millions of "[]" would cost gigabytes and minutes, and nothing else is
  // read meanwhile (a cancel included).
  if (countValues(line, kMaxValues) > kMaxValues) {
    sendError(kNoId, kInvalidRequest,
              "Invalid Request: message of more than " + std::to_string(kMaxValues) + " values");
    return;
  }
  auto message = Json::parse(line);
  if (!message) {
    sendError(kNoId, kParseError, "Parse error: " + message.error().text());
    return;
  }
  handleMessage(*message);
}

void Session::handleMessage(const Json& message) {
  if (message.isArray()) {
    sendError(kNoId, kInvalidRequest, "Invalid Request: batches are not supported; send one message per line");
    return;
  }
  if (!message.isObject()) {
    sendError(kNoId, kInvalidRequest, "Invalid Request: a message is a JSON object");
    return;
  }
  const Json* id = message.find("id");
  const std::string replyId = id && validId(*id) ? idText(*id) : std::string(kNoId);
  const Json* version = message.find("jsonrpc");
  if (version == nullptr || !version->isString() || version->asString() != "2.0") {
    sendError(replyId, kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\"");
    return;
  }
  const Json* method = message.find("method");
  if (method == nullptr) {
    // A response: this server sends no requests, so there is nothing to match it to.
    if (id && (message.find("result") || message.find("error"))) return;
    sendError(replyId, kInvalidRequest, "Invalid Request: method is missing");
    return;
  }
  if (!method->isString()) {
    sendError(replyId, kInvalidRequest, "Invalid Request: method must be a string");
    return;
  }
  if (id != nullptr && !validId(*id)) {
    sendError(kNoId, kInvalidRequest, "Invalid Request: id must be a string or a number");
    return;
  }
  const Json* params = message.find("params");
  if (params != nullptr && !params->isObject()) {
    if (id != nullptr) sendError(replyId, kInvalidParams, "Invalid params: params must be an object");
    return;
  }
  if (id == nullptr) {
    handleNotification(method->asString(), params);
  } else {
    handleRequest(*id, method->asString(), params);
  }
}

void Session::handleRequest(const Json& id, const std::string& method, const Json* params) {
  const std::string reply = idText(id);
  if (method == "ping") {
    sendResult(reply, JsonObject{});
    return;
  }
  if (method == "initialize") {
    if (initialized_) {
      sendError(reply, kInvalidRequest, "Invalid Request: already initialized");
      return;
    }
    const Json* requested = params ? params->find("protocolVersion") : nullptr;
    if (requested == nullptr || !requested->isString()) {
      sendError(reply, kInvalidParams, "Invalid params: params.protocolVersion must be a string");
      return;
    }
    std::string_view agreed = kProtocolVersions[0];
    for (const auto known : kProtocolVersions) {
      if (requested->asString() == known) agreed = known;
    }
    initialized_ = true;
    sendResult(reply,
               JsonObject{
                   {"protocolVersion", agreed},
                   {"capabilities", JsonObject{{"tools", JsonObject{{"listChanged", false}}}}},
                   {"serverInfo", JsonObject{{"name", "tavro-mcp"}, {"title", "Tavro Studio"}, {"version", version_}}},
                   {"instructions", kInstructions},
               });
    return;
  }
  if (!initialized_) {
    sendError(reply, kNotInitialized, "Server not initialized: send initialize first");
    return;
  }
  if (method == "tools/list") {
    sendResult(reply, JsonObject{{"tools", Json::raw(tools_.listJson())}});
    return;
  }
  if (method == "tools/call") {
    startToolCall(id, params);
    return;
  }
  sendError(reply, kMethodNotFound, "Method not found: " + method);
}

void Session::handleNotification(const std::string& method, const Json* params) {
  if (method != "notifications/cancelled" || params == nullptr) return;  // others need nothing of us
  const Json* requestId = params->find("requestId");
  if (requestId == nullptr || !validId(*requestId)) return;
  std::shared_ptr<PendingCall> call;
  {
    const std::lock_guard lock(callsMu_);
    if (auto it = inFlight_.find(idKey(*requestId)); it != inFlight_.end()) call = it->second;
  }
  // Outside the lock: stopping runs the call's own cancel hooks (its App's
  // CancelOperation) right here.
  if (call) call->cancel.request_stop();
}

void Session::startToolCall(const Json& id, const Json* params) {
  const std::string reply = idText(id);
  const Json* name = params ? params->find("name") : nullptr;
  if (name == nullptr || !name->isString()) {
    sendError(reply, kInvalidParams, "Invalid params: params.name must be a string");
    return;
  }
  if (!tools_.has(name->asString())) {
    sendError(reply, kInvalidParams, "Invalid params: params.name: unknown tool " + name->asString());
    return;
  }
  const Json* arguments = params->find("arguments");
  if (arguments != nullptr && !arguments->isObject() && !arguments->isNull()) {
    sendError(reply, kInvalidParams, "Invalid params: params.arguments must be an object");
    return;
  }
  auto call = std::make_shared<PendingCall>(*this, id);
  call->name = name->asString();
  call->arguments = arguments && arguments->isObject() ? *arguments : Json(JsonObject{});
  if (const Json* meta = params->find("_meta")) {
    if (const Json* token = meta->find("progressToken"); token && validId(*token)) call->progressToken = idText(*token);
  }
  {
    const std::lock_guard lock(callsMu_);
    if (!inFlight_.emplace(call->key, call).second) {
      // Checked under the lock with the insert: the answer goes out after it.
      call.reset();
    } else {
      queue_.push_back(call);
    }
  }
  if (!call) {
    sendError(reply, kInvalidRequest, "Invalid Request: a request with this id is still running");
    return;
  }
  callsChanged_.notify_all();
}

void Session::worker() {
  for (;;) {
    std::shared_ptr<PendingCall> call;
    {
      std::unique_lock lock(callsMu_);
      callsChanged_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      call = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
    }
    if (!call->cancelled()) runCall(*call);
    {
      const std::lock_guard lock(callsMu_);
      inFlight_.erase(call->key);
      --running_;
    }
    callsChanged_.notify_all();
    (void)::eventfd_write(callEnded_.get(), 1);
  }
}

void Session::runCall(PendingCall& call) {
  const auto outcome = tools_.call(call.name, call.arguments, call);
  if (outcome.cancelled || call.cancelled()) return;  // a cancelled request is not answered
  if (!outcome.error.empty()) {
    sendResult(call.id, JsonObject{{"content", JsonArray{JsonObject{{"type", "text"}, {"text", outcome.error}}}},
                                   {"isError", true}});
    return;
  }
  // The result object once as structured content and once as text, built here
  // so a large result is not laid out twice.
  std::string result = R"({"content":[{"type":"text","text":)";
  tpack::json::AppendQuoted(result, outcome.json);
  result += R"(}],"structuredContent":)";
  result += outcome.json;
  result += '}';
  sendLine(replyLine(call.id, "result", result));
}

bool Session::idleLocked() const { return queue_.empty() && running_ == 0; }

bool Session::idle() {
  const std::lock_guard lock(callsMu_);
  return idleLocked();
}

bool Session::waitForCalls(int stop) {
  for (;;) {
    if (idle()) return true;
    // Each call that ends counts on callEnded_, so none can end unseen
    // between the look above and the wait here.
    pollfd ready[2] = {{stop, POLLIN, 0}, {callEnded_.get(), POLLIN, 0}};
    if (!callEnded_.valid() || (::poll(ready, 2, -1) < 0 && errno != EINTR)) {
      drain();  // the stop can no longer be watched; the calls still are
      return true;
    }
    if (ready[0].revents != 0) return false;
    eventfd_t ended = 0;
    (void)::eventfd_read(callEnded_.get(), &ended);
  }
}

void Session::drain() {
  std::unique_lock lock(callsMu_);
  callsChanged_.wait(lock, [&] { return idleLocked(); });
}

Session::Ending Session::stopCalls() {
  std::vector<std::shared_ptr<PendingCall>> calls;
  {
    const std::lock_guard lock(callsMu_);
    for (const auto& [key, call] : inFlight_) calls.push_back(call);
  }
  // A queued call now never runs; a running export or import stops within its
  // next MiB and takes its temporary files away, as after a client's cancel.
  for (const auto& call : calls) call->cancel.request_stop();
  std::unique_lock lock(callsMu_);
  const bool ended = callsChanged_.wait_for(lock, kStopGrace, [&] { return idleLocked(); });
  return ended ? Ending::kStopped : Ending::kStoppedWithCallsRunning;
}

void Session::sendResult(std::string_view id, const Json& result) {
  auto value = result.dump();
  if (!value) {
    sendError(id, kInternalError, "Internal error: " + value.error().text());
    return;
  }
  sendLine(replyLine(id, "result", *value));
}

void Session::sendError(std::string_view id, int code, std::string_view message) {
  const Json error(JsonObject{{"code", static_cast<std::int64_t>(code)}, {"message", std::string(message)}});
  sendLine(replyLine(id, "error", error.dump().value_or("")));
}

void Session::sendLine(std::string line) {
  line += '\n';
  const std::lock_guard lock(outMu_);
  if (outBroken_) return;
  for (std::size_t written = 0; written < line.size();) {
    const ssize_t n = ::write(out_, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The client stopped reading: the calls run on, their answers go nowhere.
      outBroken_ = true;
      std::fputs("tavro-mcp: standard output is closed; answers are dropped\n", stderr);
      return;
    }
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace agent
