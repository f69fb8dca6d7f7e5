// Secret Service credential store through libsecret. Every call runs on a
// worker thread with a time limit, because a locked collection can wait on a
// desktop prompt that never comes on a headless machine.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <thread>

#include <libsecret/secret.h>

#include "platform/credential_store.h"

namespace km::platform {

namespace {

// Schema of our entries; the name is what the keyring shows, the attributes
// are how entries are found again. Stored entries depend on these values.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.kestrelmound.Credential",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Another program (or another of our vaults) can remove or replace the item
// a call is working on between the keyring's search and its use of the item;
// the keyring then answers that the item it found no longer exists.
bool item_vanished(const GError* err) {
  if (!err) return false;
  if (g_error_matches(err, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT)) return true;
  if (g_dbus_error_is_remote_error(err)) {
    gchar* name = g_dbus_error_get_remote_error(err);
    const std::string_view n = name ? name : "";
    const bool vanished = n.ends_with(".NoSuchObject") || n.ends_with(".UnknownObject") ||
                          n.ends_with(".UnknownInterface") || n.ends_with(".UnknownMethod");
    g_free(name);
    if (vanished) return true;
  }
  // The same answers as they reach us without their D-Bus name: an item
  // path that no longer exists, or no longer carries the item interface.
  const std::string_view m = err->message ? err->message : "";
  return m.starts_with("No such secret item") ||
         (m.starts_with("No such interface") && m.find("org.freedesktop.Secret.Item") != std::string_view::npos) ||
         m.starts_with("No such object") || m.starts_with("Object does not exist at path");
}

// Attempts of one call when its item vanished under it.
constexpr int kVanishedAttempts = 4;

std::string take_error(GError* err) {
  std::string text = err && err->message ? err->message : "unknown Secret Service error";
  if (err) g_error_free(err);
  return text;
}

// Runs `fn(cancellable)` on its own thread and waits at most `timeout`; on
// timeout the call is cancelled and left to finish alone.
template <typename T, typename Fn>
Result<T> run_limited(std::chrono::milliseconds timeout, Fn fn) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<Result<T>> result;
    GCancellable* cancel = g_cancellable_new();
    ~Shared() { g_object_unref(cancel); }
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, fn]() mutable {
    Result<T> r = fn(shared->cancel);
    std::lock_guard lock(shared->mu);
    shared->result = std::move(r);
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->mu);
  if (!shared->cv.wait_for(lock, timeout, [&] { return shared->done; })) {
    g_cancellable_cancel(shared->cancel);
    return fail("凭据存储无响应");
  }
  return std::move(*shared->result);
}

class SecretServiceStore final : public CredentialStore {
 public:
  SecretServiceStore(std::string service, std::chrono::milliseconds timeout)
      : service_(std::move(service)), timeout_(timeout) {}

  Result<std::optional<std::string>> read(std::string_view account) override {
    std::string acc(account), svc = service_;
    return run_limited<std::optional<std::string>>(timeout_, [acc, svc](GCancellable* c)
                                                               -> Result<std::optional<std::string>> {
      GError* err = nullptr;
      gchar* pw = nullptr;
      for (int attempt = 0; attempt < kVanishedAttempts; ++attempt) {
        pw = secret_password_lookup_sync(schema(), c, &err, "service", svc.c_str(), "account", acc.c_str(),
                                         nullptr);
        if (!item_vanished(err)) break;
        g_clear_error(&err);  // found and gone again: look once more
      }
      if (err) return fail(take_error(err));
      if (!pw) return std::optional<std::string>{};
      std::string out(pw);
      secret_password_free(pw);
      return std::optional<std::string>{std::move(out)};
    });
  }

  Result<void> write(std::string_view account, std::string_view secret) override {
    std::string acc(account), svc = service_, sec(secret);
    return run_limited<void>(timeout_, [acc, svc, sec](GCancellable* c) -> Result<void> {
      GError* err = nullptr;
      std::string label = "kESTRELmOUND " + acc;
      gboolean ok = FALSE;
      for (int attempt = 0; attempt < kVanishedAttempts; ++attempt) {
        // The store replaces the item it finds; one removed meanwhile is
        // simply stored anew on the next attempt.
        ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), sec.c_str(), c, &err,
                                        "service", svc.c_str(), "account", acc.c_str(), nullptr);
        if (!item_vanished(err)) break;
        g_clear_error(&err);
      }
      if (err) return fail(take_error(err));
      if (!ok) return fail("凭据写入失败");
      return {};
    });
  }

  Result<void> erase(std::string_view account) override {
    std::string acc(account), svc = service_;
    return run_limited<void>(timeout_, [acc, svc](GCancellable* c) -> Result<void> {
      GError* err = nullptr;
      for (int attempt = 0; attempt < kVanishedAttempts; ++attempt) {
        secret_password_clear_sync(schema(), c, &err, "service", svc.c_str(), "account", acc.c_str(), nullptr);
        if (!item_vanished(err)) break;
        g_clear_error(&err);  // removed by someone else: what is left is looked for again
      }
      if (err) return fail(take_error(err));
      return {};
    });
  }

  Result<std::vector<std::string>> accounts() override {
    std::string svc = service_;
    return run_limited<std::vector<std::string>>(timeout_, [svc](GCancellable* c)
                                                             -> Result<std::vector<std::string>> {
      GError* err = nullptr;
      GList* items = nullptr;
      for (int attempt = 0; attempt < kVanishedAttempts; ++attempt) {
        items = secret_password_search_sync(schema(), SECRET_SEARCH_ALL, c, &err, "service", svc.c_str(), nullptr);
        if (!item_vanished(err)) break;
        g_clear_error(&err);
      }
      if (err) return fail(take_error(err));
      std::vector<std::string> out;
      for (GList* l = items; l; l = l->next) {
        GHashTable* a = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(l->data));
        if (auto* v = static_cast<const char*>(g_hash_table_lookup(a, "account"))) out.emplace_back(v);
        g_hash_table_unref(a);
      }
      g_list_free_full(items, g_object_unref);
      return out;
    });
  }

  std::string_view backend() const override { return "secret-service"; }
  bool persistent() const override { return true; }

 private:
  std::string service_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

Result<std::shared_ptr<CredentialStore>> make_secret_service_store(std::string service,
                                                                   std::chrono::milliseconds timeout) {
  // Without a session bus libsecret would try to autolaunch one through X11.
  if (g_getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr && g_getenv("XDG_RUNTIME_DIR") == nullptr) {
    return fail("没有可用的会话总线");
  }
  auto store = std::make_shared<SecretServiceStore>(std::move(service), timeout);
  auto probe = store->read("__probe__");
  if (!probe) return std::unexpected(probe.error());
  return std::shared_ptr<CredentialStore>(store);
}

std::shared_ptr<CredentialStore> default_credential_store() {
  // Store entries depend on this service name.
  auto s = make_secret_service_store("kestrelmound");
  if (s) return *s;
  // Said once, at start-up, where whoever runs the program can see it; each
  // save of a new key says it again to the user (see the settings file).
  std::fprintf(stderr,
               "kestrelmound: no system keyring answered (%s); API keys are kept in memory and will not "
               "persist after this run\n",
               s.error().text.c_str());
  std::fflush(stderr);
  return make_memory_credential_store(s.error().text);
}

}  // namespace km::platform
