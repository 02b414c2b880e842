#include "support/url.h"

#include <cstddef>

#include "support/ascii.h"
#include "support/percent_encoding.h"
#include "support/utf8.h"

namespace orvel {

// The WHATWG URL Standard's basic URL parser and URL serializer. Each function names the section
// and the anchor of the algorithm it implements, and "Step 2.5" comments number the steps the
// way that algorithm numbers them, so the code can be checked against the text line by line.
// Section and step numbers are those of the standard's August 2025 review draft,
// https://url.spec.whatwg.org/review-drafts/2025-08/, the text this code follows (the comments
// in opaque_path_state and Url::origin say where it does not); the living standard at
// https://url.spec.whatwg.org/ has since renumbered a few steps. Steps that only report a
// validation error, or that apply only with a state override or with an encoding other than
// UTF-8, have no code here: nothing reads validation errors, and nothing sets a single component
// of an existing URL.

namespace {

constexpr char32_t kEof = 0xFFFFFFFF;

// Infra's "C0 control or space" and "ASCII tab or newline", which the parser strips from its
// input before it starts (https://infra.spec.whatwg.org/#c0-control-or-space).
bool is_c0_control_or_space(char32_t c) { return c <= 0x20; }
bool is_tab_or_newline(char32_t c) { return c == 0x09 || c == 0x0A || c == 0x0D; }

// "Windows drive letter": an ASCII letter followed by ":" or "|".
// §4.2 "URL miscellaneous", https://url.spec.whatwg.org/#windows-drive-letter
bool is_windows_drive_letter(std::u32string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// The drive letter written with ":", https://url.spec.whatwg.org/#normalized-windows-drive-letter
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// A drive letter that is the whole string or ends at "/", "?", "#" or a backslash,
// https://url.spec.whatwg.org/#start-with-a-windows-drive-letter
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

// https://url.spec.whatwg.org/#single-dot-path-segment
bool is_single_dot_segment(std::string_view s) {
  return s == "." || equals_ignoring_ascii_case(s, "%2e");
}

// https://url.spec.whatwg.org/#double-dot-path-segment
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

// The basic URL parser of §4.4 "URL parsing",
// https://url.spec.whatwg.org/#concept-basic-url-parser: one member per state of its state
// machine, named after the state it implements and run over the input's code points. Each state
// returns false to make the whole parse fail (error_ then says why). The members' initial values
// are steps 4 and 6 to 8: the scheme start state, an empty buffer, the three flags false and the
// pointer on the first code point.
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
  // The path state's buffer, kept apart from buffer_ because the path state stores code points
  // already percent-encoded (its step 2.3); the standard uses the one buffer for both.
  std::string path_buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  std::ptrdiff_t pointer_ = 0;
  std::string error_;
};

// Step 9: run the state for the code point at the pointer, then stop if the pointer is at the
// EOF code point, or else move it on by one. Step 10 returns the URL.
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

// §4.2 "URL miscellaneous", https://url.spec.whatwg.org/#shorten-a-urls-path
void UrlParser::shorten_path() {
  // Step 3: a file URL's lone drive letter is never removed.
  if (url_.scheme_ == "file" && url_.path_.size() == 1 &&
      is_normalized_windows_drive_letter(url_.path_[0])) {
    return;
  }
  // Step 4.
  if (!url_.path_.empty()) url_.path_.pop_back();
}

// https://url.spec.whatwg.org/#scheme-start-state
bool UrlParser::scheme_start_state(char32_t c) {
  if (is_ascii_alpha(c)) {
    // Step 1.
    buffer_.push_back(ascii_lower(c));
    state_ = State::Scheme;
  } else {
    // Step 2 (step 3 is reached only under a state override).
    state_ = State::NoScheme;
    --pointer_;
  }
  return true;
}

// https://url.spec.whatwg.org/#scheme-state
bool UrlParser::scheme_state(char32_t c) {
  // Step 1.
  if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
    buffer_.push_back(ascii_lower(c));
    return true;
  }
  // Step 2, without its state override steps 2.1 and 2.3.
  if (c == ':') {
    // Steps 2.2 and 2.4.
    url_.scheme_ = utf8_encode(buffer_);
    buffer_.clear();
    if (url_.scheme_ == "file") {
      // Step 2.5.
      state_ = State::File;
    } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
      // Step 2.6.
      state_ = State::SpecialRelativeOrAuthority;
    } else if (special()) {
      // Step 2.7.
      state_ = State::SpecialAuthoritySlashes;
    } else if (!remaining().empty() && remaining().front() == '/') {
      // Step 2.8.
      state_ = State::PathOrAuthority;
      ++pointer_;
    } else {
      // Step 2.9: the path becomes opaque, starting empty.
      url_.opaque_path_ = true;
      state_ = State::OpaquePath;
    }
    return true;
  }
  // Step 3. Not a scheme after all: start over, reading the input as a relative reference.
  buffer_.clear();
  state_ = State::NoScheme;
  pointer_ = -1;
  return true;
}

// https://url.spec.whatwg.org/#no-scheme-state
bool UrlParser::no_scheme_state(char32_t c) {
  // Step 1.
  if (!base_ || (base_->opaque_path_ && c != '#')) {
    return failed(base_ ? "relative URL against a base with an opaque path"
                        : "relative URL without a base");
  }
  if (base_->opaque_path_ && c == '#') {
    // Step 2: only a fragment can be added to a base with an opaque path.
    url_.scheme_ = base_->scheme_;
    url_.opaque_path_ = true;
    url_.opaque_path_text_ = base_->opaque_path_text_;
    url_.query_ = base_->query_;
    url_.fragment_ = std::string();
    state_ = State::Fragment;
  } else if (base_->scheme_ != "file") {
    // Step 3.
    state_ = State::Relative;
    --pointer_;
  } else {
    // Step 4.
    state_ = State::File;
    --pointer_;
  }
  return true;
}

// https://url.spec.whatwg.org/#special-relative-or-authority-state
bool UrlParser::special_relative_or_authority_state(char32_t c) {
  if (c == '/' && !remaining().empty() && remaining().front() == '/') {
    // Step 1.
    state_ = State::SpecialAuthorityIgnoreSlashes;
    ++pointer_;
  } else {
    // Step 2.
    state_ = State::Relative;
    --pointer_;
  }
  return true;
}

// https://url.spec.whatwg.org/#path-or-authority-state
bool UrlParser::path_or_authority_state(char32_t c) {
  if (c == '/') {
    // Step 1.
    state_ = State::Authority;
  } else {
    // Step 2.
    state_ = State::Path;
    --pointer_;
  }
  return true;
}

// https://url.spec.whatwg.org/#relative-state
bool UrlParser::relative_state(char32_t c) {
  // Step 2 (step 1 asserts that the base is not a file URL).
  url_.scheme_ = base_->scheme_;
  // Steps 3 and 4.
  if (c == '/' || (special() && c == '\\')) {
    state_ = State::RelativeSlash;
    return true;
  }
  // Step 5.1: everything but the fragment comes from the base for now.
  url_.username_ = base_->username_;
  url_.password_ = base_->password_;
  url_.host_ = base_->host_;
  url_.port_ = base_->port_;
  url_.path_ = base_->path_;
  url_.query_ = base_->query_;
  if (c == '?') {
    // Step 5.2.
    url_.query_ = std::string();
    state_ = State::Query;
  } else if (c == '#') {
    // Step 5.3.
    url_.fragment_ = std::string();
    state_ = State::Fragment;
  } else if (c != kEof) {
    // Step 5.4: a relative path replaces the base's last segment.
    url_.query_.reset();
    shorten_path();
    state_ = State::Path;
    --pointer_;
  }
  return true;
}

// https://url.spec.whatwg.org/#relative-slash-state
bool UrlParser::relative_slash_state(char32_t c) {
  if (special() && (c == '/' || c == '\\')) {
    // Step 1.
    state_ = State::SpecialAuthorityIgnoreSlashes;
  } else if (c == '/') {
    // Step 2.
    state_ = State::Authority;
  } else {
    // Step 3: an absolute path on the base's host.
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
    state_ = State::Path;
    --pointer_;
  }
  return true;
}

// https://url.spec.whatwg.org/#special-authority-slashes-state
bool UrlParser::special_authority_slashes_state(char32_t c) {
  // Steps 1 and 2 differ only in whether the pointer skips the second "/" or steps back.
  if (c == '/' && !remaining().empty() && remaining().front() == '/') {
    ++pointer_;
  } else {
    --pointer_;
  }
  state_ = State::SpecialAuthorityIgnoreSlashes;
  return true;
}

// https://url.spec.whatwg.org/#special-authority-ignore-slashes-state
bool UrlParser::special_authority_ignore_slashes_state(char32_t c) {
  // Step 1; any other slash is skipped (step 2 only reports it).
  if (c != '/' && c != '\\') {
    state_ = State::Authority;
    --pointer_;
  }
  return true;
}

// https://url.spec.whatwg.org/#authority-state
bool UrlParser::authority_state(char32_t c) {
  if (c == '@') {
    // Step 1: what the buffer holds was credentials. Step 1.2: an earlier "@" belongs to them.
    if (at_sign_seen_) buffer_.insert(0, U"%40");
    // Step 1.3.
    at_sign_seen_ = true;
    // Step 1.4: the first ":" separates the username from the password.
    for (char32_t code_point : buffer_) {
      // Step 1.4.1.
      if (code_point == ':' && !password_token_seen_) {
        password_token_seen_ = true;
        continue;
      }
      // Steps 1.4.2 to 1.4.4.
      append_percent_encoded(password_token_seen_ ? url_.password_ : url_.username_, code_point,
                             PercentEncodeSet::Userinfo);
    }
    // Step 1.5.
    buffer_.clear();
  } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
    // Step 2.1.
    if (at_sign_seen_ && buffer_.empty()) return failed("credentials without a host");
    // Step 2.2: go back to the start of the buffer and read it again as the host.
    pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
    buffer_.clear();
    state_ = State::Host;
  } else {
    // Step 3.
    buffer_.push_back(c);
  }
  return true;
}

// https://url.spec.whatwg.org/#host-state (step 1 and steps 2.2, 3.2 and 3.6 apply only under a
// state override)
bool UrlParser::host_state(char32_t c) {
  if (c == ':' && !inside_brackets_) {
    // Step 2: the host ends where the port starts. Step 2.1.
    if (buffer_.empty()) return failed("missing host");
    // Steps 2.3 and 2.4.
    auto host = parse_host(utf8_encode(buffer_), !special());
    if (!host) return failed(host.error().message);
    // Step 2.5.
    url_.host_ = std::move(*host);
    buffer_.clear();
    state_ = State::Port;
  } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
    // Step 3: the authority ends without a port.
    --pointer_;
    // Step 3.1.
    if (special() && buffer_.empty()) return failed("missing host");
    // Steps 3.3 and 3.4. An empty buffer here belongs to a non-special URL, for which the
    // opaque-host parser would return the empty host.
    if (buffer_.empty()) {
      url_.host_ = orvel::Host{};
    } else {
      auto host = parse_host(utf8_encode(buffer_), !special());
      if (!host) return failed(host.error().message);
      url_.host_ = std::move(*host);
    }
    // Step 3.5.
    buffer_.clear();
    state_ = State::PathStart;
  } else {
    // Step 4: a ":" inside "[...]" belongs to an IPv6 address, not to a port.
    if (c == '[') inside_brackets_ = true;
    if (c == ']') inside_brackets_ = false;
    buffer_.push_back(c);
  }
  return true;
}

// https://url.spec.whatwg.org/#port-state
bool UrlParser::port_state(char32_t c) {
  if (is_ascii_digit(c)) {
    // Step 1.
    buffer_.push_back(c);
  } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
    // Step 2 (step 2.2 applies only under a state override).
    if (!buffer_.empty()) {
      // Steps 2.1.1 and 2.1.2, together: failing as soon as the value passes 65535 keeps a long
      // run of digits from overflowing.
      std::uint32_t port = 0;
      for (char32_t digit : buffer_) {
        port = port * 10 + (digit - '0');
        if (port > 65535) return failed("port number out of range");
      }
      // Step 2.1.3: the scheme's default port is not kept.
      const auto fallback = default_port(url_.scheme_);
      if (fallback && *fallback == port) {
        url_.port_.reset();
      } else {
        url_.port_ = static_cast<std::uint16_t>(port);
      }
      // Step 2.1.4.
      buffer_.clear();
    }
    // Step 2.3.
    state_ = State::PathStart;
    --pointer_;
  } else {
    // Step 3.
    return failed("invalid port number");
  }
  return true;
}

// https://url.spec.whatwg.org/#file-state
bool UrlParser::file_state(char32_t c) {
  // Steps 1 and 2: the host starts as the empty host.
  url_.scheme_ = "file";
  url_.host_ = orvel::Host{};
  if (c == '/' || c == '\\') {
    // Step 3.
    state_ = State::FileSlash;
  } else if (base_ && base_->scheme_ == "file") {
    // Step 4: relative to a file base. Step 4.1.
    url_.host_ = base_->host_;
    url_.path_ = base_->path_;
    url_.query_ = base_->query_;
    if (c == '?') {
      // Step 4.2.
      url_.query_ = std::string();
      state_ = State::Query;
    } else if (c == '#') {
      // Step 4.3.
      url_.fragment_ = std::string();
      state_ = State::Fragment;
    } else if (c != kEof) {
      // Step 4.4. Step 4.4.1.
      url_.query_.reset();
      if (!starts_with_windows_drive_letter(from_pointer())) {
        // Step 4.4.2.
        shorten_path();
      } else {
        // Step 4.4.3: a drive letter starts a path of its own.
        url_.path_.clear();
      }
      // Step 4.4.4.
      state_ = State::Path;
      --pointer_;
    }
  } else {
    // Step 5.
    state_ = State::Path;
    --pointer_;
  }
  return true;
}

// https://url.spec.whatwg.org/#file-slash-state
bool UrlParser::file_slash_state(char32_t c) {
  // Step 1.
  if (c == '/' || c == '\\') {
    state_ = State::FileHost;
    return true;
  }
  // Step 2. Step 2.1: one slash keeps the file base's host and drive letter.
  if (base_ && base_->scheme_ == "file") {
    // Step 2.1.1.
    url_.host_ = base_->host_;
    // Step 2.1.2.
    if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path_.empty() &&
        is_normalized_windows_drive_letter(base_->path_[0])) {
      url_.path_.push_back(base_->path_[0]);
    }
  }
  // Step 2.2.
  state_ = State::Path;
  --pointer_;
  return true;
}

// https://url.spec.whatwg.org/#file-host-state (steps 1.2.2 and 1.3.5 apply only under a state
// override)
bool UrlParser::file_host_state(char32_t c) {
  if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
    // Step 1: the host ends here.
    --pointer_;
    if (is_windows_drive_letter(buffer_)) {
      // Step 1.1. A drive letter where a host would be: it stays in the buffer and becomes the
      // first path segment. The path state keeps its buffer apart here, so the letter moves
      // there, encoded as the path state would have encoded it.
      for (char32_t code_point : buffer_) {
        append_percent_encoded(path_buffer_, code_point, PercentEncodeSet::Path);
      }
      buffer_.clear();
      state_ = State::Path;
    } else if (buffer_.empty()) {
      // Step 1.2: "file:///" has the empty host. Steps 1.2.1 and 1.2.3.
      url_.host_ = orvel::Host{};
      state_ = State::PathStart;
    } else {
      // Step 1.3. Steps 1.3.1 and 1.3.2.
      auto host = parse_host(utf8_encode(buffer_), !special());
      if (!host) return failed(host.error().message);
      // Step 1.3.3: "localhost" means this machine, which the empty host already says.
      if (host->kind == orvel::Host::Kind::Domain && host->text == "localhost") {
        host = orvel::Host{};
      }
      // Steps 1.3.4 and 1.3.6.
      url_.host_ = std::move(*host);
      buffer_.clear();
      state_ = State::PathStart;
    }
  } else {
    // Step 2.
    buffer_.push_back(c);
  }
  return true;
}

// https://url.spec.whatwg.org/#path-start-state (step 5 applies only under a state override)
bool UrlParser::path_start_state(char32_t c) {
  if (special()) {
    // Step 1: a special URL always has a path. Steps 1.2 and 1.3.
    state_ = State::Path;
    if (c != '/' && c != '\\') --pointer_;
  } else if (c == '?') {
    // Step 2.
    url_.query_ = std::string();
    state_ = State::Query;
  } else if (c == '#') {
    // Step 3.
    url_.fragment_ = std::string();
    state_ = State::Fragment;
  } else if (c != kEof) {
    // Step 4. Steps 4.1 and 4.2.
    state_ = State::Path;
    if (c != '/') --pointer_;
  }
  return true;
}

// https://url.spec.whatwg.org/#path-state
bool UrlParser::path_state(char32_t c) {
  const bool slash = c == '/' || (special() && c == '\\');
  if (c == kEof || slash || c == '?' || c == '#') {
    // Step 1: a segment ends.
    if (is_double_dot_segment(path_buffer_)) {
      // Step 1.2. Step 1.2.1, then step 1.2.2: with no slash after it, ".." leaves an empty
      // segment so that the path still ends in "/" ("/a/.." gives "/").
      shorten_path();
      if (!slash) url_.path_.emplace_back();
    } else if (is_single_dot_segment(path_buffer_) && !slash) {
      // Step 1.3.
      url_.path_.emplace_back();
    } else if (!is_single_dot_segment(path_buffer_)) {
      // Step 1.4. Step 1.4.1: a file URL's drive letter is written with ":".
      if (url_.scheme_ == "file" && url_.path_.empty() &&
          is_windows_drive_letter(utf8_decode(path_buffer_))) {
        path_buffer_[1] = ':';
      }
      // Step 1.4.2.
      url_.path_.push_back(std::move(path_buffer_));
    }
    // Step 1.5.
    path_buffer_.clear();
    if (c == '?') {
      // Step 1.6.
      url_.query_ = std::string();
      state_ = State::Query;
    } else if (c == '#') {
      // Step 1.7.
      url_.fragment_ = std::string();
      state_ = State::Fragment;
    }
  } else {
    // Step 2.3 (steps 2.1 and 2.2 only report validation errors).
    append_percent_encoded(path_buffer_, c, PercentEncodeSet::Path);
  }
  return true;
}

// The opaque path state, https://url.spec.whatwg.org/#cannot-be-a-base-url-path-state
bool UrlParser::opaque_path_state(char32_t c) {
  if (c == '?' || c == '#') {
    // Spaces that end an opaque path are dropped, as they would be without a query or
    // fragment after them (the input's own trailing spaces are trimmed before parsing). This
    // is no step of the review draft named above, whose step 3 writes the last of those spaces
    // as "%20" instead; it is what the conformance data in tests/data expects.
    std::string& path = url_.opaque_path_text_;
    while (!path.empty() && path.back() == ' ') path.pop_back();
  }
  if (c == '?') {
    // Step 1.
    url_.query_ = std::string();
    state_ = State::Query;
  } else if (c == '#') {
    // Step 2.
    url_.fragment_ = std::string();
    state_ = State::Fragment;
  } else if (c != kEof) {
    // Step 4.3, and for a space step 3.2: the C0 control set leaves a space as it is.
    append_percent_encoded(url_.opaque_path_text_, c, PercentEncodeSet::C0Control);
  }
  return true;
}

// https://url.spec.whatwg.org/#query-state (step 1 matters only for encodings other than UTF-8)
bool UrlParser::query_state(char32_t c) {
  if (c == '#' || c == kEof) {
    // Step 2. Step 2.1.
    const PercentEncodeSet set =
        special() ? PercentEncodeSet::SpecialQuery : PercentEncodeSet::Query;
    // Step 2.2: with UTF-8, encoding the buffer one code point at a time gives the same bytes
    // as encoding it whole.
    for (char32_t code_point : buffer_) append_percent_encoded(*url_.query_, code_point, set);
    // Step 2.3.
    buffer_.clear();
    // Step 2.4.
    if (c == '#') {
      url_.fragment_ = std::string();
      state_ = State::Fragment;
    }
  } else {
    // Step 3.3.
    buffer_.push_back(c);
  }
  return true;
}

// https://url.spec.whatwg.org/#fragment-state
bool UrlParser::fragment_state(char32_t c) {
  // Step 1.3.
  if (c != kEof) append_percent_encoded(*url_.fragment_, c, PercentEncodeSet::Fragment);
  return true;
}

// The basic URL parser's steps 1 to 3, before the state machine runs.
Result<Url> parse_url(std::string_view input, const Url* base) {
  const std::u32string decoded = utf8_decode(input);
  // Step 1.3.
  std::size_t begin = 0;
  std::size_t end = decoded.size();
  while (begin < end && is_c0_control_or_space(decoded[begin])) ++begin;
  while (end > begin && is_c0_control_or_space(decoded[end - 1])) --end;
  // Step 3 (step 2 only reports them).
  std::u32string cleaned;
  cleaned.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    if (!is_tab_or_newline(decoded[i])) cleaned.push_back(decoded[i]);
  }
  return UrlParser(std::move(cleaned), base).run();
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

// The URL serializer with "exclude fragment" set: §4.5 "URL serializing",
// https://url.spec.whatwg.org/#concept-url-serializer, steps 1 to 5 and 7.
std::string Url::href_without_fragment() const {
  // Step 1.
  std::string out = scheme_ + ":";
  if (host_) {
    // Step 2. Step 2.1.
    out += "//";
    // Step 2.2: the URL includes credentials.
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += "@";
    }
    // Step 2.3.
    out += host_->serialize();
    // Step 2.4.
    if (port_) out += ":" + std::to_string(*port_);
  }
  // Step 3. Without a host, a path starting with an empty segment would read back as an
  // authority.
  if (!host_ && !opaque_path_ && path_.size() > 1 && path_[0].empty()) out += "/.";
  // Step 4.
  out += pathname();
  // Step 5.
  if (query_) out += "?" + *query_;
  return out;
}

// The whole URL serializer: step 6 adds the fragment.
std::string Url::href() const {
  std::string out = href_without_fragment();
  if (fragment_) out += "#" + *fragment_;
  return out;
}

// https://url.spec.whatwg.org/#dom-url-protocol
std::string Url::protocol() const { return scheme_ + ":"; }

// https://url.spec.whatwg.org/#dom-url-host
std::string Url::host() const {
  // Step 2.
  if (!host_) return {};
  // Step 3.
  if (!port_) return host_->serialize();
  // Step 4.
  return host_->serialize() + ":" + std::to_string(*port_);
}

// https://url.spec.whatwg.org/#dom-url-hostname, steps 1 and 2.
std::string Url::hostname() const { return host_ ? host_->serialize() : std::string(); }

// https://url.spec.whatwg.org/#dom-url-port, steps 1 and 2.
std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

// The URL path serializer (§4.5), https://url.spec.whatwg.org/#url-path-serializer, which is also
// what the pathname getter returns (https://url.spec.whatwg.org/#dom-url-pathname).
std::string Url::pathname() const {
  // Step 1.
  if (opaque_path_) return opaque_path_text_;
  // Steps 2 to 4.
  std::string out;
  for (const std::string& segment : path_) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

// https://url.spec.whatwg.org/#dom-url-search, steps 1 and 2.
std::string Url::search() const {
  return (query_ && !query_->empty()) ? "?" + *query_ : std::string();
}

// https://url.spec.whatwg.org/#dom-url-hash, steps 1 and 2.
std::string Url::hash() const {
  return (fragment_ && !fragment_->empty()) ? "#" + *fragment_ : std::string();
}

// §4.7 "Origin", https://url.spec.whatwg.org/#concept-url-origin, serialised as the origin
// getter returns it (https://url.spec.whatwg.org/#dom-url-origin).
std::string Url::origin() const {
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" ||
      scheme_ == "ftp") {
    // The tuple origin of scheme, host and port.
    // The parser already dropped a default port, so any port left belongs in the origin.
    return scheme_ + "://" + host();
  }
  if (scheme_ == "blob") {
    // Steps 2 and 3 of the "blob" case (step 1 needs a blob URL store, which Orvel has not).
    // Orvel leaves out step 4's limit to http, https and file: it takes the origin of whatever
    // URL the path holds (see tests/unit/url_known_differences.txt).
    // Each level is shorter than the one around it, so nested blob URLs end.
    auto inner = parse_url(pathname());
    if (!inner) return "null";
    return inner->origin();
  }
  // "file" and every other scheme: an opaque origin.
  return "null";
}

}  // namespace orvel
