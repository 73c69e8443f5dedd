// The agent's pieces below the protocol: its JSON values' strings, the mod
// list's edits on raw JSON text, the schema checks that turn bad arguments into
// one Spanish line, what a jar's metadata says (hostile metadata included), and
// the studio reporter against real sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "agent/json_value.h"
#include "agent/studio_reporter.h"
#include "jar_info.h"
#include "mod_list.h"
#include "schema_check.h"
#include "test_support.h"
#include "tpack/archive.h"

namespace {

using agent::Json;
using testing_support::TempDir;

// Calls value() on the parse result, so a token the parser refuses throws instead of giving a
// value. Every case below must be valid JSON.
Json parsed(std::string_view text) { return Json::parse(text).value(); }

TEST(JsonString, TellsALoneSurrogateEscapeFromAPairAndFromAnEscapedBackslash) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("plain")", ""},
      {R"("\u00e9\n\"")", ""},
      {R"("\ud83d\ude00")", ""},
      {R"("\uD83D\uDE00x")", ""},
      {R"("\\ud800")", ""},
      {R"("\ud800")", R"(\ud800)"},
      {R"("\udc00")", R"(\udc00)"},
      {R"("a\uDBFFb")", R"(\uDBFF)"},
      {R"("\udc00\ud800")", R"(\udc00)"},
      {R"("\ud800\u0041")", R"(\ud800)"},
      {R"("\ud800\ud800\udc00")", R"(\ud800)"},
      {R"("\ud83d\ude00\\\udfff")", R"(\udfff)"},
  };
  for (const auto& [token, lone] : cases) {
    const auto value = parsed(token);
    EXPECT_EQ(value.loneSurrogate(), lone) << token;
    // stringToken must give back the token exactly as written, escapes included, whether or not it
    // holds a lone surrogate.
    EXPECT_EQ(value.stringToken(), token);
  }
}

TEST(JsonString, KeepsWhatALoneSurrogateMeansAndReadsOtherEscapesAsText) {
  const auto ud800 = parsed(R"("\ud800")");
  const auto udc00 = parsed(R"("\udc00")");
  EXPECT_EQ(ud800.asString(), "\uFFFD") << "the text has no room for it";
  EXPECT_NE(ud800, udc00);
  EXPECT_NE(ud800, Json("\uFFFD"));
  EXPECT_EQ(ud800, parsed(R"("\ud800")"));
  EXPECT_EQ(parsed(R"("\u0061")"), Json("a"));
  EXPECT_EQ(parsed(R"("\u0061")").stringToken(), R"("\u0061")");
  // Written back, a lone surrogate keeps its escape; the rest is the writer's.
  EXPECT_EQ(parsed(R"({"a":"x\ud800","b":"\u00e9","c":["\udc00"]})").dump().value(),
            R"({"a":"x\ud800","b":"é","c":["\udc00"]})");
}

TEST(ModList, MergePatchFollowsRfc7396AndKeepsWhatItDoesNotTouch) {
  struct Case {
    std::string_view entry, patch, merged;
  };
  // Nested objects merge member by member. In the fourth case size becomes 2, url is added and
  // filename stays. A null in the patch removes the member, and a null for a member that is absent
  // changes nothing.
  const Case cases[] = {
      // Untouched members keep their spelling and place; new ones go last.
      {R"({"id":"a","n":1.50,"s":"\u00e9"})", R"({"v":"2"})", R"({"id":"a","n":1.50,"s":"\u00e9","v":"2"})"},
      {R"({"id":"a","v":"1","x":0})", R"({"v":"2"})", R"({"id":"a","v":"2","x":0})"},
      {R"({"id":"a","studio":{"platform":"m"}})", R"({"studio":null})", R"({"id":"a"})"},
      {R"({"id":"a","c":{"1.21.1":{"neoforge":{"filename":"f","size":1}}}})",
       R"({"c":{"1.21.1":{"neoforge":{"size":2,"url":"u"}}}})",
       R"({"id":"a","c":{"1.21.1":{"neoforge":{"filename":"f","size":2,"url":"u"}}}})"},
      // An object merges into a value that is not one as into {}, nulls dropped.
      {R"({"id":"a","s":"x"})", R"({"s":{"t":1,"u":null}})", R"({"id":"a","s":{"t":1}})"},
      {R"({"id":"a","l":[1,2]})", R"({"l":[3]})", R"({"id":"a","l":[3]})"},
      // Duplicates: the first place is kept, the later copies go.
      {R"({"id":"a","v":"1","v":"2"})", R"({"v":"3"})", R"({"id":"a","v":"3"})"},
      {R"({"id":"a"})", R"({"missing":null})", R"({"id":"a"})"},
  };
  for (const auto& c : cases) {
    // The entry goes in as raw text and the patch as a parsed value. The result is text compared
    // byte for byte, so spacing and number spelling must survive the merge.
    auto merged = agent::mergePatch(c.entry, parsed(c.patch));
    ASSERT_TRUE(merged) << merged.error().text();
    EXPECT_EQ(*merged, c.merged) << c.entry << " + " << c.patch;
  }
}

TEST(ModList, ReadsAListFindsByIdAndWritesEveryOtherEntryBack) {
  // The entry with 1e400 is out of double range but still reads, because entries stay as text. 7
  // and {"id":5} count as entries with no text id, and the last entry's repeated id resolves to
  // its later value, c.
  const tpack::json::RawJSON mods(R"([ {"id":"a","k":1e400}, 7, {"id":5}, {"id":"b","id":"c"} ])");
  auto list = agent::ModList::read(mods);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ(list->find("a"), 0u);
  EXPECT_EQ(list->find("c"), 3u) << "a later duplicate id wins, as the studio reads it";
  EXPECT_FALSE(list->find("b"));
  EXPECT_FALSE(list->find("5")) << "an id that is no text matches nothing";
  // After erasing index 2, the old entry 3 moves to index 2. The appended one lands at index 3, so
  // the size stays 4.
  list->erase(2);
  list->append(R"({"id":"d"})");
  list->replace(0, R"({"id":"a2"})");
  EXPECT_EQ(list->find("d"), 3u);
  EXPECT_EQ(list->find("a2"), 0u);
  EXPECT_FALSE(list->find("a")) << "a replaced entry is found by its new id only";
  EXPECT_EQ(list->entry(2), R"({"id":"b","id":"c"})");
  // take consumes the list and returns its text. Untouched entries keep their spacing, the erased
  // entry leaves together with one comma, and the appended one is joined with a comma just before
  // the closing bracket.
  EXPECT_EQ(*std::move(*list).take().text, R"([ {"id":"a2"}, 7, {"id":"b","id":"c"} ,{"id":"d"}])");
}

TEST(ModList, EditsKeepTheListValidJsonFromEmptyToEmpty) {
  // Erasing index 2 and then index 0 leaves b at index 0. The last erase empties the list, and the
  // text must come back to "[\n]" exactly, the newline inside the brackets included.
  auto list = agent::ModList::read(tpack::json::RawJSON("[\n]")).value();
  list.append(R"({"id":"a"})");
  list.append(R"({"id":"b"})");
  list.append(R"({"id":"c"})");
  list.erase(2);
  list.erase(0);
  EXPECT_EQ(list.entry(0), R"({"id":"b"})");
  list.erase(0);
  EXPECT_EQ(list.size(), 0u);
  const auto text = *std::move(list).take().text;
  EXPECT_TRUE(tpack::json::CheckSyntax(text)) << text;
  EXPECT_EQ(text, "[\n]");
}

TEST(ModList, FindsTheTopLevelIdHoweverTheEntryIsSpelled) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"id":"jei"})", "jei"},
      {R"( { "a" : {"id":"no"} , "b":["}",{"id":"no"}], "s":"\"id\":", "id" : "yes" } )", "yes"},
      {R"({"i\u0064":"x"})", "x"},
      {R"({"id":"j\u0065i"})", "jei"},
      {R"({"s":"a\\\\","id":"y"})", "y"},
      {R"({"id":"a","id":5})", ""},
      {R"({"id":null,"id":"b"})", "b"},
      {R"({"name":"x"})", ""},
      {R"(["id","x"])", ""},
  };
  for (const auto& [entry, id] : cases) EXPECT_EQ(agent::modId(entry), id) << entry;
}

TEST(ModList, AbsentOrNullIsEmptyAndAnyOtherValueIsRefused) {
  // A default RawJSON is absent text, and it reads as an empty list just as null does. An object,
  // a string or a number is refused with the same opening words.
  EXPECT_EQ(agent::ModList::read(tpack::json::RawJSON())->size(), 0u);
  EXPECT_EQ(agent::ModList::read(tpack::json::RawJSON("null"))->size(), 0u);
  for (const auto* text : {R"({"a":{}})", R"("x")", "3"}) {
    auto list = agent::ModList::read(tpack::json::RawJSON(text));
    ASSERT_FALSE(list) << text;
    EXPECT_TRUE(list.error().text().starts_with("mods no es una lista sino ")) << list.error().text();
  }
}

TEST(SchemaCheck, NamesTheMemberAtFault) {
  // Only the outermost object forbids extra members, so mod may carry "extra". Map keys such as
  // "1.21" keep their dots in the reported path, and array items are named with [index].
  const auto schema = parsed(R"({"type":"object","additionalProperties":false,"required":["pack_id"],"properties":{
    "pack_id":{"type":"string","minLength":1},
    "mod":{"type":"object","required":["id"],"properties":{
      "id":{"type":"string"},"source":{"type":"object","properties":{"type":{"enum":["modrinth","url"]}}},
      "c":{"type":"object",
           "additionalProperties":{"type":"object","properties":{"size":{"type":"integer","minimum":0}}}},
      "tags":{"type":"array","items":{"type":["string","null"]}}}}}})");
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"pack_id":"p"})", ""},
      {R"({"pack_id":"p","mod":{"id":"a","extra":{"any":1},"tags":["x",null]}})", ""},
      {R"({})", "falta pack_id"},
      {R"({"pack_id":""})", "pack_id: no puede estar vacío"},
      {R"({"pack_id":true})", "pack_id: debe ser texto (llegó true o false)"},
      {R"({"pack_id":"p","x":1})", "x: no se admite aquí"},
      {R"({"pack_id":"p","mod":{}})", "falta mod.id"},
      {R"({"pack_id":"p","mod":{"id":"a","source":{"type":"ftp"}}})", "mod.source.type: debe ser uno de modrinth, url"},
      {R"({"pack_id":"p","mod":{"id":"a","c":{"1.21":{"size":1.5}}}})",
       "mod.c.1.21.size: debe ser un número entero (llegó un número)"},
      {R"({"pack_id":"p","mod":{"id":"a","c":{"1.21":{"size":-1}}}})", "mod.c.1.21.size: debe ser al menos 0"},
      {R"({"pack_id":"p","mod":{"id":"a","tags":[3]}})", "mod.tags[0]: debe ser texto o null (llegó un número entero)"},
      {R"([])", "argumentos: debe ser un objeto (llegó una lista)"},
  };
  for (const auto& [value, fault] : cases) {
    const auto checked = agent::checkSchema(schema, parsed(value));
    // A passing check maps to the empty string, so the first two cases expect "".
    EXPECT_EQ(checked ? std::string() : checked.error().text(), fault) << value;
  }
}

// Concatenates text `times` times; zero gives the empty string.
std::string repeated(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// A dotted key or table header 60,000 parts deep fits in a few hundred bytes
// of jar, and toml++ follows each part by recursion: the scan before it must
// refuse those, and must not take the dots of strings, comments, quoted keys
// or numbers for parts.
TEST(InspectJar, RefusesTomlNestedPastTheBoundAndReadsDotsInTextAsText) {
  // A jar written by the studio's own archive writer, which adds a manifest.json
  // of its own: nothing a mod's metadata looks at.
  TempDir dir;
  // Clears the files folder on each call, so every jar holds only manifest.json and the one TOML
  // file. The new mod.jar is then inspected.
  const auto jar = [&](const std::string& name, const std::string& toml) {
    const auto files = dir / "files";
    std::filesystem::remove_all(files);
    std::filesystem::create_directories(files + "/META-INF");
    testing_support::spit(files + "/manifest.json", R"({"id": "x"})");
    testing_support::spit(files + "/" + name, toml);
    EXPECT_TRUE(tpack::WriteZip(files, dir / "mod.jar").has_value());
    return agent::inspectJar(dir / "mod.jar");
  };
  // 60,000 parts in 120,000 bytes of text.
  const auto dots = repeated("a.", 60000);
  // The cases are a dotted key, a table header, an array-of-tables header, a chain of 102 quoted
  // parts, and inline tables nested 30 deep. The last case opens with a byte order mark, then a
  // 41-part header and a 41-part key. Each is under 64 alone, but the key counts on top of its
  // table: 41 + 41 = 82.
  const std::string hostile[] = {
      dots + "a = 1\n",
      "[" + dots + "a]\n",
      "[[" + dots + "a]]\n",
      "[[mods]]\nmodId = \"x\"\n\"q\"." + repeated("'a'.", 100) + "a = 1\n",
      "[[mods]]\nx = " + repeated("{a.a = ", 30) + "1" + repeated("}", 30) + "\n",
      "\xEF\xBB\xBF[" + repeated("a.", 40) + "a]\n" + repeated("a.", 40) + "a = 1\n",
  };
  for (const auto& toml : hostile) {
    EXPECT_ERROR_TEXT(jar("META-INF/mods.toml", toml),
                      "mod.jar: META-INF/mods.toml: anida claves o tablas a más de 64 niveles")
        << toml.substr(0, 80);
  }
  // The NeoForge metadata file goes through the same bound.
  EXPECT_ERROR_TEXT(jar("META-INF/neoforge.mods.toml", "[[" + dots + "a]]\n"),
                    "mod.jar: META-INF/neoforge.mods.toml: anida claves o tablas a más de 64 niveles");

  // A Forge file with dots everywhere but in the shape of its keys: a comment,
  // every kind of string, a quoted key, floats, a date, and a key 59 parts
  // deep in a table two deep.
  std::string forge = R"toml(modLoader = "javafml"  # the DOTS loader
loaderVersion = "[47,)"
[[mods]]
modId = "examplemod"
version = "1.2.3"
displayName = "Example \" DOTS"
description = '''
DOTS
"""
'''
logo = """
DOTS ""a"
""""
credits = 'DOTS'
"DOTS" = 1.5
floats = [FLOATS {a.b = 2.5}]
[[dependencies.examplemod]]
    modId = "forge"
    versionRange = "[47.1,)"
[modproperties.examplemod]
    DEEPa = 1979-05-27T07:32:00.999Z
)toml";
  // DOTS becomes 100 dotted parts and FLOATS 100 floats. DEEP makes "DEEPa" a key of 58 + 1 = 59
  // parts under a table two deep, 61 in all and still within 64. The search restarts from the
  // start each time, which ends only because no replacement contains its own mark.
  const auto many = repeated("a.", 100);
  for (const auto& [mark, text] :
       {std::pair{"DOTS", many}, {"FLOATS", repeated("1.5, ", 100)}, {"DEEP", repeated("a.", 58)}}) {
    for (auto at = forge.find(mark); at != std::string::npos; at = forge.find(mark)) {
      forge.replace(at, std::string_view(mark).size(), text);
    }
  }
  const auto read = jar("META-INF/mods.toml", forge);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->loader, "forge");
  EXPECT_EQ(read->modId, "examplemod");
  // The escaped quote is read as a quote, and the dots inside the string stay text.
  EXPECT_EQ(read->displayName, "Example \" " + many);
  EXPECT_EQ(read->version, "1.2.3");
}

// A loopback listener on a port of the system's choosing, answering each
// connection with `reply` (or holding it open when empty).
class FakeStudio {
 public:
  // The zeroed address leaves port 0, so bind takes a port the system picks, and getsockname reads
  // it back. The listen backlog is 8.
  explicit FakeStudio(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::listen(fd_, 8);
    // Runs until accept fails, which the destructor causes by shutting the listening socket down.
    // Each connection gets a single recv of at most 4096 bytes, then the reply if one is set.
    // MSG_NOSIGNAL keeps a peer that has gone from raising SIGPIPE. The client stays open in
    // held_, so an empty reply leaves the caller waiting.
    thread_ = std::thread([this] {
      for (;;) {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        char buffer[4096];
        const auto n = ::recv(client, buffer, sizeof buffer, 0);
        if (n > 0) received_.append(buffer, static_cast<std::size_t>(n));
        if (!reply_.empty()) (void)::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        held_.push_back(client);
      }
    });
  }
  // Shutting down wakes the blocked accept. The join must come before the held clients close,
  // because the thread still appends to held_.
  ~FakeStudio() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int client : held_) ::close(client);
  }
  int port() const { return port_; }
  const std::string& received() const { return received_; }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string received_;
  std::vector<int> held_;
};

// Writes the lock file postEvent reads: the port the listener took and a token the tests look for
// in the request.
void writeLock(const TempDir& dir, int port) {
  testing_support::spit(dir / "studio.lock",
                        R"({"pid": 1, "port": )" + std::to_string(port) +
                            R"(, "token": "0123456789abcdef0123456789abcdef0123456789abcdef", "started_at": "x"})");
}

// The fifth field is empty, and the body expected by the token test has no member for it.
studio::MCPActionEvent event() {
  return {"add_mod", "ok", "Añadido JEI a mi-pack", "mi-pack", "", "2026-12-14T05:50:42Z"};
}

TEST(StudioReporter, PostsTheEventWithTheLockFilesToken) {
  TempDir dir;
  std::string received;
  {
    // The length 12 covers {"ok":true} (11 bytes) plus the newline.
    FakeStudio studio("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n{\"ok\":true}\n");
    writeLock(dir, studio.port());
    const auto posted =
        agent::postEvent(dir / "studio.lock", event(), std::chrono::steady_clock::now() + agent::kReportDeadline);
    EXPECT_TRUE(posted) << posted.error().text();
    // The listener records the request before it answers.
    received = studio.received();
  }
  EXPECT_TRUE(received.starts_with("POST /event HTTP/1.1\r\n")) << received;
  EXPECT_NE(received.find("\r\nX-Tavromodpack-Token: 0123456789abcdef0123456789abcdef0123456789abcdef\r\n"),
            std::string::npos);
  EXPECT_TRUE(received.ends_with(R"({"tool":"add_mod","phase":"ok","message":"Añadido JEI a mi-pack",)"
                                 R"("pack_id":"mi-pack","at":"2026-12-14T05:50:42Z"})"))
      << received;
}

TEST(StudioReporter, SaysWhyNothingWasReportedWithoutTheToken) {
  TempDir dir;
  const auto post = [&] {
    return agent::postEvent(dir / "studio.lock", event(), std::chrono::steady_clock::now() + agent::kReportDeadline);
  };
  // No lock file exists yet, so the reason names the lock file's path.
  auto missing = post();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "no hay ningún studio abierto (no existe " + (dir / "studio.lock") + ")");

  {
    // The length 13 covers "unauthorized" plus the newline. The error must end in the status code
    // and must not repeat the token.
    FakeStudio studio("HTTP/1.1 401 Unauthorized\r\nContent-Length: 13\r\n\r\nunauthorized\n");
    writeLock(dir, studio.port());
    auto refused = post();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().ends_with("(401)")) << refused.error().text();
    EXPECT_EQ(refused.error().text().find("0123456789abcdef"), std::string::npos);
  }

  int closedPort = 0;
  {
    // Destroying the listener before use leaves a port nothing listens on, so the connection is
    // refused.
    FakeStudio gone("");
    closedPort = gone.port();
  }
  writeLock(dir, closedPort);
  auto gone = post();
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().text().find("no acepta la conexión"), std::string::npos) << gone.error().text();
}

TEST(StudioReporter, AStudioThatNeverAnswersCostsOneDeadline) {
  TempDir dir;
  // The empty reply keeps the connection open without answering, so only the deadline ends the
  // post. The five-second check bounds the test itself.
  FakeStudio silent("");
  writeLock(dir, silent.port());
  const auto started = std::chrono::steady_clock::now();
  auto posted = agent::postEvent(dir / "studio.lock", event(), started + agent::kReportDeadline);
  ASSERT_FALSE(posted);
  EXPECT_NE(posted.error().text().find("no contesta"), std::string::npos) << posted.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "hang guard";
}

TEST(StudioReporter, PostReturnsAtOnceAndOneLinePerChangeOfFortune) {
  TempDir dir;
  std::vector<std::string> lines;
  std::mutex mu;
  {
    // The first callable gives the lock path and the second receives report lines. Lines are
    // appended under mu.
    agent::StudioReporter reporter([&] { return dir / "studio.lock"; },
                                   [&](std::string_view line) {
                                     const std::lock_guard lock(mu);
                                     lines.emplace_back(line);
                                   });
    // All five posts fail the same way, since no lock file exists. close waits up to five seconds
    // for them, and only a change of outcome writes a line, so exactly one line is expected.
    for (int i = 0; i < 5; ++i) reporter.post(event());
    reporter.close(std::chrono::milliseconds(5000));
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("sin avisar al studio: no hay ningún studio abierto")) << lines[0];
}

}  // namespace
