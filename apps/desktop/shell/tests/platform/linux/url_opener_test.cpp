/*
 * Checks which URLs may be opened and how the opener facility refuses a request.
 * check_openable_url is run over a table of accepted and rejected strings. The facility is then
 * driven through handle with a scope callback that notes each URL and refuses it, so the list of
 * noted URLs shows which requests got as far as the scope check.
 */
#include "platform/linux/url_opener.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fake/fake_app.hpp"

namespace quillory::platform {
namespace {

// Opening a URL needs a desktop session; the end-to-end suite covers that.
// These cases are all refused before anything is launched.

TEST(OpenableUrl, OnlyWellFormedWebMailAndPhoneUrls) {
  struct Case {
    std::string url;
    bool allowed;
  };
  // The case of the scheme does not matter, while a space, a control character or a leading dash
  // spoils an otherwise good address.
  const Case cases[] = {
      {"https://quillory.example/help", true},
      {"http://127.0.0.1:8080/x?y=1#z", true},
      {"HTTPS://QUILLORY.EXAMPLE", true},
      {"mailto:help@quillory.example", true},
      {"tel:+15551234567", true},
      {"", false},
      {"quillory.example", false},
      {"/etc/passwd", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,hi", false},
      {"ftp://example.com", false},
      {"https://exa mple.com", false},
      {"https://example.com/\n", false},
      {"https://example.com/\x01", false},
      {"-https://example.com", false},
  };
  for (const auto& c : cases) {
    auto checked = check_openable_url(c.url);
    EXPECT_EQ(checked.has_value(), c.allowed) << c.url;
    if (!checked) {
      EXPECT_FALSE(checked.error().empty());
    }
  }
}

TEST(UrlOpenerFacility, RefusesBadArgumentsAndOutOfScopeUrlsWithoutLaunching) {
  std::vector<std::string> asked;
  UrlOpener opener([&](std::string_view url) -> Status {
    asked.emplace_back(url);
    return fail("url not allowed by scope: " + std::string(url));
  });
  EXPECT_EQ(opener.name(), "opener");
  fake::FakeApp app;

  auto scoped = opener.handle(app, "open_url", {{"url", "http://insecure.example"}}, "settings");
  // The outer optional tells whether the facility knows the command at all, the inner value
  // whether the command succeeded.
  ASSERT_TRUE(scoped.has_value());
  ASSERT_FALSE(scoped->has_value());
  EXPECT_EQ(scoped->error(), "url not allowed by scope: http://insecure.example");

  for (const Json& args : {Json::object(), Json{{"url", 5}}, Json::array()}) {
    auto refused = opener.handle(app, "open_url", args, "settings");
    ASSERT_TRUE(refused.has_value());
    EXPECT_FALSE(refused->has_value()) << args.dump();
  }
  // The three malformed requests never reached the scope callback.
  EXPECT_EQ(asked, std::vector<std::string>{"http://insecure.example"});
  EXPECT_FALSE(opener.handle(app, "open_path", {{"path", "/"}}, "settings").has_value());
}

}  // namespace
}  // namespace quillory::platform
