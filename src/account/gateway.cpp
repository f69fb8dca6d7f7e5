// The gateway rules, the detection probes and the detection cache.
#include "account/gateway.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>

#include "km_build_settings.h"
#include "util/text.h"

namespace km::account {

namespace {

using Clock = std::chrono::steady_clock;

// A detection younger than this many whole seconds is used again.
constexpr long long kCacheMaxAgeSeconds = 1799;
// The probes read no more of a body than a trace needs.
constexpr std::size_t kProbeBodyCap = 64 * 1024;

// Splits an authority into host and port and accepts it only when both are sound: "localhost:8080"
// gives host "localhost" and port ":8080", and "[::1]:80" gives "::1" and ":80".
bool is_loopback_authority(std::string_view authority) {
  // Text before an "@" is a user name, so "localhost@other" really names the host "other". Some
  // URL readers take a backslash for a slash, which would end the host at another place.
  if (authority.empty() || authority.find_first_of("@\\") != std::string_view::npos) return false;
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    // After the closing bracket only a port may follow; "[::1]x" is refused.
    if (!port.empty() && !port.starts_with(':')) return false;
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    // The port keeps its colon so that "no port" and "empty port" stay distinct. An IPv6 address
    // without brackets splits at its first colon, leaving a port such as "::1", which the digit
    // test refuses.
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (!port.empty()) {
    port.remove_prefix(1);
    // "localhost:" is refused for its empty port. Only digits are required; the number's range is
    // not tested.
    if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  }
  return platform::is_loopback_host(text::ascii_lower(host));
}

// Writes one line on standard error the first time a variable's value is
// ignored, so a shell full of requests does not repeat it.
void warn_ignored(const char* name, const std::string& value) {
  static std::mutex m;
  // Keyed by name and value together, so a variable changed to another refused value is reported
  // once more. The lock covers both the set and the printed line.
  static std::set<std::pair<std::string, std::string>> warned;
  std::lock_guard lock(m);
  if (!warned.emplace(name, value).second) return;
  std::fprintf(stderr, "[account] 已忽略环境变量 %s: %s\n", name, kPlainHttpRefusedText);
}

// A redirect is no success, and since the probes do not follow redirects, a host that answers with
// one counts as not answering.
bool success(long status) { return status >= 200 && status <= 299; }

// The outcome of one probe GET: whether a 2xx answer arrived, and its body
// when it could be read.
struct ProbeAnswer {
  bool answered = false;
  std::optional<std::string> body;
};

// Tells three outcomes apart: a complete answer, an answer whose status arrived but whose body
// failed, and no answer.
ProbeAnswer probe_get(const platform::HttpClient& client, const std::string& url) {
  auto r = client.send({.method = "GET", .url = url, .max_body_bytes = kProbeBodyCap});
  if (r) return {success(r->status), std::move(r->body)};
  // The status is known by the read stage, so a 200 with a broken body still proves the gateway
  // reachable; only the country is lost.
  if (r.error().stage == platform::HttpStage::read) return {success(r.error().status), std::nullopt};
  return {};
}

}  // namespace

// Callers append paths that begin with a slash and compare gateways as text, so one address must
// have one form: " auto// " becomes "auto".
std::string normalise_gateway(std::string_view url) {
  std::string_view t = text::trim(url);
  while (t.ends_with('/')) t.remove_suffix(1);
  return std::string(t);
}

namespace {

// White space or a control character: ASCII ones, and the no-break and
// ideographic spaces a Chinese input method types.
bool has_blank_or_control(std::string_view s) {
  for (char ch : s) {
    // Where char is signed, the bytes of Chinese text are negative and would pass for control
    // characters without this cast.
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) return true;
  }
  // These characters take two or three bytes in UTF-8, so they are searched as byte sequences; the
  // last is the next-line control character.
  return s.find("\xC2\xA0") != std::string_view::npos || s.find("\xE3\x80\x80") != std::string_view::npos ||
         s.find("\xC2\x85") != std::string_view::npos;
}

// The scheme of `url` in lower case and its authority, when it has "://".
std::optional<std::pair<std::string, std::string_view>> split_gateway(std::string_view url) {
  // The authority is a view into the caller's text and must not outlive it. It ends at the first
  // slash, question mark or hash: "host:8443/v1" after the separator gives "host:8443".
  const std::string_view t = text::trim(url);
  const auto sep = t.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view rest = t.substr(sep + 3);
  return std::pair{text::ascii_lower(t.substr(0, sep)), rest.substr(0, rest.find_first_of("/?#"))};
}

}  // namespace

bool gateway_url_well_formed(std::string_view url) {
  const auto parts = split_gateway(url);
  if (!parts) return false;
  const auto& [scheme, authority] = *parts;
  if (scheme != "http" && scheme != "https") return false;
  // The blank test covers the whole address, so a space in the path is refused as well as one in
  // the host.
  return !authority.empty() && authority.find('\\') == std::string_view::npos && !has_blank_or_control(text::trim(url));
}

// https may name any host; http only this machine. The first check also guarantees that `parts`
// holds a value when it is dereferenced below.
bool gateway_url_allowed(std::string_view url) {
  if (!gateway_url_well_formed(url)) return false;
  const auto parts = split_gateway(url);
  return parts->first == "https" || is_loopback_authority(parts->second);
}

// "manual" needs the mode, an address and an address that passes the gateway rule. If a saved one
// fails, the session behaves as "auto", though its stored fields stay unchanged.
std::string effective_gateway_mode(const PersistedAuthState& state) {
  const bool manual = text::iequals_ascii(text::trim(state.gateway_mode), "manual") &&
                      !text::trim(state.api_base_url).empty() &&
                      gateway_url_allowed(normalise_gateway(state.api_base_url));
  return manual ? "manual" : "auto";
}

// Looks for a "loc=" line in the trace: a body holding "loc=sg" gives "SG". A line with an
// unusable value does not end the search.
std::optional<std::string> parse_trace_country(std::string_view body) {
  std::size_t pos = 0;
  while (pos <= body.size()) {
    std::size_t end = body.find('\n', pos);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(pos, end - pos);
    // Steps over the line feed. A last line without one leaves `end` at the body's size, and the
    // test at the foot of the loop stops there.
    pos = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    if (line.size() > 3 && line.starts_with("loc=")) {
      std::string value = std::string(text::trim(line.substr(4)));
      // Only ASCII letters are raised; the "CN" comparisons elsewhere are exact and rely on it.
      for (char& c : value) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      // Empty and one-character values are passed over, as are XX and T1, which Cloudflare uses
      // for an unknown country and for Tor.
      if (value.size() > 2 || (value.size() == 2 && value != "XX" && value != "T1")) return value;
    }
    if (end == body.size()) break;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------

std::optional<GatewayDetection> GatewayCache::get() const {
  // Hands out a copy made under the lock, so the caller's entry stays intact when another thread
  // replaces or clears the cache.
  std::lock_guard lock(mutex_);
  return entry_;
}

void GatewayCache::put(GatewayDetection detection) {
  std::lock_guard lock(mutex_);
  entry_ = std::move(detection);
}

void GatewayCache::clear() {
  std::lock_guard lock(mutex_);
  entry_.reset();
}

std::shared_ptr<GatewayCache> process_gateway_cache() {
  // One cache serves every Gateways object that was given none, so clearing it through one of them
  // makes the others detect again.
  static const auto cache = std::make_shared<GatewayCache>();
  return cache;
}

EnvironmentLookup process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    // Read afresh on each lookup, so a change to the environment takes effect at once. The text is
    // copied because a later change may overwrite what getenv points to. A value that is not UTF-8
    // counts as unset.
    const char* v = std::getenv(name);
    if (v == nullptr || !text::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
  };
}

// ---------------------------------------------------------------------------

Gateways::Gateways(GatewayConfig config) : config_(std::move(config)) {
  // Fills each gap in the configuration, so the other methods can call the lookup, the cache and
  // the clock without testing them. Normalising follows the defaults so that the build's addresses
  // get the same form as configured ones.
  if (config_.global_gateway.empty()) config_.global_gateway = std::string(build::kGlobalGatewayUrl);
  if (config_.mainland_gateway.empty()) config_.mainland_gateway = std::string(build::kMainlandGatewayUrl);
  config_.global_gateway = normalise_gateway(config_.global_gateway);
  config_.mainland_gateway = normalise_gateway(config_.mainland_gateway);
  if (!config_.environment) config_.environment = process_environment();
  if (!config_.cache) config_.cache = process_gateway_cache();
  if (!config_.clock) config_.clock = [] { return Clock::now(); };
}

// The variable wins over the configured address. A blank value is passed over silently, a refused
// one with a warning, and both fall through to the configuration.
std::string Gateways::mainland_gateway() const {
  if (auto v = config_.environment(kCnApiBaseUrlVar)) {
    const std::string n = normalise_gateway(*v);
    if (!n.empty()) {
      if (gateway_url_allowed(n)) return n;
      warn_ignored(kCnApiBaseUrlVar, *v);
    }
  }
  return config_.mainland_gateway;
}

// None means the variable is unset, blank, only slashes or refused; the callers then go on to the
// session's own setting.
std::optional<std::string> Gateways::environment_override() const {
  auto v = config_.environment(kApiBaseUrlVar);
  if (!v) return std::nullopt;
  const std::string n = normalise_gateway(*v);
  if (n.empty()) return std::nullopt;
  if (!gateway_url_allowed(n)) {
    warn_ignored(kApiBaseUrlVar, *v);
    return std::nullopt;
  }
  return n;
}

bool Gateways::gateway_is_pinned(const PersistedAuthState& state) const {
  if (auto v = config_.environment(kApiBaseUrlVar); v && !text::trim(*v).empty()) {
    // Only slashes: pinned, though it names no address. A value the
    // loopback rule refuses is ignored as if unset.
    const std::string n = normalise_gateway(*v);
    if (n.empty() || gateway_url_allowed(n)) return true;
  }
  // With the variable unset, blank or refused, the session's setting decides.
  return effective_gateway_mode(state) == "manual";
}

// Finds the country from the global gateway's trace and picks the gateway from it, with one round
// through the environment's proxy and, if nothing at all answered, a second one direct. It neither
// reads nor fills the cache; detect_gateway_region does that.
GatewayDetection Gateways::detect() const {
  const std::string mainland = mainland_gateway();
  const std::string& global = config_.global_gateway;
  // The two clients differ only in their proxy mode, so a second round shows whether the proxy was
  // what stood in the way.
  auto make_probe = [&](bool direct) {
    return platform::make_http_client({
        .connect_timeout = config_.probe_connect_timeout,
        .total_timeout = config_.probe_total_timeout,
        .proxy = direct ? platform::ProxyMode::direct : platform::ProxyMode::environment,
        .environment = config_.network.proxy_environment,
        .follow_redirects = false,
        .ca_file = config_.network.ca_file,
        .resolve = config_.network.resolve,
    });
  };
  // Stamps the time when the probes are over, so their duration does not count towards the entry's
  // age.
  auto finish = [&](std::string gateway, std::string label, std::optional<std::string> country) {
    return GatewayDetection{std::move(gateway), std::move(label), std::move(country), config_.clock()};
  };

  auto a = make_probe(false);
  if (!a) return finish(global, kLabelDefaultGateway, std::nullopt);

  std::optional<std::string> country;
  bool healthy = false;
  bool any_trace_answered = false;
  // One round of steps: the trace, then the mainland health when it is
  // wanted. Returns whether the trace was answered.
  auto round = [&](const platform::HttpClient& client) {
    // The country, the health and the trace flag live outside the lambda, so the decision below
    // sees what either round found.
    const ProbeAnswer trace = probe_get(client, global + "/cdn-cgi/trace");
    if (trace.answered) {
      any_trace_answered = true;
      if (trace.body) {
        if (auto found = parse_trace_country(*trace.body)) country = std::move(found);
      }
      // Elsewhere the mainland gateway would not be chosen, so its health is asked only for "CN".
      if (country && *country == "CN") healthy = probe_get(client, mainland + "/v1/health").answered;
      return true;
    }
    // The global gateway is silent, so a healthy mainland one is the only hint left about where
    // this computer is.
    healthy = probe_get(client, mainland + "/v1/health").answered;
    return false;
  };

  const bool answered = round(*a);
  // A trace that answered without a usable country does not lead here: the network works, and a
  // direct round is only for total silence.
  if (!answered && !healthy) {
    if (auto b = make_probe(true)) round(*b);
  }
  // Global silent in each round but mainland healthy is read as being in the mainland. Any
  // answered trace rules this guess out.
  if (!country && !any_trace_answered && healthy) country = "CN";

  std::optional<std::string> code;
  if (country) {
    std::string c = std::string(text::trim(*country));
    for (char& ch : c) {
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    if (!c.empty()) code = std::move(c);
  }
  if (code && *code == "CN") {
    // With the mainland gateway down the global one is used, but the country stays "CN", so
    // update_gateway_candidates still prefers the mainland.
    return healthy ? finish(mainland, kLabelMainland, code) : finish(global, kLabelMainlandDown, code);
  }
  if (code) return finish(global, fmt::format(fmt::runtime(kLabelOtherCountry), *code), code);
  // Covers both a trace without a usable country and no answer from either gateway.
  return finish(global, kLabelNoCountry, std::nullopt);
}

// The first three choices return without touching `state` or the cache. Only a detection, cached
// or fresh, is recorded in `state`, and saving it is left to the caller.
std::string Gateways::detect_gateway_region(PersistedAuthState& state, bool force_mainland) const {
  if (auto v = environment_override()) return *v;
  if (force_mainland) return mainland_gateway();
  if (effective_gateway_mode(state) == "manual") return normalise_gateway(state.api_base_url);

  auto record = [&](const GatewayDetection& d) {
    state.last_detected_country = d.country;
    state.last_resolved_gateway = d.gateway;
    return d.gateway;
  };
  if (auto cached = config_.cache->get()) {
    // The cast drops the fraction: an entry of 1799.9 seconds counts as 1799 and is reused, while
    // one of 1800 leads to new probes.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(config_.clock() - cached->detected_at).count();
    if (age <= kCacheMaxAgeSeconds) return record(*cached);
  }
  // No lock while the probes run: two detections at once both probe, and
  // the later one stays in the cache.
  GatewayDetection fresh = detect();
  config_.cache->put(fresh);
  return record(fresh);
}

std::optional<GatewayDetection> Gateways::current_gateway_detection() const { return config_.cache->get(); }

void Gateways::clear_gateway_detection() const { config_.cache->clear(); }

GatewayCandidates Gateways::update_gateway_candidates(const SessionStore& sessions, bool force_mainland) const {
  // Forced mainland gives a single candidate and neither loads the session nor probes.
  if (force_mainland) return {{mainland_gateway()}, true};
  PersistedAuthState state = sessions.load();
  GatewayCandidates out;
  // May probe, and then updates the country in this local copy, which the preference below reads;
  // the session itself is not saved.
  const std::string effective = detect_gateway_region(state, false);
  // The gateway in use comes first and equal texts are listed once: with the mainland one in use
  // the list is mainland, global; with a separate pinned address it has three entries.
  for (const std::string& g : {effective, mainland_gateway(), config_.global_gateway}) {
    if (std::find(out.gateways.begin(), out.gateways.end(), g) == out.gateways.end()) out.gateways.push_back(g);
  }
  // The preference can hold while the global gateway heads the list, namely when the country is
  // "CN" but the mainland gateway did not answer.
  out.prefer_mainland = effective == mainland_gateway() ||
                        (state.last_detected_country && text::iequals_ascii(*state.last_detected_country, "cn"));
  return out;
}

}  // namespace km::account
