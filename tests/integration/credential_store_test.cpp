// Sign-in records and API keys on a real Secret Service: a private gnome-keyring when run through
// with_private_keyring.sh, or no service at all.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "backend/credentials.h"
#include "host/gtk/secret_store.h"

namespace velmo::backend {
namespace {

using core::Json;
using host::CredentialFailure;
using Read = std::expected<std::optional<SessionRecord>, ipc::CommandError>;
using Key = std::expected<std::optional<std::string>, std::string>;

// Checks session records and API keys against a real Secret Service, through the credential
// functions and then behind them. The fixture's tests open the store first, write through a
// CredentialAccess, and read back by the same route, by the store's own read or by a D-Bus search.
// Two further tests build their own store because they need a special environment: one with a file
// backend requested, one with no session bus. The tests use the same origin and so the same items,
// which is why they remove what they stored.
constexpr std::string_view kOrigin = "https://api.velmo.test";
// Spelled out in full instead of being built from kOrigin, so the direct reads and the D-Bus
// search also pin the name an item is stored under.
const std::string kSessionTarget = "velmo-session:https://api.velmo.test.ai.tarnex.velmo";

struct SecretService : ::testing::Test {
  // The result points at the fixture's own store and must not outlive the test.
  CredentialAccess access() { return {&store, credential_store_lock()}; }
  host::gtk::SecretServiceStore store;
};

// The attributes of the one item whose `target` is this, asked of the service over D-Bus itself.
std::map<std::string, std::string> item_attributes(const std::string& target) {
  // An empty map stands for every failure: no bus, a failed call, or a number of matches other
  // than one. Callers compare against expected attributes, so each of these fails the test.
  std::map<std::string, std::string> out;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return out;
  GVariantBuilder wanted;
  g_variant_builder_init(&wanted, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&wanted, "{ss}", "target", target.c_str());
  // The call takes over the floating argument tuple, and g_variant_new consumes the builder, so
  // only the reply has to be released. Errors are not collected; they show as a null reply.
  GVariant* found = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
      "SearchItems", g_variant_new("(a{ss})", &wanted), G_VARIANT_TYPE("(aoao)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (found) {
    // SearchItems answers two lists, unlocked items and then locked ones. Only the first is
    // examined, so a locked item counts as not found.
    GVariant* unlocked = g_variant_get_child_value(found, 0);
    if (g_variant_n_children(unlocked) == 1) {
      GVariant* path = g_variant_get_child_value(unlocked, 0);
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.secrets", g_variant_get_string(path, nullptr),
          "org.freedesktop.DBus.Properties", "Get",
          g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"), G_VARIANT_TYPE("(v)"),
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (reply) {
        // Properties.Get wraps its value in a variant inside a tuple, so two layers come off, and
        // each holds a reference of its own.
        GVariant* boxed = g_variant_get_child_value(reply, 0);
        GVariant* attributes = g_variant_get_variant(boxed);
        GVariantIter it;
        const gchar* key = nullptr;
        const gchar* value = nullptr;
        // The & in the format below lends pointers into `attributes`; emplace copies them into
        // strings before the variant is released.
        g_variant_iter_init(&it, attributes);
        while (g_variant_iter_next(&it, "{&s&s}", &key, &value)) out.emplace(key, value);
        g_variant_unref(attributes);
        g_variant_unref(boxed);
        g_variant_unref(reply);
      }
      g_variant_unref(path);
    }
    g_variant_unref(unlocked);
    g_variant_unref(found);
  }
  g_object_unref(bus);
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

  // A record may also come as an array in field order: token, expiry, account. Writing it replaces
  // the first record.
  ASSERT_TRUE(write_session(access(), kOrigin, Json::array({"second", 1, "cd"})));
  EXPECT_EQ(read_session(access(), kOrigin), Read(SessionRecord{"second", 1, "cd"}));
  EXPECT_TRUE(clear_session(access(), kOrigin));
  EXPECT_EQ(read_session(access(), kOrigin), Read(std::nullopt));
  // Clearing a record that is already gone still succeeds.
  EXPECT_TRUE(clear_session(access(), kOrigin));
}

TEST_F(SecretService, AnUnreadableStoredRecordIsRemoved) {
  ASSERT_TRUE(store.open());
  // The object is complete, but text follows it. The read must reject the whole value, answer "no
  // record" instead of an error, and delete the item, which the direct store read then confirms.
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
  // An empty key is a stored value, distinct from nullopt, which deletes the item.
  ASSERT_TRUE(save_api_key(access(), kOrigin, ""));
  EXPECT_EQ(load_api_key(access(), kOrigin), Key(""));
  EXPECT_TRUE(save_api_key(access(), kOrigin, std::nullopt));
  EXPECT_EQ(load_api_key(access(), kOrigin), Key(std::nullopt));
  EXPECT_TRUE(save_api_key(access(), kOrigin, std::nullopt));
}

// Secrets of any bytes a UTF-8 text holds, NUL included, come back exactly.
const std::string kExactSecrets[] = {
    std::string("ab\0cd", 5), std::string("\0", 1), std::string("end\0", 4),
    "\xF0\x9F\x94\x91 key \xF0\x90\x8D\x88\xF4\x8F\xBF\xBF",  // U+1F511, U+10348, U+10FFFF
};

// Each secret overwrites the previous one under the same target and is compared twice, through
// load_api_key and through the store itself. A failed ASSERT leaves only this helper: the caller
// goes on, and the final removal is skipped.
void expect_stored_exactly(CredentialAccess access, host::gtk::SecretServiceStore& store) {
  const std::string key_target = "velmo-api-key:https://api.velmo.test.ai.tarnex.velmo";
  for (const std::string& secret : kExactSecrets) {
    SCOPED_TRACE(::testing::PrintToString(secret));
    ASSERT_TRUE(save_api_key(access, kOrigin, secret));
    const Key loaded = load_api_key(access, kOrigin);
    // Both layers are checked before the double dereference: the load succeeded, and it found a
    // key.
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, secret);
    const auto stored = store.read(key_target);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, secret);
  }
  EXPECT_TRUE(save_api_key(access, kOrigin, std::nullopt));
}

TEST_F(SecretService, SecretsComeBackByteForByte) {
  ASSERT_TRUE(store.open());
  expect_stored_exactly(access(), store);
}

// Run with SECRET_BACKEND=file (and a password for that backend): libsecret would then keep the
// secrets in a file of its own, which the store never uses.
TEST(FileBackendAsked, SecretsStayOnTheService) {
  // Without this variable the test would pass without showing anything, since no file backend
  // would have been asked for.
  ASSERT_STREQ(std::getenv("SECRET_BACKEND"), "file") << "run through its own CTest entry";
  const char* data_home = std::getenv("XDG_DATA_HOME");
  ASSERT_NE(data_home, nullptr);
  const std::filesystem::path file_keyring =
      std::filesystem::path(data_home) / "keyrings" / "default.keyring";

  host::gtk::SecretServiceStore store;
  CredentialAccess access{&store, credential_store_lock()};
  ASSERT_TRUE(store.open()) << "no Secret Service on this session bus";
  expect_stored_exactly(access, store);
  const Json record = {{"refreshToken", "rt"}, {"expiresAt", 1}, {"accountId", "ab"}};
  ASSERT_TRUE(write_session(access, kOrigin, record));
  EXPECT_EQ(item_attributes(kSessionTarget).count("target"), 1u);
  // Checked while the session record is still stored, so a file backend in use would have had
  // something to keep there.
  EXPECT_FALSE(std::filesystem::exists(file_keyring)) << file_keyring;
  EXPECT_TRUE(clear_session(access, kOrigin));
}

// Run without any session bus: there is no fallback store.
TEST(NoSecretService, EveryCommandCannotOpenTheStore) {
  host::gtk::SecretServiceStore store;
  CredentialAccess access{&store, credential_store_lock()};
  EXPECT_FALSE(store.open());
  const auto cannot_open =
      ipc::make_error(ipc::ErrorCode::keychain, "Could not open the system credential store");
  // The same failure has two forms: session commands answer a command error with the keychain
  // code, key commands a bare string.
  EXPECT_EQ(read_session(access, kOrigin), std::unexpected(cannot_open));
  EXPECT_EQ(save_api_key(access, kOrigin, "k"),
            std::unexpected(std::string("Could not open the system credential store")));
}

}  // namespace
}  // namespace velmo::backend
