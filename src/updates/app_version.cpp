// Lenient version reading: a release text from the service never makes the
// check fail, it only ranks low.
#include "updates/app_version.h"

#include <vector>

#include "util/text.h"

namespace km::updates {

namespace {

// A plain unsigned decimal of at most 64 bits, else 0.
std::uint64_t number_or_zero(std::string_view part) {
  if (part.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return 0;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace

AppVersion parse_app_version(std::string_view text) {
  std::string_view s = text::trim(text);
  while (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  AppVersion out;
  std::string_view core = s;
  if (const auto dash = s.find('-'); dash != std::string_view::npos) {
    out.pre_release = text::ascii_lower(text::trim(s.substr(dash + 1)));
    core = s.substr(0, dash);
  }
  if (const auto plus = core.find('+'); plus != std::string_view::npos) core = core.substr(0, plus);
  std::uint64_t* parts[] = {&out.major, &out.minor, &out.patch};
  for (auto* part : parts) {
    const auto dot = core.find('.');
    *part = number_or_zero(core.substr(0, dot));
    if (dot == std::string_view::npos) break;
    core.remove_prefix(dot + 1);
  }
  return out;
}

std::strong_ordering compare_app_versions(std::string_view a, std::string_view b) {
  const AppVersion x = parse_app_version(a);
  const AppVersion y = parse_app_version(b);
  if (auto c = x.major <=> y.major; c != 0) return c;
  if (auto c = x.minor <=> y.minor; c != 0) return c;
  if (auto c = x.patch <=> y.patch; c != 0) return c;
  if (x.pre_release.empty() || y.pre_release.empty()) return x.pre_release.empty() <=> y.pre_release.empty();
  // std::string compares bytes as char; tags are compared as unsigned bytes.
  const std::string_view p = x.pre_release, q = y.pre_release;
  for (std::size_t i = 0; i < p.size() && i < q.size(); ++i) {
    const auto c = static_cast<unsigned char>(p[i]) <=> static_cast<unsigned char>(q[i]);
    if (c != 0) return c;
  }
  return p.size() <=> q.size();
}

}  // namespace km::updates
