#include "support/url.h"

#include <cstddef>

#include "support/percent_encoding.h"
#include "support/utf8.h"

namespace orvel {

namespace {

constexpr char32_t kEof = 0xFFFFFFFF;

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_alphanumeric(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

bool is_c0_control_or_space(char32_t c) { return c <= 0x20; }
bool is_tab_or_newline(char32_t c) { return c == 0x09 || c == 0x0A || c == 0x0D; }

// "Windows drive letter": an ASCII letter followed by ":" or "|".
bool is_windows_drive_letter(std::u32string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

bool starts_with_windows_drive_letter(std::u32string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char32_t third = s[2];
  return third == '/' || third == '\\' || third == '?' || third == '#';
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(static_cast<unsigned char>(a[i])) !=
        ascii_lower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool is_single_dot_segment(std::string_view s) {
  return s == "." || equals_ignoring_ascii_case(s, "%2e");
}

bool is_double_dot_segment(std::string_view s) {
  return s == ".." || equals_ignoring_ascii_case(s, ".%2e") ||
         equals_ignoring_ascii_case(s, "%2e.") || equals_ignoring_ascii_case(s, "%2e%2e");
}

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The basic URL parser: one member per state of the state machine, run over the input's code
// points. Each state returns false to make the whole parse fail (error_ then says why).
class UrlParser {
 public:
  UrlParser(std::u32string input, const Url* base) : input_(std::move(input)), base_(base) {}

  Result<Url> run();

 private:
  enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };

  char32_t at(std::ptrdiff_t i) const {
    return (i >= 0 && static_cast<std::size_t>(i) < input_.size()) ? input_[i] : kEof;
  }
  // The code points after the current one.
  std::u32string_view remaining() const {
    const std::size_t next = static_cast<std::size_t>(pointer_ + 1);
    return next < input_.size() ? std::u32string_view(input_).substr(next) : std::u32string_view();
  }
  std::u32string_view from_pointer() const {
    const std::size_t here = static_cast<std::size_t>(pointer_);
    return here < input_.size() ? std::u32string_view(input_).substr(here) : std::u32string_view();
  }
  bool special() const { return url_.is_special(); }
  bool failed(std::string message) {
    error_ = std::move(message);
    return false;
  }

  void shorten_path();

  bool scheme_start_state(char32_t c);
  bool scheme_state(char32_t c);
  bool no_scheme_state(char32_t c);
  bool special_relative_or_authority_state(char32_t c);
  bool path_or_authority_state(char32_t c);
  bool relative_state(char32_t c);
  bool relative_slash_state(char32_t c);
  bool special_authority_slashes_state(char32_t c);
  bool special_authority_ignore_slashes_state(char32_t c);
  bool authority_state(char32_t c);
  bool host_state(char32_t c);
  bool port_state(char32_t c);
  bool file_state(char32_t c);
  bool file_slash_state(char32_t c);
  bool file_host_state(char32_t c);
  bool path_start_state(char32_t c);
  bool path_state(char32_t c);
  bool opaque_path_state(char32_t c);
  bool query_state(char32_t c);
  bool fragment_state(char32_t c);

  std::u32string input_;
  const Url* base_;
  Url url_;
  State state_ = State::SchemeStart;
  std::u32string buffer_;
  std::string path_buffer_;  // the path state's buffer, already percent-encoded
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  std::ptrdiff_t pointer_ = 0;
  std::string error_;
};

Result<Url> UrlParser::run() {
  for (;; ++pointer_) {
    const char32_t c = at(pointer_);
    bool ok = true;
    switch (state_) {
      case State::SchemeStart:
        ok = scheme_start_state(c);
        break;
      case State::Scheme:
        ok = scheme_state(c);
        break;
      case State::NoScheme:
        ok = no_scheme_state(c);
        break;
      case State::SpecialRelativeOrAuthority:
        ok = special_relative_or_authority_state(c);
        break;
      case State::PathOrAuthority:
        ok = path_or_authority_state(c);
        break;
      case State::Relative:
        ok = relative_state(c);
        break;
      case State::RelativeSlash:
        ok = relative_slash_state(c);
        break;
      case State::SpecialAuthoritySlashes:
        ok = special_authority_slashes_state(c);
        break;
      case State::SpecialAuthorityIgnoreSlashes:
        ok = special_authority_ignore_slashes_state(c);
        break;
      case State::Authority:
        ok = authority_state(c);
        break;
      case State::Host:
        ok = host_state(c);
        break;
      case State::Port:
        ok = port_state(c);
        break;
      case State::File:
        ok = file_state(c);
        break;
      case State::FileSlash:
        ok = file_slash_state(c);
        break;
      case State::FileHost:
        ok = file_host_state(c);
        break;
      case State::PathStart:
        ok = path_start_state(c);
        break;
      case State::Path:
        ok = path_state(c);
        break;
      case State::OpaquePath:
        ok = opaque_path_state(c);
        break;
      case State::Query:
        ok = query_state(c);
        break;
      case State::Fragment:
        ok = fragment_state(c);
        break;
    }
    if (!ok) return fail(error_);
    if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
  }
  return std::move(url_);
}

void UrlParser::shorten_path() {
  if (url_.scheme_ == "file" && url_.path_.size() == 1 &&
      is_normalized_windows_drive_letter(url_.path_[0])) {
    return;
  }
  if (!url_.path_.empty()) url_.path_.pop_back();
}

bool UrlParser::scheme_start_state(char32_t c) {
  if (is_ascii_alpha(c)) {
    buffer_.push_back(ascii_lower(c));
    state_ = State::Scheme;
  } else {
    state_ = State::NoScheme;
    --pointer_;
  }
  return true;
}

bool UrlParser::scheme_state(char32_t c) {
  if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
    buffer_.push_back(ascii_lower(c));
    return true;
  }
  if (c == ':') {
    url_.scheme_ = utf8_encode(buffer_);
    buffer_.clear();
    if (url_.scheme_ == "file") {
      state_ = State::File;
    } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
      state_ = State::SpecialRelativeOrAuthority;
    } else if (special()) {
      state_ = State::SpecialAuthoritySlashes;
    } else if (!remaining().empty() && remaining().front() == '/') {
      state_ = State::PathOrAuthority;
      ++pointer_;
    } else {
      url_.opaque_path_ = true;
      state_ = State::OpaquePath;
    }
    return true;
  }
  // Not a scheme after all: start over, reading the input as a relative reference.
  buffer_.clear();
  state_ = State::NoScheme;
  pointer_ = -1;
  return true;
}

bool UrlParser::no_scheme_state(char32_t c) {
  if (!base_ || (base_->opaque_path_ && c != '#')) {
    return failed(base_ ? "relative URL against a base with an opaque path"
                        : "relative URL without a base");
  }
  if (base_->opaque_path_ && c == '#') {
    url_.scheme_ = base_->scheme_;
    url_.opaque_path_ = true;
    url_.opaque_path_text_ = base_->opaque_path_text_;
    url_.query_ = base_->query_;
    url_.fragment_ = std::string();
    state_ = State::Fragment;
  } else if (base_->scheme_ != "file") {
    state_ = State::Relative;
    --pointer_;
  } else {
    state_ = State::File;
    --pointer_;
  }
  return true;
}

bool UrlParser::special_relative_or_authority_state(char32_t c) {
  if (c == '/' && !remaining().empty() && remaining().front() == '/') {
    state_ = State::SpecialAuthorityIgnoreSlashes;
    ++pointer_;
  } else {
    state_ = State::Relative;
    --pointer_;
  }
  return true;
}

bool UrlParser::path_or_authority_state(char32_t c) {
  if (c == '/') {
    state_ = State::Authority;
  } else {
    state_ = State::Path;
    --pointer_;
  }
  return true;
}

bool UrlParser::relative_state(char32_t c) {
  url_.scheme_ = base_->scheme_;
  if (c == '/' || (special() && c == '\\')) {
    state_ = State::RelativeSlash;
    return true;
  }
  url_.username_ = base_->username_;
  url_.password_ = base_->password_;
  url_.host_ = base_->host_;
  url_.port_ = base_->port_;
  url_.path_ = base_->path_;
  url_.query_ = base_->query_;
  if (c == '?') {
    url_.query_ = std::string();
    state_ = State::Query;
  } else if (c == '#') {
    url_.fragment_ = std::string();
    state_ = State::Fragment;
  } else if (c != kEof) {
    url_.query_.reset();
    shorten_path();
    state_ = State::Path;
    --pointer_;
  }
  return true;
}

bool UrlParser::relative_slash_state(char32_t c) {
  if (special() && (c == '/' || c == '\\')) {
    state_ = State::SpecialAuthorityIgnoreSlashes;
  } else if (c == '/') {
    state_ = State::Authority;
  } else {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
    state_ = State::Path;
    --pointer_;
  }
  return true;
}

bool UrlParser::special_authority_slashes_state(char32_t c) {
  if (c == '/' && !remaining().empty() && remaining().front() == '/') {
    ++pointer_;
  } else {
    --pointer_;
  }
  state_ = State::SpecialAuthorityIgnoreSlashes;
  return true;
}

bool UrlParser::special_authority_ignore_slashes_state(char32_t c) {
  if (c != '/' && c != '\\') {
    state_ = State::Authority;
    --pointer_;
  }
  return true;
}

bool UrlParser::authority_state(char32_t c) {
  if (c == '@') {
    if (at_sign_seen_) buffer_.insert(0, U"%40");
    at_sign_seen_ = true;
    for (char32_t code_point : buffer_) {
      if (code_point == ':' && !password_token_seen_) {
        password_token_seen_ = true;
        continue;
      }
      append_percent_encoded(password_token_seen_ ? url_.password_ : url_.username_, code_point,
                             PercentEncodeSet::Userinfo);
    }
    buffer_.clear();
  } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
    if (at_sign_seen_ && buffer_.empty()) return failed("credentials without a host");
    pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
    buffer_.clear();
    state_ = State::Host;
  } else {
    buffer_.push_back(c);
  }
  return true;
}

bool UrlParser::host_state(char32_t c) {
  if (c == ':' && !inside_brackets_) {
    if (buffer_.empty()) return failed("missing host");
    auto host = parse_host(utf8_encode(buffer_), !special());
    if (!host) return failed(host.error().message);
    url_.host_ = std::move(*host);
    buffer_.clear();
    state_ = State::Port;
  } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
    --pointer_;
    if (special() && buffer_.empty()) return failed("missing host");
    if (buffer_.empty()) {
      url_.host_ = orvel::Host{};
    } else {
      auto host = parse_host(utf8_encode(buffer_), !special());
      if (!host) return failed(host.error().message);
      url_.host_ = std::move(*host);
    }
    buffer_.clear();
    state_ = State::PathStart;
  } else {
    if (c == '[') inside_brackets_ = true;
    if (c == ']') inside_brackets_ = false;
    buffer_.push_back(c);
  }
  return true;
}

bool UrlParser::port_state(char32_t c) {
  if (is_ascii_digit(c)) {
    buffer_.push_back(c);
  } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
    if (!buffer_.empty()) {
      std::uint32_t port = 0;
      for (char32_t digit : buffer_) {
        port = port * 10 + (digit - '0');
        if (port > 65535) return failed("port number out of range");
      }
      const auto fallback = default_port(url_.scheme_);
      if (fallback && *fallback == port) {
        url_.port_.reset();
      } else {
        url_.port_ = static_cast<std::uint16_t>(port);
      }
      buffer_.clear();
    }
    state_ = State::PathStart;
    --pointer_;
  } else {
    return failed("invalid port number");
  }
  return true;
}

bool UrlParser::file_state(char32_t c) {
  url_.scheme_ = "file";
  url_.host_ = orvel::Host{};
  if (c == '/' || c == '\\') {
    state_ = State::FileSlash;
  } else if (base_ && base_->scheme_ == "file") {
    url_.host_ = base_->host_;
    url_.path_ = base_->path_;
    url_.query_ = base_->query_;
    if (c == '?') {
      url_.query_ = std::string();
      state_ = State::Query;
    } else if (c == '#') {
      url_.fragment_ = std::string();
      state_ = State::Fragment;
    } else if (c != kEof) {
      url_.query_.reset();
      if (!starts_with_windows_drive_letter(from_pointer())) {
        shorten_path();
      } else {
        url_.path_.clear();
      }
      state_ = State::Path;
      --pointer_;
    }
  } else {
    state_ = State::Path;
    --pointer_;
  }
  return true;
}

bool UrlParser::file_slash_state(char32_t c) {
  if (c == '/' || c == '\\') {
    state_ = State::FileHost;
    return true;
  }
  if (base_ && base_->scheme_ == "file") {
    url_.host_ = base_->host_;
    if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path_.empty() &&
        is_normalized_windows_drive_letter(base_->path_[0])) {
      url_.path_.push_back(base_->path_[0]);
    }
  }
  state_ = State::Path;
  --pointer_;
  return true;
}

bool UrlParser::file_host_state(char32_t c) {
  if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
    --pointer_;
    if (is_windows_drive_letter(buffer_)) {
      // A drive letter where a host would be: it stays in the buffer and becomes the first
      // path segment.
      for (char32_t code_point : buffer_) {
        append_percent_encoded(path_buffer_, code_point, PercentEncodeSet::Path);
      }
      buffer_.clear();
      state_ = State::Path;
    } else if (buffer_.empty()) {
      url_.host_ = orvel::Host{};
      state_ = State::PathStart;
    } else {
      auto host = parse_host(utf8_encode(buffer_), !special());
      if (!host) return failed(host.error().message);
      if (host->kind == orvel::Host::Kind::Domain && host->text == "localhost") {
        host = orvel::Host{};
      }
      url_.host_ = std::move(*host);
      buffer_.clear();
      state_ = State::PathStart;
    }
  } else {
    buffer_.push_back(c);
  }
  return true;
}

bool UrlParser::path_start_state(char32_t c) {
  if (special()) {
    state_ = State::Path;
    if (c != '/' && c != '\\') --pointer_;
  } else if (c == '?') {
    url_.query_ = std::string();
    state_ = State::Query;
  } else if (c == '#') {
    url_.fragment_ = std::string();
    state_ = State::Fragment;
  } else if (c != kEof) {
    state_ = State::Path;
    if (c != '/') --pointer_;
  }
  return true;
}

bool UrlParser::path_state(char32_t c) {
  const bool slash = c == '/' || (special() && c == '\\');
  if (c == kEof || slash || c == '?' || c == '#') {
    if (is_double_dot_segment(path_buffer_)) {
      shorten_path();
      if (!slash) url_.path_.emplace_back();
    } else if (is_single_dot_segment(path_buffer_) && !slash) {
      url_.path_.emplace_back();
    } else if (!is_single_dot_segment(path_buffer_)) {
      if (url_.scheme_ == "file" && url_.path_.empty() &&
          is_windows_drive_letter(utf8_decode(path_buffer_))) {
        path_buffer_[1] = ':';
      }
      url_.path_.push_back(std::move(path_buffer_));
    }
    path_buffer_.clear();
    if (c == '?') {
      url_.query_ = std::string();
      state_ = State::Query;
    } else if (c == '#') {
      url_.fragment_ = std::string();
      state_ = State::Fragment;
    }
  } else {
    append_percent_encoded(path_buffer_, c, PercentEncodeSet::Path);
  }
  return true;
}

bool UrlParser::opaque_path_state(char32_t c) {
  if (c == '?' || c == '#') {
    // Spaces that end an opaque path are dropped, as they would be without a query or
    // fragment after them (the input's own trailing spaces are trimmed before parsing).
    std::string& path = url_.opaque_path_text_;
    while (!path.empty() && path.back() == ' ') path.pop_back();
  }
  if (c == '?') {
    url_.query_ = std::string();
    state_ = State::Query;
  } else if (c == '#') {
    url_.fragment_ = std::string();
    state_ = State::Fragment;
  } else if (c != kEof) {
    append_percent_encoded(url_.opaque_path_text_, c, PercentEncodeSet::C0Control);
  }
  return true;
}

bool UrlParser::query_state(char32_t c) {
  if (c == '#' || c == kEof) {
    const PercentEncodeSet set =
        special() ? PercentEncodeSet::SpecialQuery : PercentEncodeSet::Query;
    for (char32_t code_point : buffer_) append_percent_encoded(*url_.query_, code_point, set);
    buffer_.clear();
    if (c == '#') {
      url_.fragment_ = std::string();
      state_ = State::Fragment;
    }
  } else {
    buffer_.push_back(c);
  }
  return true;
}

bool UrlParser::fragment_state(char32_t c) {
  if (c != kEof) append_percent_encoded(*url_.fragment_, c, PercentEncodeSet::Fragment);
  return true;
}

Result<Url> parse_url(std::string_view input, const Url* base) {
  const std::u32string decoded = utf8_decode(input);
  std::size_t begin = 0;
  std::size_t end = decoded.size();
  while (begin < end && is_c0_control_or_space(decoded[begin])) ++begin;
  while (end > begin && is_c0_control_or_space(decoded[end - 1])) --end;
  std::u32string cleaned;
  cleaned.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    if (!is_tab_or_newline(decoded[i])) cleaned.push_back(decoded[i]);
  }
  return UrlParser(std::move(cleaned), base).run();
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::string Url::href_without_fragment() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += "@";
    }
    out += host_->serialize();
    if (port_) out += ":" + std::to_string(*port_);
  }
  // Without a host, a path starting with an empty segment would read back as an authority.
  if (!host_ && !opaque_path_ && path_.size() > 1 && path_[0].empty()) out += "/.";
  out += pathname();
  if (query_) out += "?" + *query_;
  return out;
}

std::string Url::href() const {
  std::string out = href_without_fragment();
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::protocol() const { return scheme_ + ":"; }

std::string Url::host() const {
  if (!host_) return {};
  if (!port_) return host_->serialize();
  return host_->serialize() + ":" + std::to_string(*port_);
}

std::string Url::hostname() const { return host_ ? host_->serialize() : std::string(); }

std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

std::string Url::pathname() const {
  if (opaque_path_) return opaque_path_text_;
  std::string out;
  for (const std::string& segment : path_) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

std::string Url::search() const {
  return (query_ && !query_->empty()) ? "?" + *query_ : std::string();
}

std::string Url::hash() const {
  return (fragment_ && !fragment_->empty()) ? "#" + *fragment_ : std::string();
}

std::string Url::origin() const {
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" ||
      scheme_ == "ftp") {
    // The parser already dropped a default port, so any port left belongs in the origin.
    return scheme_ + "://" + host();
  }
  if (scheme_ == "blob") {
    // Each level is shorter than the one around it, so nested blob URLs end.
    auto inner = parse_url(pathname());
    if (!inner) return "null";
    return inner->origin();
  }
  return "null";
}

}  // namespace orvel
