// Network scope rules for compute endpoints.
#include "state/network_scope.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <optional>

#include "state/endpoints.h"
#include "util/text.h"

namespace km::state {

namespace {

// Public API domains of mainland-China model providers, in a fixed order:
// DeepSeek, Alibaba Cloud, Volcano Engine (2), Baidu AI Cloud, Tencent Cloud
// (2), Huawei Cloud, iFlytek, MiniMax (2), 01.AI, StepFun, Baichuan.
constexpr std::array<std::string_view, 14> kMainlandProviderDomains = {
    "deepseek.com",        "aliyuncs.com",      "volces.com",        "volcengine.com",
    "baidubce.com",        "tencentcloudapi.com", "cloud.tencent.com", "myhuaweicloud.com",
    "xf-yun.com",          "minimax.chat",      "minimaxi.com",      "lingyiwanwu.com",
    "stepfun.com",         "baichuan-ai.com",
};

// Strict dotted decimal: four fields of 1 to 3 digits, no leading zeros, each
// at most 255.
std::optional<std::array<int, 4>> parse_ipv4(std::string_view s) {
  std::array<int, 4> out{};
  std::size_t field = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    int value = 0;
    // Reading up to four digits lets the check below see a field that is too long, and it keeps
    // value at 9999 or less, so it cannot overflow.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 4) {
      value = value * 10 + (s[i] - '0');
      ++i;
    }
    std::size_t digits = i - start;
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    // A lone "0" passes, while "010" is refused.
    if (digits > 1 && s[start] == '0') return std::nullopt;
    out[field++] = value;
    if (field == 4) break;
    if (i >= s.size() || s[i] != '.') return std::nullopt;
    ++i;
  }
  // The loop leaves after the fourth field without looking for a dot, so trailing text such as in
  // "1.2.3.4." or "1.2.3.4.5" is caught here.
  if (i != s.size()) return std::nullopt;
  return out;
}

std::optional<std::array<unsigned char, 16>> parse_ipv6(const std::string& s) {
  std::array<unsigned char, 16> out{};
  // inet_pton returns 1 only for a well-formed address and reads up to a terminating null, hence
  // the std::string parameter instead of a view.
  if (inet_pton(AF_INET6, s.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

// Matches subdomains only; callers test equality themselves. The size check keeps the index below
// from wrapping. For "deepseek.com", "api.deepseek.com" has a dot at index 16 - 12 - 1 = 3 and
// matches, while "notdeepseek.com" has "t" at index 2 and does not.
bool ends_with_label(std::string_view host, std::string_view domain) {
  if (host.size() <= domain.size()) return false;
  return host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

std::string url_host(std::string_view url) {
  std::string_view s = text::trim(url);
  if (auto pos = s.find("://"); pos != std::string_view::npos) s = s.substr(pos + 3);
  // Browsers end the authority at any of these, so must we: otherwise
  // "https://api.example.com?.cn" would read as a mainland host.
  if (auto pos = s.find_first_of("/?#\\"); pos != std::string_view::npos) s = s.substr(0, pos);
  if (auto pos = s.rfind('@'); pos != std::string_view::npos) s = s.substr(pos + 1);
  // Bracketed IPv6 hosts are handled before the port split, which would cut them at their first
  // colon. "[::1]:8080" becomes "::1", the bare form parse_ipv6 needs.
  if (!s.empty() && s.front() == '[') {
    while (!s.empty() && s.front() == '[') s.remove_prefix(1);
    if (auto pos = s.find(']'); pos != std::string_view::npos) s = s.substr(0, pos);
  } else if (auto pos = s.find(':'); pos != std::string_view::npos) {
    s = s.substr(0, pos);
  }
  return text::ascii_lower(s);
}

std::optional<std::string> url_origin(std::string_view url) {
  std::string_view s = text::trim(url);
  const auto sep = s.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string scheme = text::ascii_lower(s.substr(0, sep));
  std::string_view default_port;
  if (scheme == "http") {
    default_port = "80";
  } else if (scheme == "https") {
    default_port = "443";
  } else {
    return std::nullopt;
  }
  s = s.substr(sep + 3);
  if (auto pos = s.find_first_of("/?#"); pos != std::string_view::npos) s = s.substr(0, pos);
  // The cut above leaves out the backslash on purpose, so one in the authority is still here to be
  // refused; one after the first "/" is already gone.
  for (char c : s) {
    if (c == '\\' || static_cast<unsigned char>(c) <= ' ' || c == 0x7F) return std::nullopt;
  }
  if (auto pos = s.rfind('@'); pos != std::string_view::npos) s = s.substr(pos + 1);
  std::string_view host;
  std::string_view port;
  if (s.starts_with('[')) {
    const auto close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = s.substr(0, close + 1);
    std::string_view rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    const auto colon = s.find(':');
    host = s.substr(0, colon);
    if (colon != std::string_view::npos) port = s.substr(colon + 1);
  }
  if (host.empty() || host == "[]") return std::nullopt;
  // "host:" is the default port, as the HTTP clients read it.
  if (port.empty()) port = default_port;
  // Five digits hold value to 99999 at most, so the sum cannot overflow before the range check.
  // Leading zeros vanish in the number: "00080" is written as 80.
  if (port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return scheme + "://" + text::ascii_lower(host) + ":" + std::to_string(value);
}

std::string_view classify_network_scope(std::string_view url) {
  const std::string host = url_host(url);
  if (host.empty()) return kScopeInvalid;
  if (host == "localhost" || host == "127.0.0.1" || host == "::1") return kScopeLoopback;
  if (auto v4 = parse_ipv4(host)) {
    const auto& o = *v4;
    if (o[0] == 127) return kScopeLoopback;
    if (o[0] == 10 || (o[0] == 172 && o[1] >= 16 && o[1] <= 31) || (o[0] == 192 && o[1] == 168) ||
        (o[0] == 169 && o[1] == 254)) {
      return kScopePrivate;
    }
    return kScopePublic;
  }
  if (auto v6 = parse_ipv6(host)) {
    const auto& b = *v6;
    bool loopback = b[15] == 1;
    // Loopback is fifteen zero bytes and a final 1. An address such as fe80::1 also ends in 1, but
    // its first byte stops the loop and it goes on to the private tests.
    for (int i = 0; i < 15 && loopback; ++i) loopback = b[i] == 0;
    if (loopback) return kScopeLoopback;
    if (b[0] == 0xFC || b[0] == 0xFD) return kScopePrivate;
    const unsigned first16 = (static_cast<unsigned>(b[0]) << 8) | b[1];
    // The mask keeps the top ten bits, the link-local prefix fe80::/10: 0xFEBF masks to 0xFE80 and
    // is private, 0xFEC0 does not.
    if ((first16 & 0xFFC0) == 0xFE80) return kScopePrivate;
    return kScopePublic;
  }
  for (std::string_view suffix : {".local", ".internal", ".lan"}) {
    if (host.ends_with(suffix)) return kScopePrivate;
  }
  return kScopePublic;
}

bool profile_allowed_for_security_level(std::string_view base_url, std::string_view level) {
  const std::string_view scope = classify_network_scope(base_url);
  // These levels take any endpoint with a readable host, local ones included. The levels below
  // narrow the scope step by step, and an unknown level is refused.
  if (level == "saas" || level == "byok") return scope != kScopeInvalid;
  if (level == "on_premise") return scope == kScopePrivate || scope == kScopeLoopback;
  if (level == "local_only") return scope == kScopeLoopback;
  return false;
}

bool is_mainland_endpoint(std::string_view url) {
  const std::string_view scope = classify_network_scope(url);
  // Scope decides first: local and private endpoints count as inside whatever their name, so the
  // domain rules below see public hosts only.
  if (scope == kScopeLoopback || scope == kScopePrivate) return true;
  if (scope == kScopeInvalid) return false;
  const std::string host = url_host(url);
  if (host == kServiceDomain || ends_with_label(host, kServiceDomain) || host == kServiceIpAddress) {
    return true;
  }
  // The leading dot demands a whole label: "example.com.cn" matches, "examplecn" does not.
  if (host.ends_with(".cn")) return true;
  for (std::string_view domain : kMainlandProviderDomains) {
    if (host == domain || ends_with_label(host, domain)) return true;
  }
  return false;
}

}  // namespace km::state
