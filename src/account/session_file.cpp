// The session file's strict reader and pretty writer, and the store that
// pairs it with the credential store under one lock per per-user folder.
#include "account/session_file.h"

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "platform/user_folder.h"
#include "util/files.h"
#include "util/text.h"

namespace km::account {

namespace {

// The members the file takes only as strings (null or another type makes
// the whole file invalid), or null for the others.
std::string* text_member(PersistedAuthState& s, std::string_view key) {
  if (key == "api_base_url") return &s.api_base_url;
  if (key == "gateway_mode") return &s.gateway_mode;
  if (key == "last_resolved_gateway") return &s.last_resolved_gateway;
  if (key == "pending_otp_gateway") return &s.pending_otp_gateway;
  if (key == "token_gateway") return &s.token_gateway;
  if (key == "access_token") return &s.access_token;
  if (key == "refresh_token") return &s.refresh_token;
  return nullptr;
}

std::string save_failed(std::string_view cause) { return fmt::format(fmt::runtime(kSaveFailedText), cause); }

}  // namespace

void forget_session(PersistedAuthState& s) {
  s.access_token.clear();
  s.refresh_token.clear();
  s.access_token_unread = false;
  s.refresh_token_unread = false;
  s.tokens_stay_in_file = false;
  s.pending_otp_gateway.clear();
  s.token_gateway.clear();
  s.cached_account.reset();
}

std::string session_file_text(const PersistedAuthState& s) {
  OrderedJson doc = OrderedJson::object();
  doc["api_base_url"] = s.api_base_url;
  doc["gateway_mode"] = s.gateway_mode;
  doc["last_detected_country"] = s.last_detected_country ? OrderedJson(*s.last_detected_country) : OrderedJson();
  doc["last_resolved_gateway"] = s.last_resolved_gateway;
  doc["pending_otp_gateway"] = s.pending_otp_gateway;
  doc["token_gateway"] = s.token_gateway;
  doc["cached_account"] = s.cached_account ? *s.cached_account : OrderedJson();
  if (s.tokens_stay_in_file) {
    if (!s.access_token.empty()) doc["access_token"] = s.access_token;
    if (!s.refresh_token.empty()) doc["refresh_token"] = s.refresh_token;
  }
  return doc.dump(2, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}

std::optional<PersistedAuthState> parse_session_file(std::string_view text) {
  // The parser would skip a byte order mark; the file must not have one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  if (json_nesting_exceeds(text)) return std::nullopt;
  // A key repeated at the top level makes the file invalid (the parser
  // itself would keep the last one).
  bool repeated = false;
  std::set<std::string> seen;
  const OrderedJson::parser_callback_t watch = [&](int depth, OrderedJson::parse_event_t event, OrderedJson& key) {
    if (event == OrderedJson::parse_event_t::key && depth == 1 && key.is_string()) {
      if (!seen.insert(key.get<std::string>()).second) repeated = true;
    }
    return true;
  };
  OrderedJson doc = OrderedJson::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (doc.is_discarded() || repeated || !doc.is_object()) return std::nullopt;

  PersistedAuthState s;
  for (auto& [key, value] : doc.items()) {
    if (std::string* member = text_member(s, key)) {
      if (!value.is_string()) return std::nullopt;
      *member = value.get<std::string>();
    } else if (key == "last_detected_country") {
      if (value.is_string()) {
        s.last_detected_country = value.get<std::string>();
      } else if (!value.is_null()) {
        return std::nullopt;
      }
    } else if (key == "cached_account") {
      if (!value.is_null()) s.cached_account = value;
    }
  }
  return s;
}

// ---------------------------------------------------------------------------

struct SessionStore::Guard {
  // Recursive: a load inside an update may save a migration itself.
  std::recursive_mutex mutex;
  std::atomic<std::uint64_t> generation{1};
};

namespace {

// One guard per per-user folder, for the life of the process.
std::shared_ptr<SessionStore::Guard> guard_for(const std::filesystem::path& folder) {
  static std::mutex m;
  static std::map<std::filesystem::path, std::shared_ptr<SessionStore::Guard>> guards;
  std::error_code ec;
  auto key = std::filesystem::weakly_canonical(std::filesystem::absolute(folder, ec), ec);
  if (ec) key = folder;
  std::lock_guard lock(m);
  auto& slot = guards[key];
  if (!slot) slot = std::make_shared<SessionStore::Guard>();
  return slot;
}

}  // namespace

SessionStore::SessionStore(std::filesystem::path folder, std::shared_ptr<platform::CredentialStore> credentials)
    : folder_(std::move(folder)), credentials_(std::move(credentials)), guard_(guard_for(folder_)) {}

std::uint64_t SessionStore::generation() const { return guard_->generation.load(); }

PersistedAuthState SessionStore::load() const {
  std::lock_guard lock(guard_->mutex);
  platform::ensure_user_folder(folder_);
  PersistedAuthState defaults;
  defaults.generation = generation();
  auto text = files::read_all(file_path());
  if (!text || !text::is_valid_utf8(*text)) return defaults;
  auto parsed = parse_session_file(*text);
  if (!parsed) return defaults;
  PersistedAuthState s = std::move(*parsed);
  s.generation = defaults.generation;

  if (!s.access_token.empty() || !s.refresh_token.empty()) {
    // Tokens of an earlier version: they leave the file only once a store
    // that outlives this run holds every one of them.
    bool stored = credentials_ != nullptr && credentials_->persistent();
    for (const auto& [entry, token] : {std::pair{kAccessTokenEntry, &s.access_token},
                                       std::pair{kRefreshTokenEntry, &s.refresh_token}}) {
      if (stored && !token->empty()) stored = credentials_->write(entry, *token).has_value();
    }
    s.tokens_stay_in_file = !stored;
    if (stored) (void)save(s);
    return s;
  }
  if (credentials_ == nullptr) {
    s.access_token_unread = s.refresh_token_unread = true;
    return s;
  }
  for (const auto& [entry, token, unread] :
       {std::tuple{kAccessTokenEntry, &s.access_token, &s.access_token_unread},
        std::tuple{kRefreshTokenEntry, &s.refresh_token, &s.refresh_token_unread}}) {
    auto read = credentials_->read(entry);
    if (!read) {
      *unread = true;
    } else if (*read) {
      *token = std::move(**read);
    }
  }
  return s;
}

Result<void> SessionStore::save(const PersistedAuthState& s) const {
  std::lock_guard lock(guard_->mutex);
  platform::ensure_user_folder(folder_);
  if (credentials_ == nullptr) return fail(save_failed("凭据存储不可用"));
  for (const auto& [entry, token, unread] : {std::tuple{kAccessTokenEntry, &s.access_token, s.access_token_unread},
                                             std::tuple{kRefreshTokenEntry, &s.refresh_token, s.refresh_token_unread}}) {
    Result<void> done;
    if (!token->empty()) {
      done = credentials_->write(entry, *token);
    } else if (!unread) {
      done = credentials_->erase(entry);
    }
    if (!done) return fail(save_failed(done.error().text));
  }
  if (auto written = files::write_atomic(file_path(), session_file_text(s), 0600); !written) {
    return fail(save_failed(written.error().text));
  }
  return {};
}

Result<PersistedAuthState> SessionStore::update(const std::function<void(PersistedAuthState&)>& change) const {
  std::lock_guard lock(guard_->mutex);
  PersistedAuthState s = load();
  change(s);
  if (auto saved = save(s); !saved) return std::unexpected(saved.error());
  return s;
}

Result<PersistedAuthState> SessionStore::replace_session(const std::function<void(PersistedAuthState&)>& change) const {
  std::lock_guard lock(guard_->mutex);
  PersistedAuthState s = load();
  change(s);
  // Moved on before the save: a network result of the old session that is
  // waiting for the lock finds the new generation and is dropped, even when
  // this save fails.
  s.generation = ++guard_->generation;
  if (auto saved = save(s); !saved) return std::unexpected(saved.error());
  return s;
}

Result<std::optional<PersistedAuthState>> SessionStore::update_if_current(
    std::uint64_t generation, const std::function<void(PersistedAuthState&)>& change) const {
  std::lock_guard lock(guard_->mutex);
  if (guard_->generation.load() != generation) return std::optional<PersistedAuthState>();
  auto saved = update(change);
  if (!saved) return std::unexpected(saved.error());
  return std::optional<PersistedAuthState>(std::move(*saved));
}

}  // namespace km::account
