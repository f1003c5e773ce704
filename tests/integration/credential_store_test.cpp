// Sign-in records and API keys on a real Secret Service: a private gnome-keyring when run through
// with_private_keyring.sh, or no service at all.

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "backend/credentials.h"
#include "host/gtk/secret_store.h"

namespace velmo::backend {
namespace {

using core::Json;
using host::CredentialFailure;
using Read = std::expected<std::optional<SessionRecord>, ipc::CommandError>;
using Key = std::expected<std::optional<std::string>, std::string>;

constexpr std::string_view kOrigin = "https://api.velmo.test";
const std::string kSessionTarget = "velmo-session:https://api.velmo.test.ai.tarnex.velmo";

struct SecretService : ::testing::Test {
  CredentialAccess access() { return {&store, credential_store_lock()}; }
  host::gtk::SecretServiceStore store;
};

// The attributes of the one item whose `target` is this, whatever its schema.
std::map<std::string, std::string> item_attributes(const std::string& target) {
  SecretSchema* any_schema = secret_schema_new("any", SECRET_SCHEMA_DONT_MATCH_NAME, "target",
                                               SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
  GError* error = nullptr;
  GList* found = secret_password_search_sync(any_schema, SECRET_SEARCH_ALL, nullptr, &error,
                                             "target", target.c_str(), nullptr);
  std::map<std::string, std::string> out;
  if (error) g_error_free(error);
  if (found && !found->next) {
    GHashTable* attributes = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(found->data));
    GHashTableIter it;
    gpointer key = nullptr;
    gpointer value = nullptr;
    g_hash_table_iter_init(&it, attributes);
    while (g_hash_table_iter_next(&it, &key, &value)) {
      out.emplace(static_cast<const char*>(key), static_cast<const char*>(value));
    }
    g_hash_table_unref(attributes);
  }
  g_list_free_full(found, g_object_unref);
  secret_schema_unref(any_schema);
  return out;
}

TEST_F(SecretService, SessionRecordsAreWrittenReadAndCleared) {
  ASSERT_TRUE(store.open()) << "no Secret Service on this session bus";
  const Json record = {{"refreshToken", "rt-\xC3\xA9"}, {"expiresAt", 42}, {"accountId", "ab-12"}};
  ASSERT_TRUE(write_session(access(), kOrigin, record));
  EXPECT_EQ(read_session(access(), kOrigin), Read(SessionRecord{"rt-\xC3\xA9", 42, "ab-12"}));
  EXPECT_EQ(store.read(kSessionTarget),
            R"({"refreshToken":"rt-é","expiresAt":42,"accountId":"ab-12"})");
  EXPECT_EQ(item_attributes(kSessionTarget),
            (std::map<std::string, std::string>{{"target", kSessionTarget},
                                                {"xdg:schema", "ai.tarnex.velmo"}}));

  ASSERT_TRUE(write_session(access(), kOrigin, Json::array({"second", 1, "cd"})));
  EXPECT_EQ(read_session(access(), kOrigin), Read(SessionRecord{"second", 1, "cd"}));
  EXPECT_TRUE(clear_session(access(), kOrigin));
  EXPECT_EQ(read_session(access(), kOrigin), Read(std::nullopt));
  EXPECT_TRUE(clear_session(access(), kOrigin));
}

TEST_F(SecretService, AnUnreadableStoredRecordIsRemoved) {
  ASSERT_TRUE(store.open());
  ASSERT_TRUE(store.write(kSessionTarget, "velmo-session:https://api.velmo.test",
                          R"({"refreshToken":"rt","expiresAt":1,"accountId":"ab"} trailing)"));
  EXPECT_EQ(read_session(access(), kOrigin), Read(std::nullopt));
  EXPECT_EQ(store.read(kSessionTarget), std::unexpected(CredentialFailure::not_found));
}

TEST_F(SecretService, ApiKeysAreStoredReadAndDeleted) {
  ASSERT_TRUE(store.open());
  EXPECT_EQ(load_api_key(access(), kOrigin), Key(std::nullopt));
  ASSERT_TRUE(save_api_key(access(), kOrigin, " key \xE2\x82\xAC "));
  EXPECT_EQ(load_api_key(access(), kOrigin), Key(" key \xE2\x82\xAC "));
  ASSERT_TRUE(save_api_key(access(), kOrigin, ""));
  EXPECT_EQ(load_api_key(access(), kOrigin), Key(""));
  EXPECT_TRUE(save_api_key(access(), kOrigin, std::nullopt));
  EXPECT_EQ(load_api_key(access(), kOrigin), Key(std::nullopt));
  EXPECT_TRUE(save_api_key(access(), kOrigin, std::nullopt));
}

// Run without any session bus: there is no fallback store.
TEST(NoSecretService, EveryCommandCannotOpenTheStore) {
  host::gtk::SecretServiceStore store;
  CredentialAccess access{&store, credential_store_lock()};
  EXPECT_FALSE(store.open());
  const auto cannot_open =
      ipc::make_error(ipc::ErrorCode::keychain, "Could not open the system credential store");
  EXPECT_EQ(read_session(access, kOrigin), std::unexpected(cannot_open));
  EXPECT_EQ(save_api_key(access, kOrigin, "k"),
            std::unexpected(std::string("Could not open the system credential store")));
}

}  // namespace
}  // namespace velmo::backend
