/*
 * Turns the build-time context source into a parsed AppContext and answers the shell's permission
 * questions. build_context parses the development URL, the version and every pattern text in turn,
 * stopping at the first that fails and naming where it came from. command_allowed refuses any
 * caller that is not the local page; a plugin key then needs a matching local grant in the allowed
 * list and none in the denied list, while the program's own commands pass by name alone.
 * url_in_opener_scope applies the same deny-before-allow rule to URLs through Pattern::matches.
 */
#include "shell/context/context.h"

#include <array>
#include <charconv>

#include "shell/context/source.h"

namespace zi::shell {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A dot-separated list of non-empty identifiers of [0-9A-Za-z-].
bool valid_identifiers(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = 0;
  // Running i up to s.size() closes the last identifier like the others: "rc.1" passes, while
  // "rc..1" and "rc." fail on an empty identifier.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      if (i == start) return false;
      start = i + 1;
    } else if (!is_alpha(s[i]) && !is_digit(s[i]) && s[i] != '-') {
      return false;
    }
  }
  return true;
}

// A decimal number without leading zeros that fits 64 bits.
bool parse_number(std::string_view s, std::uint64_t& out) {
  // "0" is accepted but "01" is not. from_chars rejects a sign and reports overflow past 2^64-1,
  // and the end check rejects trailing text such as "12a".
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// The commands of the program itself. They need no grant: the grants carry
// no permission manifest for them.
constexpr std::array<std::string_view, 7> kProgramCommands = {
    "status", "connect", "disconnect", "add_source", "remove_source", "set_paused", "retry_failed"};

bool any_matches(const std::vector<Pattern>& patterns, std::string_view text) {
  for (const auto& p : patterns) {
    if (p.matches(text)) return true;
  }
  return false;
}

// Whether a grant list holds a grant for this window from the local page.
bool granted(const std::map<std::string, std::vector<Grant>, std::less<>>& grants,
             std::string_view key, std::string_view window_label) {
  // The transparent std::less<> lets the string_view key be looked up without building a
  // std::string.
  auto it = grants.find(key);
  if (it == grants.end()) return false;
  for (const Grant& g : it->second) {
    if (g.origin == Origin::Local && any_matches(g.windows, window_label)) return true;
  }
  return false;
}

Expected<std::vector<Pattern>, std::string> parse_patterns(const std::vector<std::string>& texts) {
  std::vector<Pattern> out;
  for (const auto& t : texts) {
    auto p = Pattern::parse(t);
    if (!p) return unexpected(std::move(p).error());
    out.push_back(std::move(*p));
  }
  return out;
}

Expected<std::map<std::string, std::vector<Grant>, std::less<>>, std::string> parse_grants(
    const std::vector<detail::GrantSource>& sources) {
  std::map<std::string, std::vector<Grant>, std::less<>> out;
  for (const auto& s : sources) {
    auto windows = parse_patterns(s.windows);
    // Several sources with the same key append their grants under one entry. webviews stays empty
    // and origin keeps its Local default.
    if (!windows) return unexpected("window pattern of " + s.key + ": " + windows.error());
    Grant g;
    g.windows = std::move(*windows);
    out[s.key].push_back(std::move(g));
  }
  return out;
}

}  // namespace

Expected<Url, std::string> parse_url(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0 || !is_alpha(text[0])) {
    return unexpected("not an absolute URL: " + std::string(text));
  }
  Url url;
  url.scheme = text.substr(0, sep);
  for (char c : url.scheme) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
      return unexpected("bad scheme in " + std::string(text));
    }
  }
  std::string_view rest = text.substr(sep + 3);
  auto path_at = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_at);
  url.path = path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
  // The last colon splits off the port. Without a colon, substr(0, npos) keeps the whole authority
  // as the host and port stays 0. "host:" fails because an empty port does not parse.
  auto colon = authority.rfind(':');
  std::string_view host = authority.substr(0, colon);
  if (colon != std::string_view::npos) {
    std::uint64_t port = 0;
    if (!parse_number(authority.substr(colon + 1), port) || port == 0 || port > 65535) {
      return unexpected("bad port in " + std::string(text));
    }
    url.port = static_cast<std::uint16_t>(port);
  }
  // An '@' or a space in the host is refused, so an authority carrying user information does not
  // parse.
  if (host.empty() || host.find_first_of("@ ") != std::string_view::npos) {
    return unexpected("bad host in " + std::string(text));
  }
  url.host = host;
  return url;
}

Expected<Semver, std::string> parse_semver(std::string_view text) {
  Semver v;
  std::string_view core = text;
  // '+' is split off before '-', so a '-' inside build metadata stays there. For "1.2.3-rc.1+b-7",
  // build is "b-7", pre-release "rc.1" and core "1.2.3".
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = core.substr(plus + 1);
    core = core.substr(0, plus);
    if (!valid_identifiers(v.build)) return unexpected("bad build metadata in " + std::string(text));
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre_release = core.substr(dash + 1);
    core = core.substr(0, dash);
    if (!valid_identifiers(v.pre_release)) return unexpected("bad pre-release in " + std::string(text));
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    std::string_view num = i < 2 ? core.substr(0, dot) : core;
    if ((i < 2 && dot == std::string_view::npos) || !parse_number(num, *parts[i])) {
      return unexpected("not a semantic version: " + std::string(text));
    }
    if (i < 2) core = core.substr(dot + 1);
  }
  return v;
}

Expected<Pattern, std::string> Pattern::parse(std::string_view text) {
  if (text.empty()) return unexpected(std::string("empty pattern"));
  return Pattern(std::string(text));
}

bool Pattern::matches(std::string_view text) const {
  // Greedy matching that backs up to the last "*" on a mismatch.
  std::size_t p = 0, t = 0, star = std::string::npos, resume = 0;
  while (t < text.size()) {
    if (p < text_.size() && text_[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < text_.size() && text_[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < text_.size() && text_[p] == '*') ++p;
  // Trailing stars have been skipped above, so "ab*" matches "ab".
  return p == text_.size();
}

Expected<AppContext, std::string> build_context() {
  detail::ContextSource src = detail::context_source();
  AppContext ctx;

  // Each fixed text is parsed before its struct is moved in, so a failure returns with nothing
  // partly built leaking out.
  auto dev_url = parse_url(src.dev_url);
  if (!dev_url) return unexpected("development server address: " + dev_url.error());
  ctx.config = std::move(src.config);
  ctx.config.build.dev_url = std::move(*dev_url);

  auto version = parse_semver(src.version);
  if (!version) return unexpected("version: " + version.error());
  ctx.package = std::move(src.package);
  ctx.package.version = std::move(*version);

  auto allowed = parse_grants(src.allowed);
  if (!allowed) return unexpected(std::move(allowed).error());
  auto denied = parse_grants(src.denied);
  if (!denied) return unexpected(std::move(denied).error());
  auto opener_allow = parse_patterns(src.opener_allow);
  if (!opener_allow) return unexpected("opener scope: " + opener_allow.error());
  auto opener_deny = parse_patterns(src.opener_deny);
  if (!opener_deny) return unexpected("opener scope: " + opener_deny.error());
  ctx.permissions.allowed = std::move(*allowed);
  ctx.permissions.denied = std::move(*denied);
  ctx.permissions.opener_scope.allow = std::move(*opener_allow);
  ctx.permissions.opener_scope.deny = std::move(*opener_deny);

  ctx.default_window_icon = assets::default_window_icon();
  return ctx;
}

bool command_allowed(const AppContext& ctx, std::string_view key, std::string_view window_label,
                     bool local_page) {
  // Only the program's own page may call anything, its own commands included.
  if (!local_page) return false;
  // A denial wins over any allowance, and a plugin key absent from the allowed map is refused.
  if (key.starts_with("plugin:")) {
    return !granted(ctx.permissions.denied, key, window_label) &&
           granted(ctx.permissions.allowed, key, window_label);
  }
  // The program's own commands ignore the window label; any other key without the "plugin:" prefix
  // is refused.
  for (std::string_view c : kProgramCommands) {
    if (c == key) return true;
  }
  return false;
}

bool url_in_opener_scope(const AppContext& ctx, std::string_view url) {
  const UrlScope& scope = ctx.permissions.opener_scope;
  // An empty allow list puts no URL in scope.
  return !any_matches(scope.deny, url) && any_matches(scope.allow, url);
}

}  // namespace zi::shell
