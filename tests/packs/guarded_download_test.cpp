/*
 * Runs the guarded download functions against a loopback HTTPS server that answers under three
 * host names, two of them allowed. The fixture registers the routes, starts the server, points the
 * names at it and then builds the client its tests share. fetch_both puts one address through the
 * in-memory and the to-file fetcher, so both can be held to the same expectation. The server's
 * request counter shows whether a refusal came before anything was sent. Later tests look at what
 * happens to an existing target file and how stalls and failed writes are reported.
 */
#include "packs/guarded_download.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/digest.h"
#include "seams/http_seams.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

namespace quilm::packs {
namespace {

namespace fs = std::filesystem;
using quilm::testing::block_on;
using quilm::testing::HttpsServer;

TEST(IsAllowedHttpsUrl, SchemeAndExactHost) {
  const std::array<std::string_view, 2> hosts{"cdn.modrinth.com", "github.com"};
  struct Case {
    std::string_view url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://cdn.modrinth.com/data/a.jar", true},
      {"HTTPS://CDN.Modrinth.COM/data/a.jar", true},
      {"https://cdn.modrinth.com:8443/a.jar", true},
      {"https://user:pw@github.com/x", true},
      {"http://cdn.modrinth.com/data/a.jar", false},
      {"https://evil-cdn.modrinth.com/a.jar", false},
      {"https://cdn.modrinth.com.evil.net/a.jar", false},
      {"https://notgithub.com/x", false},
      {"https://github.com./x", false},
      {"https://140.82.112.3/x", false},
      {"https://github.com@evil.net/x", false},
      {"ftp://github.com/x", false},
      {"not a url", false},
      {"", false},
      {"//github.com/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_https_url(c.url, hosts), c.allowed) << c.url;
}

// Three names on one loopback server: two allowed, one not.
class GuardedDownloadTest : public ::testing::Test {
 protected:
  // The cap is inclusive: a body of 1000 bytes is accepted and one of 1001 is refused, which is
  // why the routes below send kCap or kCap + 1 bytes.
  static constexpr std::uint64_t kCap = 1000;
  // other.example.com is left out on purpose but still reaches the server, so its refusal comes
  // from this list and not from a failed lookup.
  static constexpr std::array<std::string_view, 2> kHosts{"files.example.com", "mirror.example.com"};

  void SetUp() override {
    HttpsServer::trust();
    auto& s = server_.server();
    s.Get("/exact", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kCap, 'e'), "application/octet-stream");
    });
    s.Get("/over", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kCap + 1, 'o'), "application/octet-stream");
    });
    // A chunked response announces no length, so the cap can only be enforced by counting bytes as
    // they arrive. The pieces start at offsets 0, 300, 600 and 900, and the last one is 1001 - 900
    // = 101 bytes, which puts the body one byte over.
    s.Get("/over-chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= kCap + 1) {
          sink.done();
          return true;
        }
        const std::string piece(std::min<size_t>(300, kCap + 1 - offset), 'c');
        return sink.write(piece.data(), piece.size());
      });
    });
    // The chunked counterpart at the limit: the last piece is 1000 - 900 = 100 bytes, so the
    // running count ends exactly on the cap and must still pass.
    s.Get("/exact-chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= kCap) {
          sink.done();
          return true;
        }
        const std::string piece(std::min<size_t>(300, kCap - offset), 'x');
        return sink.write(piece.data(), piece.size());
      });
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
    s.Get(R"(/to/(.*))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", req.matches[1].str());
    });
    s.Get("/agent", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("User-Agent"), "text/plain");
    });
    // 300 bytes, then nothing until the server stops.
    s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      // The response announces kCap bytes, so after the first 300 the client still expects 700 and
      // has to decide by itself when to give up.
      res.set_content_provider(kCap, "application/octet-stream", [this](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset == 0) return sink.write(std::string(300, 's').data(), 300);
        // Holds the response open without sending. The wait ends when the server stops, or after
        // 30 seconds at the latest, and returning false then aborts the unfinished body.
        server_.wait_for_stop(std::chrono::seconds(30));
        return false;
      });
    });
    // The whole cap in eight pieces, 60 ms apart: slow, but never 250 ms without a byte.
    s.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
      // Eight waits of 60 ms add up to about 480 ms, longer than the 250 ms stall limit used with
      // this route. A limit on the total time would therefore fail it, while a limit on the gap
      // between bytes does not.
      res.set_content_provider(kCap, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        const std::string piece(std::min<size_t>(125, kCap - offset), 't');
        return sink.write(piece.data(), piece.size());
      });
    });
    // Redirects to itself for ever through a relative Location, which the client has to resolve
    // against the current address. The host stays allowed, so what ends the chain is the client
    // giving up on following redirects.
    s.Get("/loop", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/loop");
    });
    // Runs before route matching, so requests that would end in a 404 are counted too. Unhandled
    // passes the request on to the routes above.
    s.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++requests_;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server_.start();
    for (const char* host : {"files.example.com", "mirror.example.com", "other.example.com"}) server_.route(host);
    auto client = pack_http_client();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to
    // dereference an empty client_.
    ASSERT_TRUE(client.has_value()) << client.error();
    client_.emplace(std::move(*client));
  }

  // The outcome of both fetchers for one address: the body (in memory; from the file) or the error.
  struct Outcomes {
    std::expected<std::string, std::string> memory;
    std::expected<std::string, std::string> file;
  };
  // Fetches the address twice, once into memory and once into a file, and reduces both results to
  // a body or an error text. What holds for any to-file fetch is checked here, so the calling
  // tests only compare the two outcomes.
  Outcomes fetch_both(const std::string& url) {
    Outcomes out{block_on(fetch_allowed(*client_, url, kHosts, kCap)), std::string()};
    // The "dl" folder does not exist yet, so a successful fetch also shows that the fetcher
    // creates the target's parent folder.
    const fs::path target = dir_ / "dl" / "file.bin";
    auto fetched = block_on(fetch_allowed_to_file(*client_, url, kHosts, kCap, target));
    if (fetched) {
      out.file = quilm::testing::read_file(target);
      // The reported size and digest are compared with what is really on disk, not with what the
      // server meant to send.
      EXPECT_EQ(fetched->size, out.file->size());
      EXPECT_EQ(fetched->sha512, base::sha512_hex(*out.file));
    } else {
      out.file = std::unexpected(fetched.error().text);
      // None of the addresses passed in here should fail at the disk, so the error must be marked
      // as a download failure and no target may appear.
      EXPECT_FALSE(fetched.error().writing) << url;
      EXPECT_FALSE(fs::exists(target)) << url;
    }
    // Without this, a file from one address would still be there for the next and break the check
    // that a failed fetch leaves no target.
    fs::remove_all(dir_ / "dl");
    return out;
  }

  HttpsServer server_{{"files.example.com", "mirror.example.com", "other.example.com"}};
  std::optional<base::http::Client> client_;
  // Atomic because the handler increments it on the server's threads while the test reads it on
  // its own.
  std::atomic<int> requests_{0};
  quilm::testing::TempDir dir_;
};

TEST_F(GuardedDownloadTest, ChecksAndTexts) {
  using R = std::expected<std::string, std::string>;
  // The expected text names the hop that was refused, not the address the download began with.
  const auto refused_redirect = [](std::string_view target) { return R(std::unexpected("Refused redirect to " + std::string(target))); };
  struct Case {
    std::string url;
    R expected;
  };
  const Case cases[] = {
      {"https://files.example.com/exact", std::string(kCap, 'e')},
      {"https://files.example.com/exact-chunked", std::string(kCap, 'x')},
      {"https://FILES.example.com:443/exact", std::string(kCap, 'e')},
      {"https://files.example.com/over", std::unexpected("File too large")},
      {"https://files.example.com/over-chunked", std::unexpected("File too large")},
      {"https://files.example.com/missing",
       std::unexpected("HTTP status client error (404 Not Found) for url (https://files.example.com/missing)")},
      // One allowed host to another, over two hops.
      {"https://files.example.com/to/https://mirror.example.com/to/https://files.example.com/exact",
       std::string(kCap, 'e')},
      {"https://files.example.com/to/https://other.example.com/exact",
       refused_redirect("https://other.example.com/exact")},
      // The hop is refused even though a later one would come back to an allowed host.
      {"https://files.example.com/to/https://other.example.com/to/https://files.example.com/exact",
       refused_redirect("https://other.example.com/to/https://files.example.com/exact")},
      {"https://files.example.com/to/https://mirror.example.com/to/http://files.example.com/exact",
       refused_redirect("http://files.example.com/exact")},
      {"https://files.example.com/to/ftp://files.example.com/exact", refused_redirect("ftp://files.example.com/exact")},
      {"https://files.example.com/loop",
       std::unexpected("error following redirect for url (https://files.example.com/loop)")},
  };
  // Each address must give the same body or the same error text from both fetchers.
  for (const auto& c : cases) {
    const Outcomes got = fetch_both(c.url);
    EXPECT_EQ(got.memory, c.expected) << c.url;
    EXPECT_EQ(got.file, c.expected) << c.url;
  }
}

// Covers a wrong scheme, a host off the list, a lookalike host and a missing scheme. The error
// repeats the address just as it was passed in.
TEST_F(GuardedDownloadTest, RefusedAddressesSendNothing) {
  for (const std::string url : {"http://files.example.com/exact", "https://other.example.com/exact",
                                "https://files.example.com.evil/exact", "files.example.com/exact"}) {
    const Outcomes got = fetch_both(url);
    const auto expected = std::unexpected("Refused download from " + url);
    EXPECT_EQ(got.memory, expected);
    EXPECT_EQ(got.file, expected);
  }
  // other.example.com leads to this very server, so a request sent before the host check would
  // have been counted.
  EXPECT_EQ(requests_.load(), 0);
}

// Each case starts with a target holding "old" and ends with either the new body or "old" still in
// place. A mismatch in size or digest must be found before the target is touched.
TEST_F(GuardedDownloadTest, SizeAndDigestDecideWhetherTheTargetIsReplaced) {
  const fs::path target = dir_ / "cache" / "pack.mrpack";
  const std::string url = "https://files.example.com/exact";
  const std::string body(kCap, 'e');
  const std::string digest = base::sha512_hex(body);
  std::string upper = digest;
  // The cast to unsigned char is needed because std::toupper is undefined for negative char
  // values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    const char* name;
    std::optional<std::uint64_t> size;
    std::string sha512;  // empty: none expected
    std::string error;   // empty: replaced
  };
  // The second case has the right digest but lists 999 bytes for a body of 1000, so a matching
  // digest does not make up for a wrong size. The third shows that the digest is compared without
  // regard to case.
  const Case cases[] = {
      {"wrong digest", std::nullopt, std::string(128, '0'), "SHA-512 mismatch for " + url},
      {"right digest, listed size one short", kCap - 1, digest, "Size mismatch for " + url},
      {"size and upper-case digest", kCap, upper, ""},
      {"nothing expected", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    quilm::testing::write_file(target, "old");
    ExpectedBody expected{.size = c.size, .sha512 = std::nullopt};
    // An absent digest stays nullopt, because that is what stands for "do not check"; an empty
    // string would be a value to compare with.
    if (!c.sha512.empty()) expected.sha512 = c.sha512;
    auto fetched = block_on(fetch_allowed_to_file(*client_, url, kHosts, kCap, target, expected));
    if (!c.error.empty()) {
      // Compares the whole error: the false says that a mismatch counts as a failed download and
      // not as a failed write.
      EXPECT_EQ(fetched, std::unexpected(FetchToFileError{c.error, false})) << c.name;
      EXPECT_EQ(quilm::testing::read_file(target), "old") << c.name;
    } else {
      ASSERT_TRUE(fetched.has_value()) << c.name << ": " << fetched.error().text;
      // The result carries the digest in the form sha512_hex gives, even when the caller expected
      // it in capitals.
      EXPECT_EQ(fetched->sha512, digest) << c.name;
      EXPECT_EQ(quilm::testing::read_file(target), body) << c.name;
    }
    // Nothing but the target is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1) << c.name;
  }
}

// A body that was fetched but could not be written says so, whichever step of the write failed.
TEST_F(GuardedDownloadTest, AFailedWriteIsToldApartFromAFailedDownload) {
  struct Case {
    const char* name;
    fs::path target;
    std::function<void()> prepare;
  };
  const fs::path blocked = dir_ / "blocked";
  // Each prepare step runs just before its own fetch and puts an obstacle in the way: first at the
  // target path itself, then at the path of its parent folder.
  const Case cases[] = {
      {"a folder in the target's place", dir_ / "mods" / "a.jar", [&] { fs::create_directories(dir_ / "mods" / "a.jar"); }},
      {"a file in the folder's place", blocked / "a.jar", [&] { quilm::testing::write_file(blocked, "file"); }},
  };
  for (const auto& c : cases) {
    c.prepare();
    auto fetched = block_on(fetch_allowed_to_file(*client_, "https://files.example.com/exact", kHosts, kCap, c.target));
    ASSERT_FALSE(fetched.has_value()) << c.name;
    EXPECT_TRUE(fetched.error().writing) << c.name;
    // Only the closing bracket is checked, since the system's message and number depend on which
    // step failed.
    EXPECT_TRUE(fetched.error().text.ends_with(")")) << c.name << ": " << fetched.error().text;  // "... (os error N)"
  }
  // The one entry is the a.jar folder made by the first case; a temporary file left beside it
  // would make the count 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "mods"), fs::directory_iterator()), 1);  // no leftovers
}

// A pack file ends on a stall, not on a total time; the target stays as it was.
TEST_F(GuardedDownloadTest, PackFilesEndOnAStall) {
  const fs::path target = dir_ / "mods" / "pack.jar";
  const struct {
    std::string path;
    std::expected<std::string, std::string> expected;
  } cases[] = {
      {"/trickle", std::string(kCap, 't')},
      {"/stall", std::unexpected("Download stalled: no data for 0.25 seconds")},
  };
  for (const auto& c : cases) {
    quilm::testing::write_file(target, "old");
    // The empty braces expect no size or digest. The stall limit is cut to 250 ms to keep the test
    // short, and the error text gives it back as 0.25 seconds.
    auto fetched = block_on(fetch_allowed_to_file(*client_, "https://files.example.com" + c.path, kHosts, kCap, target,
                                                  {}, {.stall = std::chrono::milliseconds(250)}));
    // Folds both outcomes into one value, the file's content or the error text, so that a single
    // comparison covers both cases.
    const std::expected<std::string, std::string> got =
        fetched ? std::expected<std::string, std::string>(quilm::testing::read_file(target))
                : std::unexpected(fetched.error().text);
    EXPECT_EQ(got, c.expected) << c.path;
    if (!fetched) {
      EXPECT_EQ(quilm::testing::read_file(target), "old");
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1) << c.path;
  }
}

// At the real figures: a host that never completes the connection gives up within the connect limit
// (10 s), well before the 30 s stall limit would, and the player's connect goes on with the next file.
TEST(PackHost, AStallingHostFailsWithin40Seconds) {
  HttpsServer::trust();
  quilm::testing::UnansweredPort silent;
  quilm::seams::route_host_to_loopback("stalled.example.com", silent.port());
  const std::array<std::string_view, 1> hosts{"stalled.example.com"};
  quilm::testing::TempDir dir;
  auto client = pack_http_client();
  ASSERT_TRUE(client.has_value());
  const auto started = std::chrono::steady_clock::now();
  auto fetched =
      block_on(fetch_allowed_to_file(*client, "https://stalled.example.com/pack.jar", hosts, 1000, dir / "pack.jar"));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // Removed before the assertions, because a failing ASSERT returns at once and would leave the
  // route in place for later tests.
  quilm::seams::remove_route("stalled.example.com");
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().text, "error sending request for url (https://stalled.example.com/pack.jar)");
  EXPECT_LT(elapsed, std::chrono::seconds(40));
  // The lower bound shows that the connect limit ended the attempt. A refused connection would
  // fail at once and pass the upper bound too; one second is allowed below the 10.
  EXPECT_GE(elapsed, std::chrono::seconds(9));
}

// The /agent route sends the request's User-Agent back as the body, so the fetched text is the
// header as the server received it.
TEST_F(GuardedDownloadTest, SendsThePackUserAgent) {
  EXPECT_EQ(block_on(fetch_allowed(*client_, "https://files.example.com/agent", kHosts, kCap)),
            "QUILM-Launcher (quilm-launcher)");
}

}  // namespace
}  // namespace quilm::packs
