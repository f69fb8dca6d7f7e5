// The account status, the gateway setting, sign-out and the upload context.
#include "account/account.h"

#include <fmt/format.h>

#include "util/platform_texts.h"
#include "util/record/args.h"
#include "util/text.h"

// The status record's field table: the keys in the order the front end reads.
template <>
struct km::args::RecordTraits<km::account::AccountStatus> {
  // Built on the first call and kept for the life of the process; C++ runs this initialisation
  // once even when threads arrive together.
  static const RecordSpec<km::account::AccountStatus>& spec() {
    using R = km::account::AccountStatus;
    static const RecordSpec<R> s("AccountStatus", {
        field("logged_in", &R::logged_in),
        field("device_hash", &R::device_hash),
        field("device_name", &R::device_name),
        field("platform", &R::platform),
        field("api_base_url", &R::api_base_url),
        field("gateway_mode", &R::gateway_mode),
        field("detected_country", &R::detected_country),
        field("gateway_region_label", &R::gateway_region_label),
        field("account", &R::account),
        field("email", &R::email),
    });
    return s;
  }
};

namespace km::account {

OrderedJson serialize_account_status(const AccountStatus& status) { return args::write_record(status); }

// The folder and the credentials are read from `config` as they stand, while the gateways and the
// device part are moved out of it. The body may therefore still read `config.folder`, but no
// longer the moved parts.
Account::Account(AccountConfig config)
    : sessions_(config.folder, config.credentials), gateways_(std::move(config.gateways)), device_(std::move(config.device)) {
  if (device_.folder.empty()) device_.folder = config.folder;
}

// Tests the gateway sources in the order detect_gateway_region uses: environment, manual setting,
// detection. Where that method would probe, this one falls back to what `state` recorded, so it
// can answer at once.
AccountStatus Account::build_account_status(const PersistedAuthState& state) const {
  AccountStatus s;
  s.logged_in = !state.access_token.empty();
  // Reads the identifier files again on each call; when none of them yields an identifier, this
  // step generates one and tries to write the device file.
  s.device_hash = device_identity(device_);
  s.device_name = device_host_name(device_);
  s.platform = std::string(kPlatformName);
  s.account = state.cached_account;
  if (state.cached_account && state.cached_account->is_object()) {
    // A cached account without the key, or with something other than a string there, leaves
    // `email` unset.
    const auto it = state.cached_account->find("email");
    if (it != state.cached_account->end() && it->is_string()) s.email = it->get<std::string>();
  }

  // An environment gateway is reported as "manual" whatever mode the session holds; only the label
  // tells the two apart.
  if (auto env = gateways_.environment_override()) {
    s.api_base_url = *env;
    s.gateway_mode = "manual";
    s.detected_country = state.last_detected_country;
    s.gateway_region_label = kLabelEnvironmentGateway;
    return s;
  }
  if (effective_gateway_mode(state) == "manual") {
    s.api_base_url = normalise_gateway(state.api_base_url);
    s.gateway_mode = "manual";
    s.detected_country = state.last_detected_country;
    s.gateway_region_label = kLabelManualGateway;
    return s;
  }
  s.gateway_mode = "auto";
  // The cache entry is shown whatever its age. The age limit applies in detect_gateway_region,
  // which replaces an old entry the next time it probes.
  if (auto cached = gateways_.current_gateway_detection()) {
    s.api_base_url = cached->gateway;
    s.detected_country = cached->country;
    s.gateway_region_label = cached->region_label;
    return s;
  }
  // Nothing is cached, for instance just after a start: the gateway saved by the last detection
  // stands in, or the global one when that is blank.
  s.api_base_url = text::trim(state.last_resolved_gateway).empty() ? gateways_.global_gateway()
                                                                   : normalise_gateway(state.last_resolved_gateway);
  s.detected_country = state.last_detected_country;
  // The label follows the saved country: none gives the general text, "CN" the mainland text, and
  // "SG" the text with SG filled in.
  if (!state.last_detected_country) {
    s.gateway_region_label = kLabelAutoUnknown;
  } else if (*state.last_detected_country == "CN") {
    s.gateway_region_label = kLabelAutoMainland;
  } else {
    s.gateway_region_label = fmt::format(fmt::runtime(kLabelAutoCountry), *state.last_detected_country);
  }
  return s;
}

AccountStatus Account::status() const { return build_account_status(sessions_.load()); }

// Normalising comes first, so " AUTO/ " and a text of slashes alone also mean the automatic
// choice. Both branches build the reply from the record the store returns, so it shows what was
// saved.
Result<AccountStatus> Account::set_service_gateway(const std::string& url) const {
  const std::string target = normalise_gateway(url);
  const bool automatic = target.empty() || (target.size() == 4 && text::iequals_ascii(target, "auto"));
  if (automatic) {
    // Must come before the detection below, which would otherwise reuse a recent cache entry and
    // send no probe.
    gateways_.clear_gateway_detection();
    // The probes run on a copy, outside the session lock; only their
    // result is saved, on the record as it is then.
    PersistedAuthState probe = sessions_.load();
    // With the old manual setting left in the copy, detect_gateway_region would return that
    // address without probing.
    probe.gateway_mode = "auto";
    probe.api_base_url.clear();
    (void)gateways_.detect_gateway_region(probe, false);
    // Touches four fields only, so a change made to the rest of the session during the probes
    // survives.
    auto saved = sessions_.update([&](PersistedAuthState& s) {
      s.gateway_mode = "auto";
      s.api_base_url.clear();
      s.last_detected_country = probe.last_detected_country;
      s.last_resolved_gateway = probe.last_resolved_gateway;
    });
    if (!saved) return std::unexpected(saved.error());
    return build_account_status(*saved);
  }
  // Three checks in this order give each refusal its text: no lower-case scheme or a malformed
  // address gets the format text, while a well-formed http address of another machine gets the
  // plain-http text.
  if (!target.starts_with("http://") && !target.starts_with("https://")) return fail(kGatewayFormatText);
  if (!gateway_url_well_formed(target)) return fail(kGatewayFormatText);
  if (!gateway_url_allowed(target)) return fail(kPlainHttpRefusedText);
  // The last detected country and the cache stay, so the status still shows that country beside
  // the pinned address.
  auto saved = sessions_.update([&](PersistedAuthState& s) {
    s.gateway_mode = "manual";
    s.api_base_url = target;
  });
  if (!saved) return std::unexpected(saved.error());
  return build_account_status(*saved);
}

Result<AccountStatus> Account::logout() const {
  auto saved = sessions_.replace_session([](PersistedAuthState& s) { forget_session(s); });
  if (!saved) return std::unexpected(saved.error());
  return build_account_status(*saved);
}

// The detection writes its country and gateway into this local copy, which is dropped afterwards;
// nothing is saved to the session here.
ServiceRequestContext Account::service_request_context(bool force_mainland) const {
  PersistedAuthState state = sessions_.load();
  ServiceRequestContext ctx;
  ctx.base_url = gateways_.detect_gateway_region(state, force_mainland);
  // The blank test trims, but the token is passed on exactly as stored.
  if (!text::trim(state.access_token).empty()) ctx.access_token = state.access_token;
  ctx.device_fingerprint_hash = device_identity(device_);
  return ctx;
}

// Gateways holds no session of its own, so the store is handed over for it to load.
GatewayCandidates Account::update_gateway_candidates(bool force_mainland) const {
  return gateways_.update_gateway_candidates(sessions_, force_mainland);
}

}  // namespace km::account
