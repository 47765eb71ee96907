// The shell's command table: argument decoding, the credential commands on a
// fake credential store, and the terms record written into settings.json.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "commands.hpp"
#include "lib.hpp"
#include "platform/credential_store.hpp"
#include "platform/fake/fake_app.hpp"
#include "platform/store.hpp"
#include "tests/support/test_support.hpp"

namespace quillory {
namespace {

using platform::Json;

// Keeps secrets in a map keyed by service and account. Reading an absent item gives an empty
// optional instead of an error, and removing one succeeds because erasing an unknown key does
// nothing. The command tests rely on both.
class MemoryCredentials final : public platform::CredentialStore {
 public:
  Status open() override {
    // Counted before the availability check, so a refused opening counts too.
    ++opens;
    if (unavailable) return fail("no secret service");
    return {};
  }
  Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override {
    auto it = items.find({std::string(service), std::string(account)});
    if (it == items.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status write(std::string_view service, std::string_view account, std::string_view secret) override {
    items[{std::string(service), std::string(account)}] = std::string(secret);
    return {};
  }
  Status remove(std::string_view service, std::string_view account) override {
    items.erase({std::string(service), std::string(account)});
    return {};
  }
  std::map<std::pair<std::string, std::string>, std::string> items;
  // Makes open() alone fail; the other methods don't look at it, so a command notices only if it
  // opens the store first.
  bool unavailable = false;
  // Lets a test prove that a bad call was turned away before the store was touched.
  int opens = 0;
};

using Captured = testing::CapturedAnswer;

// Joins a settings store in a fresh directory with the in-memory credentials and hands both to the
// fake app, through which the commands reach them. The tests keep their own handles, so they can
// check effects directly and not just the answers.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::fresh_test_dir("qy-commands");
    stores = std::make_shared<platform::StoreCollection>(dir);
    app.manage<platform::StoreCollection>(stores);
    // Registered under the interface type, while the fixture's own pointer keeps the concrete type
    // with its items and counters.
    app.manage<platform::CredentialStore>(credentials);
  }
  void TearDown() override {
    stores.reset();
    std::filesystem::remove_all(dir);
  }

  // Calls a command as a page would; the answer as JSON, or the error text.
  Result<Json> call(const std::string& name, Json args) {
    auto responder = std::make_shared<Captured>();
    platform::CommandCall c{name, std::move(args), "settings", responder};
    // A false return means that no command has this name. It gets its own text, so tests can tell
    // it from an error given by a command.
    if (!commands::invoke_handler(app, c)) return fail("not handled");
    // The answer is read right after the call, so only commands that respond before invoke_handler
    // returns can be tested through this helper.
    EXPECT_TRUE(responder->answer.has_value());
    auto& a = *responder->answer;
    if (!a) return fail(a.error());
    // Throws if the command answered with something other than JSON, which makes the test fail.
    return std::get<Json>(*a);
  }

  std::filesystem::path dir;
  platform::fake::FakeApp app;
  std::shared_ptr<platform::StoreCollection> stores;
  std::shared_ptr<MemoryCredentials> credentials = std::make_shared<MemoryCredentials>();
};

// The prefix is followed by exactly twenty lower-case letters, the length that the near misses
// below vary by one in each direction.
const std::string kKey = "jx-auth-abcdefghijklmnopqrst";

// The whole string has to match one of two forms: the plain key, or the key with the exact suffix
// "-code-verifier". A check of the beginning alone would let through the longer and misspelt rows.
TEST(AuthSecretKey, OnlyTheTwoFormsAreAccepted) {
  struct Case {
    std::string key;
    bool valid;
  };
  const Case cases[] = {
      {kKey, true},
      {kKey + "-code-verifier", true},
      {"jx-auth-abcdefghijklmnopqrs", false},    // 19 letters
      {"jx-auth-abcdefghijklmnopqrstu", false},  // 21 letters
      {"jx-auth-Abcdefghijklmnopqrst", false},   // upper case
      {"jx-auth-abcdefghijklmnopqrs1", false},   // digit
      {"jx-auth-", false},                       // prefix alone
      {kKey + "-code-verifie", false},           // shortened suffix
      {kKey + "-code-verifiers", false},         // lengthened suffix
      {kKey + "-other", false},
      {"xx-auth-abcdefghijklmnopqrst", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(commands::is_valid_auth_secret_key(c.key), c.valid) << c.key;
}

TEST_F(CommandsTest, SecretsRoundTripAndMissingItemsAreNull) {
  EXPECT_EQ(call("auth_secret_get", {{"key", kKey}}).value(), Json(nullptr));
  EXPECT_EQ(call("auth_secret_set", {{"key", kKey}, {"value", "s1"}}).value(), Json(nullptr));
  EXPECT_EQ(call("auth_secret_get", {{"key", kKey}}).value(), Json("s1"));
  EXPECT_EQ(call("auth_secret_set", {{"key", kKey}, {"value", "s2"}}).value(), Json(nullptr));
  EXPECT_EQ(call("auth_secret_get", {{"key", kKey}}).value(), Json("s2"));
  // Looks into the store itself: the item is filed under this service name, with the key as the
  // account. Changing either would leave secrets that are already saved unfindable.
  EXPECT_EQ(credentials->items.at({"com.quillory.app.auth", kKey}), "s2");
  EXPECT_EQ(call("auth_secret_delete", {{"key", kKey}}).value(), Json(nullptr));
  // The second deletion finds nothing and still succeeds, so a caller may repeat it.
  EXPECT_EQ(call("auth_secret_delete", {{"key", kKey}}).value(), Json(nullptr));
  EXPECT_EQ(call("auth_secret_get", {{"key", kKey}}).value(), Json(nullptr));
}

TEST_F(CommandsTest, BadKeysAndArgumentsNeverReachTheStore) {
  EXPECT_EQ(call("auth_secret_set", {{"key", "jx-auth-short"}, {"value", "v"}}).error(), "invalid auth secret key");
  auto missing = call("auth_secret_set", {{"key", kKey}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("value"), std::string::npos);
  EXPECT_FALSE(call("auth_secret_get", {{"key", 12}}));
  EXPECT_FALSE(call("auth_secret_get", {{"key", nullptr}}));
  // No opening at all was counted, so both the decoding of arguments and the check of the key come
  // before any access to the store.
  EXPECT_EQ(credentials->opens, 0);
  EXPECT_TRUE(credentials->items.empty());
}

TEST_F(CommandsTest, UnavailableStoreIsReportedWithItsPrefix) {
  credentials->unavailable = true;
  EXPECT_EQ(call("auth_secret_get", {{"key", kKey}}).error(), "credential store unavailable: no secret service");
}

TEST_F(CommandsTest, AcceptTermsLocallyWritesBothKeysAndOpensTheGate) {
  EXPECT_FALSE(has_accepted_current_terms(app));
  // The surface argument is required. This call comes first, while no terms are recorded yet.
  EXPECT_FALSE(call("accept_terms_locally", Json::object()));
  EXPECT_EQ(call("accept_terms_locally", {{"surface", "anything at all"}}).value(), Json(nullptr));
  EXPECT_TRUE(has_accepted_current_terms(app));
  // Reading the file from disk shows that the record has been saved by the time the command
  // answers, not merely set in memory.
  std::ifstream file(dir / "settings.json");
  const Json saved = Json::parse(file);
  EXPECT_EQ(saved.at("acceptedTermsVersion"), "2026-07-24");
  EXPECT_EQ(saved.at("acceptedTermsSurface"), "anything at all");
}

TEST_F(CommandsTest, TermsGateWantsTheExactVersionString) {
  auto settings = *open_settings(app);
  // A trailing blank, the same digits as a number, null and another day are all refused. The gate
  // compares both type and text, so changing the version asks everyone to accept again.
  for (const Json& value : {Json("2026-07-24 "), Json(20260724), Json(nullptr), Json("2026-07-23")}) {
    settings->set("acceptedTermsVersion", value);
    EXPECT_FALSE(has_accepted_current_terms(app)) << value.dump();
  }
  settings->set("acceptedTermsVersion", "2026-07-24");
  EXPECT_TRUE(has_accepted_current_terms(app));
}

TEST_F(CommandsTest, NamesAreMatchedExactly) {
  // Differing case is enough to miss the table; names aren't normalised before the lookup.
  EXPECT_EQ(call("Auth_Secret_Get", {{"key", kKey}}).error(), "not handled");
  EXPECT_EQ(call("", Json::object()).error(), "not handled");
}

TEST_F(CommandsTest, HideCommandsTreatAMissingWindowAsHidden) {
  EXPECT_EQ(call("hide_history", Json::object()).value(), Json(nullptr));
  auto& settings = app.add_window("settings", true);
  EXPECT_EQ(call("hide_settings", Json::object()).value(), Json(nullptr));
  EXPECT_FALSE(settings.visible());
  // The window is already hidden here, so the error also shows that hide is called whatever the
  // window's state. A missing window counts as success, but a failing one is reported.
  settings.fail("hide", "window gone");
  EXPECT_EQ(call("hide_settings", Json::object()).error(), "window gone");
}

TEST(CommandArgs, DecodingTable) {
  using commands::Args;
  // The numbers sit at the type limits: 4294967296 is 2^32, one more than 32 unsigned bits hold,
  // though unsigned_index takes it. 2147483647 is the largest signed 32-bit value and 2147483648
  // the first beyond it. "str5" shows that text is never read as a number.
  const Json args = {{"s", "x"},  {"n", 5},         {"neg", -1},   {"frac", 300.5},        {"big", 4294967296LL},
                     {"b", true}, {"nul", nullptr}, {"str5", "5"}, {"i32max", 2147483647}, {"i32over", 2147483648LL}};
  Args a("cmd", args);
  EXPECT_EQ(a.text("s").value(), "x");
  EXPECT_FALSE(a.text("n"));
  EXPECT_FALSE(a.text("nul"));
  EXPECT_FALSE(a.text("absent"));
  // For optional arguments absent and null both mean no value, but a value of the wrong type is
  // still an error and isn't dropped silently.
  EXPECT_FALSE(a.optional_text("absent").value().has_value());
  EXPECT_FALSE(a.optional_text("nul").value().has_value());
  EXPECT_FALSE(a.optional_text("n"));
  EXPECT_EQ(a.optional_bool("b").value(), true);
  EXPECT_FALSE(a.optional_bool("str5"));
  EXPECT_EQ(a.unsigned32("n").value(), 5u);
  EXPECT_FALSE(a.unsigned32("neg"));
  // A fraction is refused, not cut down to 300.
  EXPECT_FALSE(a.unsigned32("frac"));
  EXPECT_FALSE(a.unsigned32("big"));
  EXPECT_FALSE(a.unsigned32("str5"));
  EXPECT_EQ(a.signed32("neg").value(), -1);
  EXPECT_EQ(a.signed32("i32max").value(), 2147483647);
  EXPECT_FALSE(a.signed32("i32over"));
  EXPECT_FALSE(a.signed32("frac"));
  EXPECT_EQ(a.unsigned_index("big").value(), 4294967296ULL);
  EXPECT_FALSE(a.unsigned_index("neg"));
  const std::string error = a.text("absent").error();
  // The message names both the argument and the command, so a page's mistake can be traced from
  // the text alone.
  EXPECT_NE(error.find("`absent`"), std::string::npos);
  EXPECT_NE(error.find("`cmd`"), std::string::npos);
}

}  // namespace
}  // namespace quillory
