// The update client: registration, the bundle path, the request settings,
// the download from a local server and the whole download-verify-install
// path with signatures made by minisign.

#include "updater/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/http_server.hpp"
#include "tests/support/test_support.hpp"
#include "tests/updater/support.hpp"
#include "updater/archive.hpp"
#include "updater/install.hpp"

namespace quillory::updater {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackServer;
using namespace std::chrono_literals;

// Tests the update client in parts and then as a whole. Downloads run against servers on the
// loopback address: LoopbackServer gives complete answers, while ScriptedServer sends raw bytes
// with pauses, for transfers that break off, stall or exceed the cap. The last fixture sets up an
// installed bundle and a signed release, runs download_and_install and, after a refusal, compares
// the bundle with a snapshot taken beforehand. Most failures are checked by their exact text, so a
// change of wording has to be made here too.
TEST(UpdaterClient, RegistersWithTheRunningExecutableAndTheTrimmedKey) {
  auto client = make_update_client("  RWQkey \n");
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ(client->public_key, "RWQkey");
  // This link leads to the running test program; canonical resolves it to the real path.
  EXPECT_EQ(client->executable, fs::canonical("/proc/self/exe"));
}

TEST(UpdaterClient, FindsTheBundleOnlyWhereTheMarkerSays) {
  const auto dir = testing::fresh_test_dir("updater-bundle-path");
  testing::write_bytes(dir / "marked/bin/quillory", "x");
  // An empty marker is enough, as finding the bundle depends on the file being there and not on
  // what it says.
  testing::write_bytes(dir / "marked" / kBundleMarker, "");
  testing::write_bytes(dir / "plain/bin/quillory", "x");
  testing::write_bytes(dir / "marked/libexec/quillory", "x");
  fs::create_directories(dir / "linked/bin");
  // Leads to a real marker, yet must not count: the marker has to be a file of the folder itself.
  fs::create_symlink(dir / "marked" / kBundleMarker, dir / "linked" / kBundleMarker);

  EXPECT_EQ(bundle_path_for(dir / "marked/bin/quillory"), dir / "marked");
  // For marked/bin/quillory the bundle is the folder above bin. Refused are a folder without a
  // marker, one whose marker is a link, a program outside bin although its folder is marked, and
  // paths with just the root or nothing above bin. They share one error text.
  const std::vector<fs::path> refused = {dir / "plain/bin/quillory",
                                         dir / "marked/libexec/quillory",
                                         dir / "linked/bin/quillory",
                                         "/usr/bin/quillory",
                                         "/bin/quillory",
                                         "bin/quillory"};
  for (const auto& executable : refused) {
    auto bundle = bundle_path_for(executable);
    ASSERT_FALSE(bundle) << executable;
    EXPECT_EQ(bundle.error(), "Failed to determine updater package extract path.") << executable;
  }
  fs::remove_all(dir);
}

TEST(UpdaterClient, RequestSettingsTrustTheTestCaBesidesTheSystems) {
  {
    testing::ScopedEnv ca("QY_TEST_UPDATER_CA", "/tmp/feed-ca.pem");
    // Set as well to show that this variable does not end up in ca_file, which would replace the
    // system's store instead of adding to it.
    testing::ScopedEnv other("QY_TEST_CA_FILE", "/tmp/other-ca.pem");
    const auto options = update_http_options();
    EXPECT_EQ(options.user_agent, update_user_agent());
    EXPECT_EQ(options.extra_ca_file, fs::path("/tmp/feed-ca.pem"));
    EXPECT_FALSE(options.ca_file);  // the system's store stays trusted
  }
  // Removes the variable even if the surrounding environment sets it, so the result does not
  // depend on who runs the tests.
  testing::ScopedEnv none("QY_TEST_UPDATER_CA", std::nullopt);
  EXPECT_FALSE(update_http_options().extra_ca_file);
  EXPECT_TRUE(update_user_agent().starts_with("quillory-updater/"));
}

TEST(UpdaterClient, StatusTextsCarryTheStandardReasonPhrase) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(500), "500 Internal Server Error");
  EXPECT_EQ(http_status_text(403), "403 Forbidden");
  // A code without a standard phrase keeps its number and gets a placeholder.
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

TEST(UpdaterDownload, HoldsTheArchiveAndReportsEveryChunk) {
  // The odd 17 bytes at the end would be missing from the sum if the last, partial piece were
  // lost.
  const std::string archive(3 * 1024 * 1024 + 17, 'q');
  LoopbackServer server([&](const LoopbackServer::Request&) { return LoopbackServer::Answer{200, archive, {}}; });
  std::size_t received = 0;
  std::vector<std::optional<std::uint64_t>> totals;
  int done = 0;
  // The callback gets the size of the new piece, not a running count, so the test adds the pieces
  // up. The total is the size of the whole archive and stays the same from call to call.
  DownloadProgress progress{[&](std::size_t chunk, std::optional<std::uint64_t> total) {
                              received += chunk;
                              totals.push_back(total);
                            },
                            [&] { ++done; }};
  auto downloaded = download_archive(server.base_url() + "/release.tar.gz", progress);
  ASSERT_TRUE(downloaded) << downloaded.error();
  EXPECT_EQ(*downloaded, archive);
  EXPECT_EQ(received, archive.size());
  ASSERT_FALSE(totals.empty());
  for (const auto& total : totals) EXPECT_EQ(total, archive.size());
  EXPECT_EQ(done, 1);

  const auto request = server.requests().at(0);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/release.tar.gz");
  // The test server's header names are looked up in lower case.
  EXPECT_EQ(request.headers.at("accept"), "application/octet-stream");
  EXPECT_EQ(request.headers.at("user-agent"), update_user_agent());
}

TEST(UpdaterDownload, ReportsAFailedStatusOrNoAnswer) {
  LoopbackServer server([](const LoopbackServer::Request& request) {
    return LoopbackServer::Answer{request.path == "/gone" ? 404 : 500, "<html>error page</html>", {}};
  });
  int done = 0;
  // The callback for chunks is left empty, which a download has to allow for.
  DownloadProgress progress{{}, [&] { ++done; }};
  // The message carries the status alone; the body of the error page is left out.
  EXPECT_EQ(download_archive(server.base_url() + "/gone", progress).error(),
            "`Download request failed with status: 404 Not Found`");
  EXPECT_EQ(download_archive(server.base_url() + "/broken", progress).error(),
            "`Download request failed with status: 500 Internal Server Error`");

  // A port nobody listens on: the listener of a server that has gone.
  std::string closed;
  {
    // The server ends with this block, which frees its port before the download tries it.
    LoopbackServer gone;
    closed = gone.base_url() + "/release.tar.gz";
  }
  EXPECT_EQ(download_archive(closed, progress).error(), "error sending request for url (" + closed + ")");
  // Three downloads failed above, and the callback for completion is for success alone.
  EXPECT_EQ(done, 0);
}

// Answers one request with scripted pieces of raw HTTP, a pause before each,
// then hangs up or, with `hold`, keeps the connection open until the client
// lets go.
class ScriptedServer {
 public:
  struct Piece {
    std::chrono::milliseconds pause;
    std::string bytes;
  };
  ScriptedServer(std::vector<Piece> pieces, bool hold) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the system picks a free one; getsockname reads the choice back
    // for the URL.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening starts before the constructor returns, so a client may connect before the thread
    // reaches accept and simply waits in the queue.
    EXPECT_EQ(::listen(listener_, 1), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/release.tar.gz";
    // Started last, once the listener is ready. The script moves into the thread, so the caller
    // need not keep it.
    thread_ = std::thread([this, pieces = std::move(pieces), hold] {
      const int connection = ::accept(listener_, nullptr, nullptr);
      // One read takes in the request, whose content is not looked at. The buffer is used again
      // below to wait for the client's end.
      char buffer[4096];
      (void)::read(connection, buffer, sizeof buffer);
      for (const auto& piece : pieces) {
        std::this_thread::sleep_for(piece.pause);
        // Without MSG_NOSIGNAL, sending to a client that has hung up would raise SIGPIPE and end
        // the whole test program. A failed send just ends the script.
        if (::send(connection, piece.bytes.data(), piece.bytes.size(), MSG_NOSIGNAL) < 0) break;
      }
      // Held open: a read returns only once the client has closed its end.
      while (hold && ::read(connection, buffer, sizeof buffer) > 0) {
      }
      ::close(connection);
    });
  }
  // Joins before closing, as the thread still uses the listener. The thread waits in accept, so a
  // server that no client ever connects to would block here for good; with hold it also waits
  // until the client closes.
  ~ScriptedServer() {
    thread_.join();
    ::close(listener_);
  }
  const std::string& url() const { return url_; }

 private:
  int listener_ = -1;
  std::string url_;
  std::thread thread_;
};

TEST(UpdaterDownload, ReportsABodyThatBreaksOff) {
  // Promises 1000 bytes, sends 10 and hangs up.
  ScriptedServer server({{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789"}}, false);
  int done = 0;
  // The 10 bytes that did arrive are not handed over as a short archive: the result is an error
  // and completion is not reported.
  auto downloaded = download_archive(server.url(), {{}, [&] { ++done; }});
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error(), "request or response body error for url (" + server.url() + ")");
  EXPECT_EQ(done, 0);
}

TEST(UpdaterDownload, EndsATransferThatStallsButNotOneThatIsMerelySlow) {
  // A window of one second for the stall rule and a cap of 1 MiB, which no transfer in this test
  // comes near.
  const DownloadLimits limits{std::chrono::seconds(1), 1 << 20};
  {
    // A half-open connection: the head and a few bytes, then nothing.
    ScriptedServer server({{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789"}}, true);
    const auto started = std::chrono::steady_clock::now();
    auto downloaded = download_archive(server.url(), {}, limits);
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error(), "the download from url (" + server.url() + ") stalled: less than 1 KiB/s for 1 s");
    // A loose bound, far above the one-second window: it shows that the wait ends, not how exactly
    // it is timed.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  }
  {
    // No answer at all after connecting counts the same.
    ScriptedServer server({}, true);
    auto downloaded = download_archive(server.url(), {}, limits);
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error(), "the download from url (" + server.url() + ") stalled: less than 1 KiB/s for 1 s");
  }
  {
    // About 5 KiB/s for two windows: slow, never stalled.
    std::vector<ScriptedServer::Piece> pieces{{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 10240\r\n\r\n"}};
    // Twenty pieces of 512 bytes make up the promised 10240. With 100 ms before each, the transfer
    // takes about 2 s, some five times the floor of 1 KiB/s.
    for (int i = 0; i < 20; ++i) pieces.push_back({100ms, std::string(512, 'a')});
    ScriptedServer server(std::move(pieces), false);
    auto downloaded = download_archive(server.url(), {}, limits);
    ASSERT_TRUE(downloaded) << downloaded.error();
    EXPECT_EQ(downloaded->size(), 10240u);
  }
}

TEST(UpdaterDownload, RefusesAnArchiveOverTheCapByItsLengthOrItsBytes) {
  const DownloadLimits limits{std::chrono::seconds(60), 1000};
  // Shared by the first two blocks. The first must leave it at 0, so the second counts from
  // nothing.
  std::size_t received = 0;
  DownloadProgress progress{[&](std::size_t chunk, auto) { received += chunk; }, {}};
  {
    // Refused on its word, before a byte of the body is taken.
    ScriptedServer server({{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n" + std::string(1001, 'b')}}, false);
    auto downloaded = download_archive(server.url(), progress, limits);
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error(),
              "the archive at url (" + server.url() + ") is larger than 1000 bytes and was refused");
    EXPECT_EQ(received, 0u);
  }
  {
    // No length given: refused once the bytes pass the cap.
    std::vector<ScriptedServer::Piece> pieces{{0ms, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"}};
    // Chunk sizes are written in hexadecimal, and 190 is 400 bytes. Two chunks make 800, within
    // the cap; the third brings 1200 and must end the download, before the fourth would make 1600.
    for (int i = 0; i < 4; ++i) pieces.push_back({20ms, "190\r\n" + std::string(400, 'c') + "\r\n"});
    pieces.push_back({0ms, "0\r\n\r\n"});
    ScriptedServer server(std::move(pieces), false);
    auto downloaded = download_archive(server.url(), progress, limits);
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error(),
              "the archive at url (" + server.url() + ") is larger than 1000 bytes and was refused");
    // Bytes past the cap are never reported as progress, although the length was not known
    // beforehand.
    EXPECT_LE(received, 1000u);
  }
  {
    // Exactly the cap is still an archive.
    ScriptedServer server({{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'd')}}, false);
    auto downloaded = download_archive(server.url(), {}, limits);
    // The cap is inclusive: 1000 bytes pass where 1001 were refused above.
    ASSERT_TRUE(downloaded) << downloaded.error();
    EXPECT_EQ(downloaded->size(), 1000u);
  }
}

TEST(UpdaterDownload, LimitsAreAMinuteAndHalfAGibibyteUnlessATestBuildSaysOtherwise) {
  EXPECT_EQ(DownloadLimits{}, (DownloadLimits{std::chrono::seconds(60), 512ull * 1024 * 1024}));
  // Seconds come first, then bytes, parted by a space or a comma.
  EXPECT_EQ(parse_download_limits("2 1048576"), (DownloadLimits{std::chrono::seconds(2), 1048576}));
  EXPECT_EQ(parse_download_limits("5,100"), (DownloadLimits{std::chrono::seconds(5), 100}));
  // Refused are a missing or a third number, a zero in either place, letters, a minus sign and a
  // time that is too long. There is no partial result: one bad number rejects the text as a whole.
  for (const char* bad : {"", "2", "2 3 4", "0 100", "2 0", "x 100", "-1 100", "100000 100"}) {
    EXPECT_EQ(parse_download_limits(bad), std::nullopt) << bad;
  }
  {
    testing::ScopedEnv env("QY_TEST_UPDATER_LIMITS", "3 4096");
    EXPECT_EQ(download_limits(), (DownloadLimits{std::chrono::seconds(3), 4096}));
  }
  // A value that cannot be read gives the defaults and no error. The variable set in the block
  // above has been put back by now.
  testing::ScopedEnv env("QY_TEST_UPDATER_LIMITS", "nonsense");
  EXPECT_EQ(download_limits(), DownloadLimits{});
}

TEST(UpdaterDownload, FetchesOnlyHttpsExceptPlainLoopbackInTestBuilds) {
  EXPECT_TRUE(download_scheme_allowed("https://releases.example.com/a.tar.gz", false));
  // The scheme is compared without regard to case.
  EXPECT_TRUE(download_scheme_allowed("HTTPS://releases.example.com/a.tar.gz", false));
  EXPECT_EQ(download_scheme_allowed("http://releases.example.com/a.tar.gz", false).error(),
            "refused to download from url (http://releases.example.com/a.tar.gz): only https is allowed");
  // The second argument is what lets plain http to the loopback address through; with it set,
  // other schemes such as ftp are still refused.
  EXPECT_TRUE(download_scheme_allowed("http://127.0.0.1:8080/a.tar.gz", true));
  EXPECT_EQ(download_scheme_allowed("ftp://example.com/a.tar.gz", true).error(),
            "refused to download from url (ftp://example.com/a.tar.gz): only https is allowed");
}

// Sets up an installed bundle in apps/Quillory, a key pair and a release archive. A test puts what
// the server should send into served_, then calls run with a signature, so that the bytes sent and
// the bytes signed can be made to differ.
class UpdaterDownloadAndInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::fresh_test_dir("updater-client");
    keys_ = testing::MinisignKeys::make(dir_ / "keys");
    bundle_ = dir_ / "apps/Quillory";
    testing::write_bytes(bundle_ / "bin/quillory", "old build", fs::perms(0755));
    testing::write_bytes(bundle_ / kBundleMarker, "com.quillory.app 0.1.4\n");
    // Taken once the bundle is complete, as the state that a refused update has to leave behind.
    before_ = testing::snapshot(bundle_);
    archive_ = testing::as_string(testing::release_archive().bytes());
    // Reads served_ when a request arrives, so a test can change the answer without setting a new
    // handler.
    server_.set_handler([this](const LoopbackServer::Request&) { return LoopbackServer::Answer{200, served_, {}}; });
  }
  void TearDown() override { (void)remove_tree(dir_); }

  // Runs the whole path with the installed program as the client's executable. The version pair
  // names the new release and the installed one, the latter matching the marker written in SetUp.
  InstallResult run(std::string_view signature, std::string_view platform = "linux-x86_64-app") {
    const UpdateClient client{keys_.public_key(), bundle_ / "bin/quillory"};
    return download_and_install(client, bundle_, server_.base_url() + "/release.tar.gz", signature, platform,
                                {"9.9.9", "0.1.4"}, {});
  }

  fs::path dir_;
  fs::path bundle_;
  testing::MinisignKeys keys_;
  std::map<std::string, std::string> before_;
  std::string archive_;
  std::string served_;
  // Declared last and so destroyed first, before the served_ that its handler reads.
  LoopbackServer server_;
};

TEST_F(UpdaterDownloadAndInstall, InstallsASignedRelease) {
  served_ = archive_;
  ASSERT_TRUE(run(keys_.sign(archive_)));
  EXPECT_EQ(testing::read_bytes(bundle_ / "bin/quillory"), testing::released_program());
  // Nothing but the bundle remains in its folder: no unpacked copy and no old build set aside.
  EXPECT_EQ(testing::names_in(bundle_.parent_path()), std::vector<std::string>{"Quillory"});
}

TEST_F(UpdaterDownloadAndInstall, RefusesAlteredOrForeignReleasesBeforeTouchingAnything) {
  // Gets a folder of its own, so that the fixture's keys are not overwritten.
  const auto other = testing::MinisignKeys::make(dir_ / "other-keys");
  std::string flipped = archive_;
  // Flips a single bit, so the length stays the same and only the signature can tell the
  // difference.
  flipped[flipped.size() / 2] ^= 0x20;
  // The first two cases sign the good archive and serve the altered one, in both signature forms.
  // The third serves the good archive with a signature that is valid for another key. In the last,
  // symbol 32 is the space at offset 3 of "not base64!".
  const struct {
    std::string_view what;
    std::string served;
    std::string signature;
    std::string expected;
  } cases[] = {
      {"flipped byte", flipped, keys_.sign(archive_), "The signature verification failed"},
      {"flipped byte, legacy", flipped, keys_.sign(archive_, true), "The signature verification failed"},
      {"another key", archive_, other.sign(archive_),
       "The signature was created with a different key than the one provided"},
      {"signature not base64", archive_, "not base64!", "Invalid symbol 32, offset 3."},
  };
  for (const auto& c : cases) {
    // Must be set before run, which makes the request that reads it.
    served_ = c.served;
    auto result = run(c.signature);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.expected) << c.what;
    // Compared after each case, so a change is pinned to the case that caused it, and the next one
    // starts from the same bundle.
    EXPECT_EQ(testing::snapshot(bundle_), before_) << c.what;
    EXPECT_EQ(testing::names_in(bundle_.parent_path()), std::vector<std::string>{"Quillory"}) << c.what;
  }
}

// No update of a bundle whose folder other users may write to could go
// ahead, so none is even downloaded.
TEST_F(UpdaterDownloadAndInstall, DownloadsNothingForABundleInAFolderOtherUsersMayWrite) {
  served_ = archive_;
  // Atomic because the handler runs on a server thread while this one is blocked in the download.
  std::atomic<int> requests = 0;
  server_.set_handler([&](const LoopbackServer::Request&) {
    ++requests;
    return LoopbackServer::Answer{200, served_, {}};
  });
  // The sticky bit keeps others from renaming or deleting what is not theirs but not from adding
  // files, so the folder is refused in spite of it.
  fs::permissions(bundle_.parent_path(), fs::perms(01777));
  // The signature is good and the archive unaltered, so the folder is the one thing left to
  // refuse.
  auto result = run(keys_.sign(archive_));
  ASSERT_FALSE(result);
  // Only the start of the message is compared, which names the folder and the reason.
  EXPECT_TRUE(result.error().starts_with(bundle_.parent_path().string() + " can be written by every user, so other "
                                                                          "users could stop or steer the updates of "))
      << result.error();
  EXPECT_EQ(requests, 0);
  EXPECT_EQ(testing::snapshot(bundle_), before_);
  EXPECT_EQ(testing::names_in(bundle_.parent_path()), std::vector<std::string>{"Quillory"});
}

// The manifest is not signed, the trusted comment is: a signed release for
// another platform offered under this one's entry is refused before
// anything is unpacked.
TEST_F(UpdaterDownloadAndInstall, RefusesASignedArchiveNamedForAnotherPlatform) {
  served_ = archive_;
  // Signature and bytes are valid in these cases; just the file name within the signed comment
  // disagrees. It is found both as the last word of the release form and in the file: field of
  // minisign's own form. System and processor both count: darwin-x86_64 does not pass for
  // linux-x86_64.
  const struct {
    std::string_view what;
    std::string_view comment;
    std::string_view platform;
    std::string expected;
  } cases[] = {
      {"as releases are signed", "quillory 9.9.9 quillory-9.9.9-linux-aarch64.tar.gz", "linux-x86_64-app",
       "the signed archive quillory-9.9.9-linux-aarch64.tar.gz is for linux-aarch64, not for linux-x86_64-app; "
       "nothing was changed"},
      {"as minisign names the file", "timestamp:1700000000\tfile:quillory-9.9.9-linux-x86_64.tar.gz\thashed",
       "linux-aarch64",
       "the signed archive quillory-9.9.9-linux-x86_64.tar.gz is for linux-x86_64, not for "
       "linux-aarch64; nothing was changed"},
      {"another system", "quillory 9.9.9 quillory-9.9.9-darwin-x86_64.tar.gz", "linux-x86_64",
       "the signed archive quillory-9.9.9-darwin-x86_64.tar.gz is for darwin-x86_64, not for linux-x86_64; "
       "nothing was changed"},
  };
  for (const auto& c : cases) {
    // The middle argument keeps the current signature form, so that the comment is the only thing
    // that varies.
    auto result = run(keys_.sign(archive_, false, c.comment), c.platform);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.expected) << c.what;
    EXPECT_EQ(testing::snapshot(bundle_), before_) << c.what;
    EXPECT_EQ(testing::names_in(bundle_.parent_path()), std::vector<std::string>{"Quillory"}) << c.what;
  }
  // Named for the platform of the entry, the bundle kind aside: installed.
  ASSERT_TRUE(run(keys_.sign(archive_, false, "quillory 9.9.9 quillory-9.9.9-linux-x86_64.tar.gz")));
  // The entry's platform is linux-x86_64-app and the archive says linux-x86_64. The ending for the
  // bundle kind is left out of the comparison, so the two agree.
  EXPECT_EQ(testing::read_bytes(bundle_ / "bin/quillory"), testing::released_program());
}

TEST(UpdaterTrustedComment, NamesAnArchiveOnlyInTheFormsReleasesAreNamed) {
  // A version may hold a hyphen itself: quillory-1.0.0-rc.1-linux-x86_64.tar.gz has to give
  // linux-x86_64, without the rc.1. A bare file name, with neither the leading words nor a file:
  // field, is not taken as naming an archive even though a platform can be read in it.
  const struct {
    std::string_view comment;
    std::optional<SignedArchive> expected;
  } cases[] = {
      {"quillory 0.1.5 quillory-0.1.5-linux-aarch64.tar.gz",
       SignedArchive{"quillory-0.1.5-linux-aarch64.tar.gz", "linux-aarch64"}},
      {"quillory 1.0.0-rc.1 quillory-1.0.0-rc.1-linux-x86_64.tar.gz",
       SignedArchive{"quillory-1.0.0-rc.1-linux-x86_64.tar.gz", "linux-x86_64"}},
      {"timestamp:1700000000\tfile:quillory-0.1.5-linux-riscv64.tar.gz\thashed",
       SignedArchive{"quillory-0.1.5-linux-riscv64.tar.gz", "linux-riscv64"}},
      // No platform in the name: one archive for every platform.
      {"quillory 1.0.0-rc.1 quillory-1.0.0-rc.1.tar.gz", std::nullopt},
      {"timestamp:1700000000\tfile:message\thashed", std::nullopt},
      {"quillory-linux-x86_64.tar.gz", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(archive_in_trusted_comment(c.comment), c.expected) << c.comment;
}

}  // namespace
}  // namespace quillory::updater
