// The code sign-in, the account sync with its refresh, and the hosted
// gateway token: each loads the session, talks to the service without any
// lock held, and saves only the fields it changed onto the session as it is
// by then.
#include "account/signin.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "km_version.h"
#include "util/crypto.h"
#include "util/platform_texts.h"
#include "util/text.h"

namespace km::account {

namespace {

bool is_blank(std::string_view s) { return text::trim(s).empty(); }

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// The gateway a caller passed: none leaves the record's choice as it is.
struct GatewayChoice {
  std::string mode;  // "auto" or "manual"
  std::string url;   // empty in auto mode
};

// Reads the gateway argument of a sign-in command. Refuses what could not
// carry the code and the tokens safely, before anything is saved: a text
// that is no http(s) address, and plain http:// to another machine.
Result<std::optional<GatewayChoice>> read_gateway_argument(const std::optional<std::string>& argument) {
  if (!argument) return std::optional<GatewayChoice>();
  const std::string url = normalise_gateway(*argument);
  if (url.empty()) return std::optional<GatewayChoice>();
  if (url.size() == 4 && text::iequals_ascii(url, "auto")) return std::optional<GatewayChoice>(GatewayChoice{"auto", ""});
  const std::string lower = text::ascii_lower(url);
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) return fail(kGatewayFormatText);
  if (!gateway_url_well_formed(url)) return fail(kGatewayFormatText);
  if (!gateway_url_allowed(url)) return fail(kPlainHttpRefusedText);
  return std::optional<GatewayChoice>(GatewayChoice{"manual", url});
}

void apply_choice(PersistedAuthState& s, const std::optional<GatewayChoice>& choice) {
  if (!choice) return;
  s.gateway_mode = choice->mode;
  s.api_base_url = choice->url;
}

// What a gateway resolution recorded in a working copy, carried over to the
// record a save starts from.
void copy_detection(PersistedAuthState& to, const PersistedAuthState& from) {
  to.last_detected_country = from.last_detected_country;
  to.last_resolved_gateway = from.last_resolved_gateway;
}

// A gateway named by the session file may be usable only when it passes the
// same rule as a typed one; a hand-edited plain http:// address to another
// machine never receives a token.
std::string usable_gateway(std::string_view gateway) {
  const std::string g = normalise_gateway(gateway);
  return !g.empty() && gateway_url_allowed(g) ? g : std::string();
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

}  // namespace

WallClock system_wall_clock() {
  return [] {
    const auto s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s < 0 ? std::int64_t{0} : static_cast<std::int64_t>(s);
  };
}

void apply_auth_response(PersistedAuthState& s, const OrderedJson& reply) {
  if (!reply.is_object()) return;
  if (const auto session = reply.find("session"); session != reply.end() && session->is_object()) {
    for (const auto& [key, token] : {std::pair{"access_token", &s.access_token},
                                     std::pair{"refresh_token", &s.refresh_token}}) {
      const auto it = session->find(key);
      if (it != session->end() && it->is_string()) *token = it->get<std::string>();
    }
  }
  if (const auto account = reply.find("account"); account != reply.end()) {
    if (account->is_null()) {
      s.cached_account.reset();
    } else {
      s.cached_account = *account;
    }
  }
}

std::optional<std::int64_t> read_token_expiry(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(first + 1);
  payload = payload.substr(0, payload.find('.'));
  auto bytes = crypto::base64_decode(payload, crypto::Base64Alphabet::url_safe, crypto::Base64Padding::forbidden);
  if (!bytes) bytes = crypto::base64_decode(payload, crypto::Base64Alphabet::url_safe, crypto::Base64Padding::required);
  if (!bytes) return std::nullopt;
  const Json doc = Json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto exp = doc.find("exp");
  if (exp == doc.end()) return std::nullopt;
  if (exp->is_number_unsigned()) {
    const auto v = exp->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (exp->is_number_integer()) return exp->get<std::int64_t>();
  return std::nullopt;
}

std::vector<std::string> candidate_list(const std::vector<std::string>& gateways) {
  std::vector<std::string> out;
  for (const auto& g : gateways) {
    std::string n = normalise_gateway(g);
    if (n.empty() || std::find(out.begin(), out.end(), n) != out.end()) continue;
    out.push_back(std::move(n));
  }
  return out;
}

// ---------------------------------------------------------------------------

SignIn::SignIn(std::shared_ptr<const Account> account, ServiceClient& client, WallClock clock)
    : account_(std::move(account)), client_(&client), clock_(clock ? std::move(clock) : system_wall_clock()) {}

Json SignIn::device_body() const {
  Json body = Json::object();
  body["app_version"] = std::string(kVersion);
  body["device_fingerprint_hash"] = device_identity(account_->device());
  body["device_name"] = device_host_name(account_->device());
  body["platform"] = std::string(kPlatformName);
  return body;
}

Result<OrderedJson> SignIn::send_login_code(const std::string& email,
                                            const std::optional<std::string>& api_base_url) const {
  auto choice = read_gateway_argument(api_base_url);
  if (!choice) return std::unexpected(choice.error());
  const Gateways& gateways = account_->gateways();

  PersistedAuthState work = account_->sessions().load();
  apply_choice(work, *choice);
  const std::string effective = gateways.detect_gateway_region(work, false);
  std::vector<std::string> candidates;
  if (gateways.gateway_is_pinned(work)) {
    candidates = candidate_list({effective});
  } else {
    candidates = candidate_list({effective, gateways.global_gateway(), gateways.mainland_gateway()});
  }

  // The gateway argument is kept whatever the outcome; a failed save does
  // not change the answer.
  auto save = [&](const std::string& accepted) {
    (void)account_->sessions().update([&](PersistedAuthState& s) {
      apply_choice(s, *choice);
      copy_detection(s, work);
      if (!accepted.empty()) {
        s.pending_otp_gateway = accepted;
        s.last_resolved_gateway = accepted;
      }
    });
  };

  Json body = Json::object();
  body["email"] = trimmed(email);
  std::optional<std::string> transport;
  for (const std::string& gateway : candidates) {
    auto reply = client_->post(gateway, kSendOtpPath, std::nullopt, body);
    if (!reply) {
      transport = reply.error().text;
      continue;
    }
    if (auto refused = refusal_text(*reply, kSendCodeFailedText)) {
      save("");
      return fail(*refused);
    }
    save(gateway);
    return std::move(reply->value);
  }
  save("");
  return fail(transport ? *transport : std::string(kNoGatewayText));
}

Result<AccountStatus> SignIn::verify_login_code(const std::string& email, const std::string& code,
                                                const std::optional<std::string>& api_base_url) const {
  auto choice = read_gateway_argument(api_base_url);
  if (!choice) return std::unexpected(choice.error());
  const Gateways& gateways = account_->gateways();

  PersistedAuthState work = account_->sessions().load();
  apply_choice(work, *choice);
  const std::string effective = gateways.detect_gateway_region(work, false);
  std::vector<std::string> candidates;
  if (gateways.gateway_is_pinned(work)) {
    // Kept even when empty: its request then fails as a transport failure.
    candidates = {normalise_gateway(effective)};
  } else {
    candidates = candidate_list({usable_gateway(work.pending_otp_gateway), effective, gateways.global_gateway(),
                                 gateways.mainland_gateway()});
  }

  Json body = device_body();
  body["email"] = trimmed(email);
  body["token"] = trimmed(code);
  std::optional<std::string> transport;
  for (const std::string& gateway : candidates) {
    auto reply = client_->post(gateway, kVerifyOtpPath, std::nullopt, body);
    if (!reply) {
      transport = reply.error().text;
      continue;
    }
    if (auto refused = refusal_text(*reply, kVerifyFailedText)) return fail(*refused);
    // A new session begins: a sync or renewal of the one before that
    // answers later is dropped.
    auto saved = account_->sessions().replace_session([&](PersistedAuthState& s) {
      apply_choice(s, *choice);
      copy_detection(s, work);
      s.token_gateway = gateway;
      s.last_resolved_gateway = gateway;
      s.pending_otp_gateway.clear();
      apply_auth_response(s, reply->value);
    });
    if (!saved) return std::unexpected(saved.error());
    return account_->build_account_status(*saved);
  }
  return fail(transport ? *transport : std::string(kNoGatewayText));
}

Result<AccountStatus> SignIn::sync_account() const {
  const SessionStore& sessions = account_->sessions();
  const Gateways& gateways = account_->gateways();
  PersistedAuthState work = sessions.load();
  const std::uint64_t generation = work.generation;

  if (!work.has_session()) {
    (void)gateways.detect_gateway_region(work, false);
    auto saved = sessions.update([&](PersistedAuthState& s) { copy_detection(s, work); });
    return account_->build_account_status(saved ? *saved : sessions.load());
  }

  const std::string current = gateways.detect_gateway_region(work, false);
  Json body = device_body();
  std::string token_gateway = work.token_gateway;

  std::optional<ServiceReply> judged;
  if (!work.access_token.empty()) {
    auto reply = client_->post(current, kAccountSyncPath, work.access_token, body);
    if (!reply) return std::unexpected(reply.error());
    if (reply->status != 401) {
      token_gateway = current;
      judged = std::move(*reply);
    }
  }
  if (!judged) {
    if (work.refresh_token.empty()) return fail(kSessionInvalidText);
    body["refresh_token"] = work.refresh_token;
    auto reply = client_->post(current, kRefreshPath, std::nullopt, body);
    if (!reply) return std::unexpected(reply.error());
    if (reply->status < 400) token_gateway = current;
    if (reply->status == 401) {
      // Refused here: the session may belong to the gateway that issued it.
      const std::string issuer = usable_gateway(work.token_gateway);
      if (!is_blank(work.token_gateway) && work.token_gateway != current && !issuer.empty()) {
        auto again = client_->post(issuer, kRefreshPath, std::nullopt, body);
        if (!again) return std::unexpected(again.error());
        reply = std::move(again);
      }
    }
    judged = std::move(*reply);
  }

  if (auto refused = refusal_text(*judged, kSyncFailedText)) return fail(*refused);

  auto saved = sessions.update_if_current(generation, [&](PersistedAuthState& s) {
    copy_detection(s, work);
    s.token_gateway = token_gateway;
    apply_auth_response(s, judged->value);
  });
  if (!saved) return std::unexpected(saved.error());
  // The session ended (or a new one began) while the requests ran: its
  // result is dropped, and the status is the session's as it is now.
  if (!*saved) return account_->status();
  return account_->build_account_status(**saved);
}

Result<state::HostedGatewayAccess> SignIn::hosted_gateway_token(bool cn_lock) const {
  // A session replaced while the gateway was being chosen starts the choice
  // again: a token is only ever sent to a gateway chosen for its own session.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (auto r = hosted_gateway_token_once(cn_lock)) return std::move(*r);
  }
  return fail(state::kHostedSignInRequiredText);
}

std::optional<Result<state::HostedGatewayAccess>> SignIn::hosted_gateway_token_once(bool cn_lock) const {
  const SessionStore& sessions = account_->sessions();
  const Gateways& gateways = account_->gateways();
  PersistedAuthState work = sessions.load();
  if (!work.has_session()) return fail(state::kHostedSignInRequiredText);

  const std::optional<std::int64_t> expiry = read_token_expiry(work.access_token);
  const bool due = work.access_token.empty() || (expiry && *expiry <= clock_() + kRenewBeforeExpirySeconds);
  if (due && !work.refresh_token.empty()) {
    (void)sync_account();
    work = sessions.load();
    // Signed out while the renewal ran.
    if (!work.has_session()) return fail(state::kHostedSignInRequiredText);
  }
  if (work.access_token.empty()) return fail(kSessionExpiredText);
  const std::uint64_t generation = work.generation;

  const std::string resolved = gateways.detect_gateway_region(work, cn_lock);
  std::string chosen = resolved;
  const std::string issuer = usable_gateway(work.token_gateway);
  if (!cn_lock && !is_blank(work.token_gateway) && work.token_gateway != resolved && !issuer.empty()) {
    // Which of the two gateways takes this session? Only a 2xx confirms the
    // resolved one; a gateway in trouble (5xx) or out of reach is used for
    // this job but not recorded as the session's.
    auto reply = client_->post(resolved, kAccountSyncPath, work.access_token, device_body());
    if (reply && reply->status == 401) {
      chosen = issuer;
    } else if (reply && is_success(reply->status)) {
      (void)sessions.update_if_current(generation, [&](PersistedAuthState& s) {
        copy_detection(s, work);
        s.token_gateway = resolved;
      });
    }
  }

  // Signed out (or in anew) meanwhile: neither the old token nor the gateway
  // chosen for the old session may be handed out.
  if (sessions.generation() != generation) return std::nullopt;
  const std::string base = normalise_gateway(chosen);
  if (!gateway_url_allowed(base)) return fail(kPlainHttpRefusedText);
  return state::HostedGatewayAccess{base + state::kHostedGatewayPath, std::move(work.access_token)};
}

// ---------------------------------------------------------------------------

namespace {

class SessionHostedGateway final : public state::HostedGateway {
 public:
  explicit SessionHostedGateway(std::shared_ptr<const SignIn> signin) : signin_(std::move(signin)) {}
  Result<state::HostedGatewayAccess> token(bool cn_lock) override { return signin_->hosted_gateway_token(cn_lock); }

 private:
  std::shared_ptr<const SignIn> signin_;
};

}  // namespace

std::shared_ptr<state::HostedGateway> make_hosted_gateway(std::shared_ptr<const SignIn> signin) {
  return std::make_shared<SessionHostedGateway>(std::move(signin));
}

}  // namespace km::account
