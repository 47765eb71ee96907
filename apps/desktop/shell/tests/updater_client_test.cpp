// The update client: registration, the bundle path, the request settings,
// the download from a local server and the whole download-verify-install
// path with signatures made by minisign.

#include "updater_client.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "analytics_test_server.hpp"
#include "test_support.hpp"
#include "updater_archive.hpp"
#include "updater_install.hpp"
#include "updater_test_support.hpp"

namespace quillory::updater {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackServer;

// Surrounding spaces and the newline are cut from the key, so a key read from a text file can be
// passed as it is. /proc/self/exe is a symbolic link, and canonical resolves it to the real path
// of the running test binary, which is what the client has to hold.
TEST(UpdaterClient, RegistersWithTheRunningExecutableAndTheTrimmedKey) {
  auto client = make_update_client("  RWQkey \n");
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ(client->public_key, "RWQkey");
  EXPECT_EQ(client->executable, fs::canonical("/proc/self/exe"));
}

// A bundle is the directory two levels above the executable, accepted when the executable sits in
// bin and the marker lies at the top: marked/bin/quillory gives marked. The refused paths each
// break one of these conditions or, like /usr/bin/quillory, have no bundle around them.
TEST(UpdaterClient, FindsTheBundleOnlyWhereTheMarkerSays) {
  const auto dir = testing::fresh_test_dir("updater-bundle-path");
  testing::write_bytes(dir / "marked/bin/quillory", "x");
  testing::write_bytes(dir / "marked" / kBundleMarker, "");
  testing::write_bytes(dir / "plain/bin/quillory", "x");
  testing::write_bytes(dir / "marked/libexec/quillory", "x");
  fs::create_directories(dir / "linked/bin");
  // The marker here is a symbolic link to a real marker, and the bundle around it must still be
  // refused.
  fs::create_symlink(dir / "marked" / kBundleMarker, dir / "linked" / kBundleMarker);

  EXPECT_EQ(bundle_path_for(dir / "marked/bin/quillory"), dir / "marked");
  // The last two are the edges of walking up two levels: /bin/quillory ends at the root directory
  // and the relative bin/quillory ends at an empty path.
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
    // A second CA variable with a different path shows that the updater does not take it up: the
    // extra CA must be the feed's, and ca_file must stay empty.
    testing::ScopedEnv other("QY_TEST_CA_FILE", "/tmp/other-ca.pem");
    const auto options = update_http_options();
    EXPECT_EQ(options.user_agent, update_user_agent());
    EXPECT_EQ(options.extra_ca_file, fs::path("/tmp/feed-ca.pem"));
    EXPECT_FALSE(options.ca_file);  // the system's store stays trusted
  }
  // With the updater's variable given no value, no extra CA file may be set.
  testing::ScopedEnv none("QY_TEST_UPDATER_CA", std::nullopt);
  EXPECT_FALSE(update_http_options().extra_ca_file);
  EXPECT_TRUE(update_user_agent().starts_with("quillory-updater/"));
}

TEST(UpdaterClient, StatusTextsCarryTheStandardReasonPhrase) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(500), "500 Internal Server Error");
  EXPECT_EQ(http_status_text(403), "403 Forbidden");
  // 599 has no registered reason phrase, so the placeholder takes its place and the number is
  // still shown.
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

TEST(UpdaterDownload, HoldsTheArchiveAndReportsEveryChunk) {
  // This makes 3,145,745 bytes, 17 more than 3 MiB, so the body does not end on a round boundary
  // and a lost tail would show in both the content and the byte count.
  const std::string archive(3 * 1024 * 1024 + 17, 'q');
  LoopbackServer server([&](const LoopbackServer::Request&) { return LoopbackServer::Answer{200, archive, {}}; });
  std::size_t received = 0;
  std::vector<std::optional<std::uint64_t>> totals;
  int done = 0;
  // The chunk callback gets the size of the new piece and not a running sum, so the test adds the
  // sizes up itself. The total is optional because an answer need not announce its length.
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
  // An empty optional compares unequal to a number, so this also fails if a chunk was reported
  // without the announced length.
  for (const auto& total : totals) EXPECT_EQ(total, archive.size());
  EXPECT_EQ(done, 1);

  // The vector's at throws when no request was recorded, which fails the test instead of reading
  // past the end. The header names are looked up in lower case.
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/release.tar.gz");
  EXPECT_EQ(request.headers.at("accept"), "application/octet-stream");
  EXPECT_EQ(request.headers.at("user-agent"), update_user_agent());
}

TEST(UpdaterDownload, ReportsAFailedStatusOrNoAnswer) {
  LoopbackServer server([](const LoopbackServer::Request& request) {
    return LoopbackServer::Answer{request.path == "/gone" ? 404 : 500, "<html>error page</html>", {}};
  });
  int done = 0;
  // The chunk callback is left empty. The finish callback shares one counter across the three
  // failing downloads below, and it must still be zero after the last.
  DownloadProgress progress{{}, [&] { ++done; }};
  EXPECT_EQ(download_archive(server.base_url() + "/gone", progress).error(),
            "`Download request failed with status: 404 Not Found`");
  EXPECT_EQ(download_archive(server.base_url() + "/broken", progress).error(),
            "`Download request failed with status: 500 Internal Server Error`");

  // A port nobody listens on: the listener of a server that has gone.
  std::string closed;
  {
    LoopbackServer gone;
    closed = gone.base_url() + "/release.tar.gz";
  }
  EXPECT_EQ(download_archive(closed, progress).error(), "error sending request for url (" + closed + ")");
  EXPECT_EQ(done, 0);
}

// A raw socket lets the test send a Content-Length that disagrees with the body. The status is
// 200, so the failure can appear only while the body is read, and it must give neither a partial
// archive nor a finish callback.
TEST(UpdaterDownload, ReportsABodyThatBreaksOff) {
  // Promises 1000 bytes, sends 10 and hangs up.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The braces zero the port, so the kernel picks a free one at bind. getsockname then writes it
  // back into the same structure, from where the URL takes it.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Listening starts before the thread does, so the client's connection can wait in the queue even
  // if accept has not been reached yet.
  ASSERT_EQ(::listen(listener, 1), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::thread server([listener] {
    const int connection = ::accept(listener, nullptr, nullptr);
    char request[4096];
    (void)::read(connection, request, sizeof request);
    const std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789";
    (void)::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(connection);
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/release.tar.gz";
  int done = 0;
  auto downloaded = download_archive(url, {{}, [&] { ++done; }});
  // The join comes before the assertions: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable would end the whole process.
  server.join();
  ::close(listener);
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error(), "request or response body error for url (" + url + ")");
  EXPECT_EQ(done, 0);
}

// Runs the whole path from download to swap against a small installed bundle. A test puts the
// bytes to be served in served_, then calls run with a signature, and compares the bundle with
// before_.
class UpdaterDownloadAndInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::fresh_test_dir("updater-client");
    keys_ = testing::MinisignKeys::make(dir_ / "keys");
    bundle_ = dir_ / "apps/Quillory";
    testing::write_bytes(bundle_ / "bin/quillory", "old build", fs::perms(0755));
    testing::write_bytes(bundle_ / kBundleMarker, "");
    // Taken once the bundle is complete, so any later difference comes from the update.
    before_ = testing::snapshot(bundle_);
    archive_ = testing::as_string(testing::release_archive().bytes());
    // The handler reads served_ at each request, so a test can change the archive between runs
    // without setting a new handler.
    server_.set_handler([this](const LoopbackServer::Request&) { return LoopbackServer::Answer{200, served_, {}}; });
  }
  void TearDown() override { (void)remove_tree(dir_); }

  Status run(std::string_view signature) {
    // The client trusts the key in keys_, so a signature made with other keys has to be refused.
    const UpdateClient client{keys_.public_key(), bundle_ / "bin/quillory"};
    return download_and_install(client, bundle_, server_.base_url() + "/release.tar.gz", signature, {});
  }

  fs::path dir_;
  fs::path bundle_;
  testing::MinisignKeys keys_;
  std::map<std::string, std::string> before_;
  std::string archive_;
  std::string served_;
  // Declared last and so destroyed first, while served_, which the handler reads, still exists.
  LoopbackServer server_;
};

TEST_F(UpdaterDownloadAndInstall, InstallsASignedRelease) {
  served_ = archive_;
  ASSERT_TRUE(run(keys_.sign(archive_)));
  EXPECT_EQ(testing::read_bytes(bundle_ / "bin/quillory"), "new build");
  // The bundle must be alone in its parent directory, which shows that no temporary directory was
  // left there.
  EXPECT_EQ(testing::names_in(bundle_.parent_path()), std::vector<std::string>{"Quillory"});
}

TEST_F(UpdaterDownloadAndInstall, RefusesAlteredOrForeignReleasesBeforeTouchingAnything) {
  // These keys lie outside apps, so they do not disturb the listing of the bundle's parent below.
  const auto other = testing::MinisignKeys::make(dir_ / "other-keys");
  std::string flipped = archive_;
  // Changes one bit in the middle and keeps the length, so a check of the size alone would not
  // notice.
  flipped[flipped.size() / 2] ^= 0x20;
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
    // The cases share one bundle, so the snapshot after each also ensures that the next begins
    // from the unchanged state.
    served_ = c.served;
    auto result = run(c.signature);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.expected) << c.what;
    EXPECT_EQ(testing::snapshot(bundle_), before_) << c.what;
    EXPECT_EQ(testing::names_in(bundle_.parent_path()), std::vector<std::string>{"Quillory"}) << c.what;
  }
}

}  // namespace
}  // namespace quillory::updater
