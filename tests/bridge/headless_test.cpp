/*
 * Drives the headless server over real loopback HTTP and checks what a client gets back: token
 * checks, limits on request bodies, recorded shell operations, the event stream and the served
 * page. The fixture runs one server per test inside this process, and tests read back through the
 * shell log what their earlier calls did. The program tests at the end start the built executable
 * as a child process instead, and judge it by its exit code, its error output, its first output
 * line or the request it makes to a fake panel.
 */
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "app/dispatcher.h"
#include "core/events.h"
#include "shell/app_context.h"
#include "shell/built_context.h"
#include "bridge/headless_server.h"
#include "support/https_server.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace quilm::bridge {

using namespace shell;
namespace {

using nlohmann::json;

// Each test gets a new server, which the tests rely on: they compare the shell log as a whole, so
// entries left from another test would make them fail.
class Headless : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, so the client can be built only after start() has
  // succeeded and port() gives the real number. A failed assertion here also keeps the test body
  // from running.
  void SetUp() override {
    server_ = std::make_unique<HeadlessServer>(built_context(), HeadlessOptions{"127.0.0.1", 0, "secret-token"},
                                               app::invoke_handler);
    ASSERT_TRUE(server_->start());
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    // A server that stops answering fails the test after ten seconds of silence instead of hanging
    // the run.
    client_->set_read_timeout(10, 0);
  }
  // The event sink is set through core and not through the server object, so it is cleared by
  // hand, and before the server goes away. The client outlives the server here and is destroyed
  // with the fixture.
  void TearDown() override {
    core::set_event_sink(nullptr);
    server_.reset();
  }

  // The default token has to match the one SetUp gives the server; change both together.
  httplib::Headers bearer(const std::string& token = "secret-token") { return {{"Authorization", "Bearer " + token}}; }

  // Posts with the right token and returns the parsed answer. Status 200 is expected even for a
  // refused command, since the refusal is told by the `ok` field; tests that expect another status
  // call the client directly. When the request itself fails, the result is a null JSON value, so
  // the caller's comparison fails as well instead of reading an empty response.
  json post(const std::string& path, const json& body) {
    auto res = client_->Post(path.c_str(), bearer(), body.dump(), "application/json");
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, 200) << res->body;
    return json::parse(res->body);
  }

  std::unique_ptr<HeadlessServer> server_;
  std::unique_ptr<httplib::Client> client_;
};

// Each row lacks the right token or puts it where the route does not take it. Both wrong bearer
// tokens have the 12 characters of the right one, and one differs in the last character alone, so
// a check of the length or of a prefix would fail this test.
TEST_F(Headless, EndpointsNeedTheToken) {
  const struct {
    const char* method;
    const char* path;
    httplib::Headers headers;
  } cases[] = {
      {"POST", "/ipc", {}},
      {"POST", "/ipc", {{"Authorization", "Bearer wrong-token!"}}},
      {"POST", "/ipc", {{"Authorization", "secret-token"}}},
      {"POST", "/shell", {}},
      {"GET", "/shell-log", {}},
      {"GET", "/shell-log?token=secret-token", {}},  // the query form is for the event stream only
      {"GET", "/events", {{"Authorization", "Bearer secret-tokeX"}}},
      {"GET", "/events?token=nope", {}},
  };
  for (const auto& c : cases) {
    auto res = std::string(c.method) == "POST" ? client_->Post(c.path, c.headers, R"({"cmd":"x"})", "application/json")
                                               : client_->Get(c.path, c.headers);
    // The result is empty when no response came, so it must be tested before the status is read.
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 401) << c.method << " " << c.path;
  }
}

// The unknown command gets the dispatcher's own error text with status 200, which shows that the
// request went through the handler given in SetUp. A body that is not JSON is answered with 400
// before any command is looked up, so post(), which expects 200, cannot be used for it.
TEST_F(Headless, CommandsReachTheDispatcher) {
  EXPECT_EQ(post("/ipc", {{"cmd", "no_such_command"}, {"args", json::object()}}),
            (json{{"ok", false}, {"error", "Command no_such_command not found"}}));
  auto res = client_->Post("/ipc", bearer(), "not json", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
}

// Opens `depth` arrays and closes them again: deep_arrays(3) is "[[[]]]". The text is valid JSON
// for any depth above zero, so a refusal is about the nesting and not the syntax.
std::string deep_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A body padded with white space to `size` bytes.
std::string padded(std::string body, std::size_t size) {
  // JSON allows white space after the value, so the padded text still parses. resize() would cut a
  // body longer than `size`; callers must ask for more than the body's own length.
  body.resize(size, ' ');
  return body;
}

// Bodies that cannot be read, nest too deep or are too long get an error answer, and the server goes on
// answering: a 200 KB body nested 100,000 deep used to end the process.
TEST_F(Headless, RefusedBodiesGetAnErrorAnswer) {
  // The 200,000 bytes stay well below the cap of 1,048,576, so these rows reach the parser and
  // meet the depth limit rather than the size limit.
  const std::string deep = deep_arrays(100000);
  // The number is written out while the bodies are sized with kMaxRequestBody, so a new value for
  // the constant needs a new text here.
  const std::string too_large = "invalid message: the request body is larger than 1048576 bytes";
  const struct {
    const char* name;
    const char* path;
    std::string body;
    // A chunked request carries no Content-Length, so the server cannot refuse it from the headers
    // and has to count the bytes as they arrive. Both ways are tried at the cap and one byte above
    // it.
    bool chunked;
    int status;
    std::string error;  // "": starts with "invalid message: "
  } cases[] = {
      {"deep arguments", "/ipc", R"({"cmd":"list_servers","args":)" + deep + "}", false, 400,
       "invalid message: recursion limit exceeded"},
      {"deep body", "/ipc", deep, false, 400, "invalid message: recursion limit exceeded"},
      {"deep operation arguments", "/shell", R"({"op":"app.version","args":)" + deep + "}", false, 400,
       "invalid message: recursion limit exceeded"},
      {"not JSON", "/ipc", "not json", false, 400, ""},
      {"over the cap", "/ipc", padded(R"({"cmd":"no_such_command"})", kMaxRequestBody + 1), false, 413, too_large},
      {"over the cap, chunked", "/ipc", padded(R"({"cmd":"no_such_command"})", kMaxRequestBody + 1), true, 413,
       too_large},
      {"at the cap", "/ipc", padded(R"({"cmd":"no_such_command"})", kMaxRequestBody), false, 200,
       "Command no_such_command not found"},
      {"at the cap, chunked", "/ipc", padded(R"({"cmd":"no_such_command"})", kMaxRequestBody), true, 200,
       "Command no_such_command not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, so that whatever a refused body leaves behind on its
    // connection cannot disturb the next case.
    httplib::Client client("127.0.0.1", server_->port());
    client.set_read_timeout(10, 0);
    // Given a provider without a length, httplib sends the body in chunks. It calls the provider
    // again with the number of bytes sent so far until done() is called; returning false would
    // cancel the request.
    auto res = c.chunked ? client.Post(c.path, bearer(),
                                       [&](size_t offset, httplib::DataSink& sink) {
                                         // 64 KiB chunks, then the end.
                                         if (offset >= c.body.size()) {
                                           sink.done();
                                           return true;
                                         }
                                         // The last piece is cut to what is left: a body of
                                         // 1,048,577 bytes goes out as 16 chunks of 65,536 bytes
                                         // and one of a single byte.
                                         return sink.write(c.body.data() + offset,
                                                           std::min<size_t>(65536, c.body.size() - offset));
                                       },
                                       "application/json")
                         : client.Post(c.path, bearer(), c.body, "application/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    // With exceptions turned off, a text that is not JSON gives a discarded value, for which
    // is_object() is false. The next check then fails and shows the start of the body.
    const json answer = json::parse(res->body, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << res->body.substr(0, 200);
    // This holds for the bodies at the cap too: they are read in full, but their command does not
    // exist.
    EXPECT_EQ(answer["ok"], false);
    const std::string error = answer.value("error", "");
    if (c.error.empty()) {
      EXPECT_TRUE(error.starts_with("invalid message: ")) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    // The follow-up call goes over the fixture's own connection and shows after each case that the
    // server still works. It also leaves out `args`, which a command may do.
    EXPECT_EQ(post("/ipc", {{"cmd", "no_such_command"}})["error"], "Command no_such_command not found");
  }
}

// The page's calls share one kept-alive connection for as long as it is open.
TEST_F(Headless, OneKeptAliveConnectionServesManyCalls) {
  // Uses its own client, so the count below starts before the first connection is made.
  httplib::Client client("127.0.0.1", server_->port());
  client.set_keep_alive(true);
  client.set_read_timeout(10, 0);
  int connections = 0;
  // httplib calls this for each socket it creates, which makes it a counter of connections. If the
  // server closed the connection after fewer than 50 requests, the client would open another and
  // the count would exceed 1.
  client.set_socket_options([&](int) { ++connections; });
  for (int i = 0; i < 50; ++i) {
    auto res = client.Post("/ipc", bearer(), R"({"cmd":"no_such_command"})", "application/json");
    ASSERT_TRUE(res) << i;
    ASSERT_EQ(res->status, 200);
  }
  EXPECT_EQ(connections, 1);
}

// Eight calls leave three log entries. The four refused ones are not recorded, and neither is
// app.version, which succeeds and just returns a value.
TEST_F(Headless, ShellOperationsAreCheckedAndRecorded) {
  // The version is spelled out, so this line has to follow the application's version.
  EXPECT_EQ(post("/shell", {{"op", "app.version"}}), (json{{"ok", true}, {"value", "0.1.6"}}));
  EXPECT_EQ(post("/shell", {{"op", "window.minimize"}, {"args", json::object()}}), (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(post("/shell", {{"op", "opener.open_url"}, {"args", {{"url", "https://example.com/a"}}}}),
            (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(post("/shell", {{"op", "fs.read_file"}, {"args", {{"path", "/etc/passwd"}}}}),
            (json{{"ok", false}, {"error", "fs.read_file not allowed"}}));
  EXPECT_EQ(post("/shell", {{"op", "http.fetch"}, {"args", {{"url", "https://example.com"}}}}),
            (json{{"ok", false}, {"error", "http.fetch not allowed"}}));
  EXPECT_EQ(post("/shell", {{"op", "process.exit"}, {"args", {{"code", 0}}}}),
            (json{{"ok", false}, {"error", "process.exit not allowed"}}));
  // Here the operation is allowed and its argument is not, so the error names the address instead
  // of the operation.
  EXPECT_EQ(post("/shell", {{"op", "opener.open_url"}, {"args", {{"url", "file:///etc/passwd"}}}}),
            (json{{"ok", false}, {"error", "Not allowed to open url file:///etc/passwd"}}));
  // Sent without `args`, yet the log below shows an empty object for it. The server also has to go
  // on running after this call, or the log could not be fetched.
  EXPECT_EQ(post("/shell", {{"op", "process.restart"}}), (json{{"ok", true}, {"value", nullptr}}));

  auto res = client_->Get("/shell-log", bearer());
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body), json::parse(R"([
    {"op":"window.minimize","args":{}},
    {"op":"opener.open_url","args":{"url":"https://example.com/a"}},
    {"op":"process.restart","args":{}}])"));
}

// A command that opens an address uses the same recorder as the shell operations, so its effect
// shows up in the shell log under the operation's name.
TEST_F(Headless, CommandsOpenAddressesThroughTheRecorder) {
  // The host is logged in lower case, so the address that gets opened is the normalized one and
  // not the text that was sent.
  EXPECT_EQ(post("/ipc", {{"cmd", "open_download_page"}, {"args", {{"url", "https://MODRINTH.com/project/iris"}}}}),
            (json{{"ok", true}, {"value", nullptr}}));
  // The same address with plain http is refused and adds nothing to the log, which therefore holds
  // one entry.
  EXPECT_EQ(post("/ipc", {{"cmd", "open_download_page"}, {"args", {{"url", "http://modrinth.com/project/iris"}}}}),
            (json{{"ok", false}, {"error", "Refused to open that address"}}));
  auto res = client_->Get("/shell-log", bearer());
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body),
            json::parse(R"([{"op":"opener.open_url","args":{"url":"https://modrinth.com/project/iris"}}])"));
}

TEST_F(Headless, CloseRequestGoesToTheListeningPage) {
  // Nobody listens: the window is destroyed at once.
  post("/shell", {{"op", "window.close"}});
  // This listener is what changes the outcome: without it the second close would log a
  // window.destroy just as the first one did.
  post("/shell", {{"op", "event.listen"}, {"args", {{"event", "quilm://close-requested"}, {"id", 7}}}});
  post("/shell", {{"op", "window.close"}});
  auto res = client_->Get("/shell-log", bearer());
  ASSERT_TRUE(res);
  const json log = json::parse(res->body);
  // Only the names are compared, as the order of the operations is the point here.
  std::vector<std::string> ops;
  for (const auto& entry : log) ops.push_back(entry["op"]);
  // The second close only raises the close request; the page decides.
  EXPECT_EQ(ops, (std::vector<std::string>{"window.close", "window.destroy", "event.listen", "window.close"}));
}

// The reader thread blocks inside Get while this thread emits, so both use `received` and the
// mutex guards it until the reader is joined.
TEST_F(Headless, EventsStreamInOrder) {
  std::mutex mutex;
  std::string received;
  const auto seen = [&](std::string_view text) {
    std::lock_guard lock(mutex);
    return received.find(text) != std::string::npos;
  };
  // The stream occupies its client for as long as it is open, so the reader has one of its own.
  httplib::Client events("127.0.0.1", server_->port());
  events.set_read_timeout(10, 0);
  // The stream never ends by itself (keep-alives): the reader gives up after a bounded time.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::thread reader([&] {
    // The token goes in the query here, the form that the event stream accepts and /shell-log
    // refuses.
    events.Get("/events?token=secret-token", [&](const char* data, size_t size) {
      std::lock_guard lock(mutex);
      received.append(data, size);
      // Returning false ends the request. The whole text is searched and not just the new piece,
      // because the marker may arrive split over two reads.
      return received.find("\"n\":2") == std::string::npos && std::chrono::steady_clock::now() < give_up;
    });
  });
  // Emit until the stream has subscribed, then a numbered series from another thread.
  for (int i = 0; i < 500 && !seen("ready"); ++i) {
    // An event sent before the stream has subscribed may reach nobody, so it is repeated until one
    // arrives: at most 500 times with 20 ms between, about ten seconds.
    core::emit_event("ready", "null");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A single thread emits the three events, so their order is fixed and the stream has to keep it.
  std::thread emitter([] {
    for (int n = 0; n < 3; ++n) core::emit_event("server-status", R"({"id":"mc","n":)" + std::to_string(n) + "}");
  });
  emitter.join();
  // Ends once the last numbered event has been received, when data arrives after the time limit,
  // or when nothing arrives within the read timeout.
  reader.join();
  // The first search uses the full line, which pins the exact form of an event on the stream; the
  // other two just give positions for comparing the order.
  const auto first = received.find(R"(data: {"event":"server-status","payload":{"id":"mc","n":0}})");
  const auto second = received.find(R"("n":1)");
  const auto third = received.find(R"("n":2)");
  ASSERT_NE(first, std::string::npos) << received;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
}

// No token is sent: the page and its files are served without one. The path of a view inside the
// page, such as /servers/minecraft-main, is answered with HTML just like the root.
TEST_F(Headless, ServesTheUiWithItsPolicy) {
  const struct {
    const char* path;
    const char* type;
  } cases[] = {
      {"/", "text/html"},
      {"/servers/minecraft-main", "text/html"},
      {"/preflash.css", "text/css"},
      {"/images/quilm-logo.png", "image/png"},
  };
  for (const auto& c : cases) {
    auto res = client_->Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.path;
    const std::string policy = res->get_header_value("Content-Security-Policy");
    if (std::string(c.type) == "text/html") {
      // The policy names the server's own address with the port picked at start, so it cannot be a
      // fixed text.
      EXPECT_NE(policy.find("default-src 'self'; connect-src 'self' " + server_->url() + " ipc:"), std::string::npos)
          << policy;
      // A browser runs an inline script under this policy only when its hash is listed, so the
      // header has to carry the hash that belongs to the built page.
      EXPECT_NE(policy.find("script-src 'self' " + built_context().index_script_hash + ";"), std::string::npos) << policy;
    } else {
      // A missing header reads as empty text.
      EXPECT_TRUE(policy.empty()) << c.path;
    }
  }
}

// The page is stored as Brotli and as gzip, and Accept-Encoding decides the form sent: Brotli when
// offered, else gzip, else the plain text. Each case runs twice, first comparing the raw bytes on
// the wire and then the decoded page. The second run needs an httplib built with support for both
// formats.
TEST_F(Headless, ServesTheStoredFormTheClientAccepts) {
  const auto index = lookup_asset(*built_context().assets, "/");
  ASSERT_NE(index, nullptr);
  const auto as_text = [](std::span<const unsigned char> b) {
    // Compressed data may contain zero bytes, so the string is built from pointer and length.
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  };
  const std::string page = serve_asset(*built_context().assets, "/")->body;
  const struct {
    const char* accept;
    const char* encoding;
    std::string wire;
  } cases[] = {
      {"gzip, deflate, br", "br", as_text(index->brotli)},
      {"gzip, deflate", "gzip", as_text(index->gzip)},
      {"identity", "", page},
  };
  for (const auto& c : cases) {
    for (const bool decompress : {false, true}) {
      // The setting stays on the client for later requests, so it is set anew on each turn.
      client_->set_decompress(decompress);
      // This path gets the same page as the root, whose stored forms were looked up above.
      auto res = client_->Get("/servers/x", {{"Accept-Encoding", c.accept}});
      ASSERT_TRUE(res) << c.accept;
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->get_header_value("Content-Encoding"), c.encoding) << c.accept;
      // Expected for the plain form too, so that a cache keeps the answers for different
      // Accept-Encoding values apart.
      EXPECT_EQ(res->get_header_value("Vary"), "Accept-Encoding");
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/html");
      EXPECT_EQ(res->body, decompress ? page : c.wire) << c.accept;
    }
  }
}

// Each bad command line must end the program with exit code 2 and a message on standard error. The
// messages are fragments, so the program may print more around them. Both packs in the last row go
// to the same server, and the error names the broken second file.
TEST(HeadlessProgram, RefusesBadOptions) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--listen", "0.0.0.0:0"}, "loopback addresses only"},
      {{"--listen", "127.0.0.1"}, "expects HOST:PORT"},
      {{"--listen", "127.0.0.1:99999"}, "expects HOST:PORT"},
      {{"--token"}, "needs a value"},
      {{"--token-file", "/nonexistent/token"}, "--token-file /nonexistent/token: No such file"},
      {{"--token-file", "/dev/null"}, "--token-file /dev/null: the file holds no token"},
      {{"--token", "a", "--token-file", "/dev/null"}, "give the token once, by --token or --token-file"},
      {{"--bogus", "x"}, "unknown option --bogus"},
      {{"--route", "panel.test"}, "--route expects HOST=PORT"},
      {{"--route", "=443"}, "--route expects HOST=PORT"},
      {{"--route", "panel.test=0"}, "--route expects HOST=PORT"},
      {{"--route", "panel.test=70000"}, "--route expects HOST=PORT"},
      {{"--trust-ca", "/nonexistent/ca.pem"}, "--trust-ca /nonexistent/ca.pem: not a readable PEM certificate file"},
      {{"--seed-pack", "manifest.json"}, "--seed-pack expects SERVER=FILE"},
      {{"--seed-pack", "=manifest.json"}, "--seed-pack expects SERVER=FILE"},
      {{"--seed-pack", "mc=/nonexistent/manifest.json"}, "--seed-pack /nonexistent/manifest.json: No such file"},
      {{"--seed-pack", "mc=" + testing::fixture_file("packs/unsafe-manifest.json")},
       "unsafe-manifest.json: Pack manifest has an unsafe path: mods/../evil.jar"},
      {{"--seed-pack", "mc=" + testing::fixture_file("packs/manifest.json"), "--seed-pack",
        "mc=" + testing::fixture_file("packs/broken-manifest.json")},
       "broken-manifest.json: Bad pack manifest: missing field `files`"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{testing::built_program("quilm-headless")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto result = testing::run_process(argv);
    EXPECT_EQ(result.exit_code, 2) << c.message;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
  testing::ProcessOptions empty_token;
  // A variable that is set but empty is refused and not taken as absent; the panel test below
  // starts the program with no token given at all.
  empty_token.env["QUILM_HEADLESS_TOKEN"] = "";
  auto result = testing::run_process({testing::built_program("quilm-headless")}, empty_token);
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_NE(result.err.find("QUILM_HEADLESS_TOKEN must not be empty"), std::string::npos) << result.err;
}

// Starts `argv` with `env` on top of this process's environment, reads the first line it writes to
// standard output, keeps it running until `until` holds (when given), then kills it: the program runs
// until killed. All of it within `limit`.
std::string first_output_line(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                              std::chrono::milliseconds limit, const std::function<bool()>& until = {}) {
  testing::ProcessOptions options;
  for (const auto& [k, v] : env) options.env[k] = v;
  options.timeout = limit;
  // Taken before the program starts, so the time it needs to start counts towards the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  testing::RunningProgram program(argv, options);
  // Without a condition the loop is skipped. Running out of time is not reported here: the caller
  // has to check its own condition afterwards, as the panel test does with `host_seen`.
  while (until && !until() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return program.first_line();
}

TEST(HeadlessProgram, PrintsTheReadyLine) {
  // Home, data and cache folders all point into a temporary folder, which keeps the program away
  // from the files of the user who runs the tests.
  testing::TempDir home;
  const std::string line = first_output_line(
      {testing::built_program("quilm-headless"), "--token", "t0k"},
      {{"HOME", home.path().string()}, {"XDG_DATA_HOME", (home / "data").string()},
       {"XDG_CACHE_HOME", (home / "cache").string()}},
      std::chrono::seconds(60));
  const json ready = json::parse(line, nullptr, false);
  ASSERT_TRUE(ready.is_object()) << line;
  EXPECT_EQ(ready.begin().key(), "token");  // json sorts; the text order is checked below
  // Searching backwards from position 0 can match only at the start, so this asks whether the line
  // begins with the text. The port after it varies and is left unchecked.
  EXPECT_EQ(line.rfind("{\"url\":\"http://127.0.0.1:", 0), 0u) << line;
  EXPECT_TRUE(line.ends_with(",\"token\":\"t0k\"}")) << line;
}

// The token from the environment or a file: the command line is readable by every local account.
TEST(HeadlessProgram, TakesTheTokenFromTheEnvironmentOrAFile) {
  testing::TempDir home;
  // The file ends in a line break, which must not become part of the token.
  testing::write_file(home / "token", "from-file\n");
  const std::string program = testing::built_program("quilm-headless");
  const struct {
    const char* name;
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    const char* token;
  } cases[] = {
      {"environment", {program}, {{"QUILM_HEADLESS_TOKEN", "from-env"}}, "from-env"},
      {"file", {program, "--token-file", (home / "token").string()}, {}, "from-file"},
      {"an option before the environment", {program, "--token", "t0k"}, {{"QUILM_HEADLESS_TOKEN", "from-env"}}, "t0k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is const, so the folders are added to a copy of its environment.
    auto env = c.env;
    env.insert({{"HOME", home.path().string()},
                {"XDG_DATA_HOME", (home / "data").string()},
                {"XDG_CACHE_HOME", (home / "cache").string()}});
    const std::string line = first_output_line(c.argv, env, std::chrono::seconds(60));
    // Doubled braces stand for one brace in a fmt pattern, so the first case expects the line to
    // end in ,"token":"from-env"}.
    EXPECT_TRUE(line.ends_with(fmt::format(",\"token\":\"{}\"}}", c.token))) << line;
  }
}

// The monitor's panel poll (its third tick) reaches an HTTPS fake only through both test seams: the
// host routed to the fake's port, its certificate trusted from the CA file.
TEST(HeadlessProgram, TrustsTheTestCaAndRoutesHosts) {
  testing::TempDir home;
  testing::HttpsServer panel({"panel.quilm.test"});
  // The handler runs on a thread of the fake server while the wait condition runs on this one, so
  // both lock before they touch `host_seen`.
  std::mutex mutex;
  std::string host_seen;
  panel->Get("/api/launcher/status", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    host_seen = req.get_header_value("Host");
    res.set_content("[]", "application/json");
  });
  panel.start();
  testing::write_file(home / "ca.pem", testing::test_ca_pem());

  // The fake has to be running by now, because its port goes into the route. The output line is
  // not needed; the call serves to keep the program alive until the request has come in.
  first_output_line({testing::built_program("quilm-headless"), "--trust-ca", (home / "ca.pem").string(), "--route",
                     fmt::format("panel.quilm.test={}", panel.port())},
                    {{"HOME", home.path().string()},
                     {"XDG_DATA_HOME", (home / "data").string()},
                     {"XDG_CACHE_HOME", (home / "cache").string()},
                     {"VELMORACP_URL", "https://panel.quilm.test"}},
                    std::chrono::seconds(60), [&] {
                      std::lock_guard lock(mutex);
                      return !host_seen.empty();
                    });
  std::lock_guard lock(mutex);
  // The header carries the host from the URL and no port, although the connection went to the
  // fake's own port. If no poll arrived in time the text is still empty and the check fails.
  EXPECT_EQ(host_seen, "panel.quilm.test");
}

}  // namespace
}  // namespace quilm::bridge
