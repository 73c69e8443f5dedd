// The web host's icon route, called as the server calls it: a pack's icon.png
// comes back, and no other file is reachable through it, however the path is
// spelt and whatever links stand in the workspace.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "pack_icon.h"
#include "routes.h"
#include "studio/app.h"
#include "studio/shell_hooks.h"
#include "test_support.h"
#include "web_shell.h"

namespace {

using testing_support::spit;
using testing_support::TempDir;

// Forty-eight characters. A request must carry this exact token or get 401.
constexpr char kToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef";
// Begins with the PNG file signature, so the reply is expected to carry image/png.
constexpr char kPng[] = "\x89PNG\r\n\x1a\n-the-icon";
// Written to both outside files. No reply body may ever contain it.
constexpr char kSecret[] = "not for the page";

// Percent-encodes every byte except letters, digits and "-_.~", with uppercase hex. For example,
// "/" (0x2F) becomes "%2F", so a whole path travels as one query value.
std::string encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // The cast keeps bytes above 0x7F non-negative for isalnum and for the shift that picks the
    // first hex digit.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

class PackIconRoute : public ::testing::Test {
 protected:
  // TAVROSTUDIO_DIR is set only while the app starts, so its data, and the workspace it reports,
  // live under the temporary folder.
  void SetUp() override {
    ::setenv("TAVROSTUDIO_DIR", (data / "studio").c_str(), 1);
    app.startup(&shell);
    ::unsetenv("TAVROSTUDIO_DIR");
    std::filesystem::create_directories(workspace() + "/pack");
    // The length drops only the string's terminator.
    spit(workspace() + "/pack/icon.png", std::string_view(kPng, sizeof kPng - 1));
    spit(workspace() + "/pack/manifest.json", "{}");
    // Outside the workspace: a folder that looks like a pack, and a secret.
    std::filesystem::create_directories(data / "outside");
    spit(data / "outside/icon.png", kSecret);
    spit(data / "outside/secret", kSecret);
  }
  void TearDown() override { app.shutdown(&shell); }

  std::string workspace() const { return app.WorkDir(); }

  // The reply to GET /_shell/icon with this raw query, as the server would write it.
  http::Reply get(const std::string& query, std::string method = "GET") {
    http::Request request;
    request.method = std::move(method);
    request.path = "/_shell/icon";
    request.query = query;
    request.target = request.path + "?" + query;
    request.host = "127.0.0.1:" + std::to_string(host.port);
    request.headers = {{"Host", request.host}};
    auto action = webhost::route(host, request);
    if (auto* reply = std::get_if<http::Reply>(&action)) return *reply;
    auto* read = std::get_if<http::ReadBody>(&action);
    if (read == nullptr) {
      ADD_FAILURE() << "the icon route opened a stream";
      return {};
    }
    return read->then(std::string());
  }
  // Encodes the path and adds the valid token.
  http::Reply icon(std::string_view path) { return get("path=" + encoded(path) + "&token=" + kToken); }

  // data is declared first, so it is built before, and destroyed after, every member that uses it.
  // hooks is built from app, and host from hooks, shell and calls, so this order must stay.
  TempDir data;
  webhost::WebShell shell{[] {}};
  studio::App app;
  shell::CallRunner calls;
  const shell::Hooks hooks = studio::shellHooks(app);
  webhost::Host host{hooks, shell, calls, kToken, 40123};
};

TEST_F(PackIconRoute, ServesThePackIconBehindTheToken) {
  const auto reply = icon(workspace() + "/pack/icon.png");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.body, std::string_view(kPng, sizeof kPng - 1));
  const auto has = [&](std::string_view name, std::string_view value) {
    return std::ranges::any_of(reply.headers,
                               [&](const http::Header& h) { return h.name == name && h.value == value; });
  };
  EXPECT_TRUE(has("Content-Type", "image/png"));
  EXPECT_TRUE(has("Cache-Control", "no-store"));

  // A JPEG chosen as the icon is stored as icon.png; it is served as what it is.
  spit(workspace() + "/pack/icon.png", "\xff\xd8\xff\xe0 jpeg");
  EXPECT_TRUE(std::ranges::any_of(icon(workspace() + "/pack/icon.png").headers, [](const http::Header& h) {
    return h.name == "Content-Type" && h.value == "image/jpeg";
  }));

  const auto path = "path=" + encoded(workspace() + "/pack/icon.png");
  // Without a token the request gets 401.
  EXPECT_EQ(get(path).status, 401u);
  // The first 47 characters are kept and the last 'f' becomes '0', so a token that differs in one
  // character is refused.
  EXPECT_EQ(get(path + "&token=" + std::string(kToken, 47) + "0").status, 401u);
  EXPECT_EQ(get(path + "&token=" + kToken, "POST").status, 405u);
  // A missing path and malformed escapes ("%2G" is not hex, "%2" is cut short) get 400 rather than
  // 404.
  EXPECT_EQ(get("token=" + std::string(kToken)).status, 400u);
  EXPECT_EQ(get("path=%2G&token=" + std::string(kToken)).status, 400u);
  EXPECT_EQ(get("path=abc%2&token=" + std::string(kToken)).status, 400u);
}

TEST_F(PackIconRoute, ReachesNothingButAPackIcon) {
  const auto ws = workspace();
  const auto raw = [&](const std::string& value) { return get("path=" + value + "&token=" + kToken); };
  // Every request runs while the array is built, and the loop below then checks each one.
  const struct {
    const char* what;
    http::Reply reply;
  } cases[] = {
      {"another file of the pack", icon(ws + "/pack/manifest.json")},
      {"a file outside", icon(data / "outside/secret")},
      {"an icon outside", icon(data / "outside/icon.png")},
      {"the workspace's own icon.png", icon(ws + "/icon.png")},
      {"an empty folder name", icon(ws + "//icon.png")},
      {"dot", icon(ws + "/./icon.png")},
      {"dot-dot as the folder", icon(ws + "/../outside/icon.png")},
      {"dot-dot inside", icon(ws + "/pack/../../outside/icon.png")},
      {"a sibling that starts like the workspace", icon(ws + "-x/pack/icon.png")},
      {"a relative path", icon("pack/icon.png")},
      {"separators sent encoded", raw(encoded(ws) + "%2F..%2Foutside%2Ficon.png")},
      {"dot-dot sent encoded", raw(encoded(ws) + "%2F%2E%2E%2Foutside%2Ficon.png")},
      {"a separator encoded twice", raw(encoded(ws) + "%2Fpack%252F..%252F..%252Foutside%2Ficon.png")},
      {"a NUL in the folder", raw(encoded(ws) + "%2Fpack%00x%2Ficon.png")},
      {"a trailing separator", icon(ws + "/pack/icon.png/")},
  };
  for (const auto& c : cases) {
    // Every refused path gets the same 404, so a reply does not tell which check refused it.
    EXPECT_EQ(c.reply.status, 404u) << c.what << ": " << c.reply.body;
    EXPECT_EQ(c.reply.body.find(kSecret), std::string::npos) << c.what;
  }
}

TEST_F(PackIconRoute, FollowsNoLinkAndOpensNoSpecialFile) {
  const auto ws = workspace();
  std::filesystem::create_directory_symlink(data / "outside", ws + "/linked-folder");
  std::filesystem::create_directories(ws + "/linked-icon");
  std::filesystem::create_symlink(data / "outside/secret", ws + "/linked-icon/icon.png");
  std::filesystem::create_directories(ws + "/hard-link");
  // The hard link shares the secret file's data, so serving it would leak the secret.
  std::filesystem::create_hard_link(data / "outside/secret", ws + "/hard-link/icon.png");
  std::filesystem::create_directories(ws + "/fifo");
  ASSERT_EQ(::mkfifo((ws + "/fifo/icon.png").c_str(), 0644), 0);
  // Here icon.png is a folder, not a file.
  std::filesystem::create_directories(ws + "/folder/icon.png");

  for (const char* folder : {"linked-folder", "linked-icon", "hard-link", "fifo", "folder"}) {
    const auto reply = icon(ws + "/" + folder + "/icon.png");  // a fifo would hang an open that waits
    EXPECT_EQ(reply.status, 404u) << folder << ": " << reply.body;
    EXPECT_EQ(reply.body.find(kSecret), std::string::npos) << folder;
  }
  const auto link = webhost::ReadPackIcon(ws, ws + "/linked-folder/icon.png");
  ASSERT_FALSE(link.has_value());
  // Called directly, the refusal carries the symbolic-link-levels error code and names the path it
  // refused.
  EXPECT_EQ(link.error().code(), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(link.error().text(), "not a plain file: " + ws + "/linked-folder/icon.png");

  // A workspace that itself lies behind a link (a home on another disk) is fine.
  std::filesystem::create_directory_symlink(ws, data / "ws-link");
  const auto through = webhost::ReadPackIcon(data / "ws-link", data / "ws-link/pack/icon.png");
  ASSERT_TRUE(through.has_value()) << through.error().text();
  EXPECT_EQ(through->bytes, std::string_view(kPng, sizeof kPng - 1));
}

}  // namespace
