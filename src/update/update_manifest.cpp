#include "update/update_manifest.h"

#include <cstdint>
#include <iterator>
#include <memory>
#include <set>

#include "support/url.h"

namespace orvel {
namespace {

// Deeper documents are refused; this also bounds the recursion of the reader below.
constexpr std::size_t kMaxDepth = 128;

// The two types contain each other: a vector may be declared with an incomplete element type, so
// JsonNode can hold JsonMember before it is defined.
struct JsonMember;

// A JSON value that remembers where it ends in the text, and keeps every member of an object
// in document order, duplicates included, so the reader can report both where they occur.
struct JsonNode {
  // The library reports non-negative integers as unsigned and negative ones as signed, hence two
  // integer kinds. An integer too large for 64 bits arrives as floating.
  enum class Kind { null, boolean, integer, unsigned_integer, floating, string, object, array };
  Kind kind = Kind::null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string text;          // a string's value, or a float as written
  std::size_t position = 0;  // offset of the value's last character (an opening bracket)
  std::vector<JsonMember> members;
  std::vector<JsonNode> items;
};

// A struct rather than std::pair: a pair may not be named while JsonNode is still incomplete.
struct JsonMember {
  std::string key;
  JsonNode value;
};

// An input iterator for the JSON lexer that counts how many bytes it has handed out, which
// tells the SAX handler where in the text each event happens.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  // The end iterator is built with a null counter, since it is compared but not advanced. Copies
  // share the counter, so the count is right only while a single copy moves forward.
  CountingIterator(const char* p, std::size_t* consumed) : p_(p), consumed_(consumed) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    if (consumed_ != nullptr) {
      ++*consumed_;
    }
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }

 private:
  const char* p_ = nullptr;
  std::size_t* consumed_ = nullptr;
};

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Receives the parser's events and keeps what the library's own tree would lose: repeated keys,
// their order and the position of each value. A handler that returns false ends the parse, and
// error_ then says why, except for binary.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  TreeBuilder(std::string_view text, const std::size_t* consumed)
      : text_(text), consumed_(consumed) {}

  bool null() override { return add(JsonNode{}, last_char()); }
  bool boolean(bool value) override {
    JsonNode n;
    n.kind = JsonNode::Kind::boolean;
    n.boolean = value;
    return add(std::move(n), last_char());
  }
  bool number_integer(number_integer_t value) override {
    JsonNode n;
    n.kind = JsonNode::Kind::integer;
    n.integer = value;
    return add(std::move(n), number_end());
  }
  bool number_unsigned(number_unsigned_t value) override {
    JsonNode n;
    n.kind = JsonNode::Kind::unsigned_integer;
    n.unsigned_integer = value;
    return add(std::move(n), number_end());
  }
  bool number_float(number_float_t value, const string_t& raw) override {
    JsonNode n;
    n.kind = JsonNode::Kind::floating;
    n.floating = value;
    n.text = raw;
    return add(std::move(n), number_end());
  }
  bool string(string_t& value) override {
    JsonNode n;
    n.kind = JsonNode::Kind::string;
    n.text = std::move(value);
    return add(std::move(n), last_char());
  }
  bool binary(binary_t&) override { return false; }  // never produced by the JSON lexer
  bool start_object(std::size_t) override { return open(JsonNode::Kind::object); }
  // The key waits here until its value arrives. add moves it into the parent before the first key
  // of a nested object can overwrite it, so one pending key is enough at every depth.
  bool key(string_t& value) override {
    pending_key_ = std::move(value);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(JsonNode::Kind::array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // Drop the library's "[json.exception.parse_error.101] " tag; the rest says where and what.
    std::string what = ex.what();
    if (!what.empty() && what.front() == '[') {
      if (const std::size_t end = what.find("] "); end != std::string::npos) {
        what.erase(0, end + 2);
      }
    }
    error_ = "error decoding response body: " + what;
    return false;
  }

  std::optional<JsonNode>& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  std::size_t last_char() const { return *consumed_ == 0 ? 0 : *consumed_ - 1; }

  // The lexer reads one character past a number to see where it ends; skip back over it.
  std::size_t number_end() const {
    // In `{"version": 5}` the lexer has consumed 14 bytes when it reports the 5, the last being
    // the closing brace. The brace is not a number character, so end drops to 13 and the result is
    // offset 12, the digit itself. A number that ends the text has nothing after it, and the count
    // needs no correction.
    std::size_t end = *consumed_;
    if (end > 0 && end <= text_.size() && !is_number_char(text_[end - 1])) {
      --end;
    }
    return end == 0 ? 0 : end - 1;
  }

  // Attaches a finished scalar or a still empty container to the innermost open container, or
  // makes it the root when none is open.
  bool add(JsonNode node, std::size_t position) {
    node.position = position;
    if (stack_.empty()) {
      root_ = std::move(node);
      return true;
    }
    JsonNode* top = stack_.back();
    if (top->kind == JsonNode::Kind::object) {
      top->members.push_back(JsonMember{std::move(pending_key_), std::move(node)});
    } else {
      top->items.push_back(std::move(node));
    }
    return true;
  }

  bool open(JsonNode::Kind kind) {
    // The root container counts as level one. The 128th nested container still opens, as the stack
    // holds 127 then; the 129th finds 128 and is refused.
    if (stack_.size() >= kMaxDepth) {
      error_ = "error decoding response body: the JSON document nests deeper than " +
               std::to_string(kMaxDepth) + " levels";
      return false;
    }
    JsonNode node;
    node.kind = kind;
    // The node is moved into its parent first and the pointer fetched from there afterwards, since
    // a pointer to the local node would dangle once this function returns.
    add(std::move(node), last_char());
    JsonNode* top = nullptr;
    if (stack_.empty()) {
      top = &*root_;
    } else if (stack_.back()->kind == JsonNode::Kind::object) {
      top = &stack_.back()->members.back().value;
    } else {
      top = &stack_.back()->items.back();
    }
    // Only the innermost open container grows, so pointers to its ancestors stay valid.
    stack_.push_back(top);
    return true;
  }

  // Popping the child before its parent receives another element matters: that growth may move the
  // child in memory, and no pointer to it is left by then.
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::string_view text_;
  const std::size_t* consumed_;
  // The stack points into this value, so it must stay in place while containers are open.
  std::optional<JsonNode> root_;
  std::vector<JsonNode*> stack_;
  std::string pending_key_;
  std::string error_;
};

// A repeated key would keep its last value here, but read calls this only after every object in
// the document has passed a duplicate check. Recursion is bounded by kMaxDepth.
nlohmann::json to_json(const JsonNode& node) {
  switch (node.kind) {
    case JsonNode::Kind::null:
      return nullptr;
    case JsonNode::Kind::boolean:
      return node.boolean;
    case JsonNode::Kind::integer:
      return node.integer;
    case JsonNode::Kind::unsigned_integer:
      return node.unsigned_integer;
    case JsonNode::Kind::floating:
      return node.floating;
    case JsonNode::Kind::string:
      return node.text;
    case JsonNode::Kind::object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [key, value] : node.members) {
        out[key] = to_json(value);
      }
      return out;
    }
    case JsonNode::Kind::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : node.items) {
        out.push_back(to_json(item));
      }
      return out;
    }
  }
  return nullptr;
}

// Checks that concern one member run inside the loop over the members; those that need the whole
// object, such as a missing version, run after it. The text is used only to turn offsets into
// lines and columns, and must outlive the reader.
class ManifestReader {
 public:
  explicit ManifestReader(std::string_view text) : text_(text) {}

  Result<ReleaseManifest> read(const JsonNode& root) {
    if (root.kind != JsonNode::Kind::object) {
      return type_error(root, "a release manifest object");
    }
    ReleaseManifest manifest;
    std::set<std::string> seen;
    bool has_version = false;
    // Kept as text until the loop is over, so a malformed date is reported only after the other
    // members have passed and a version was found.
    std::optional<std::string> pub_date;
    for (const auto& [key, value] : root.members) {
      // Both spellings share one slot, so a manifest with "name" and "version" fails with
      // "duplicate field `version`" even when the values agree.
      const std::string field = key == "name" ? "version" : key;
      if (!seen.insert(field).second) {
        return fail("duplicate field `" + field + "`");
      }
      if (field == "version") {
        auto text = expect_string(value);
        if (!text) {
          return std::unexpected(text.error());
        }
        auto version = parse_semver(*text);
        if (!version) {
          return std::unexpected(version.error());
        }
        manifest.version = std::move(*version);
        has_version = true;
      } else if (field == "notes") {
        auto notes = expect_optional_string(value);
        if (!notes) {
          return std::unexpected(notes.error());
        }
        manifest.notes = std::move(*notes);
      } else if (field == "pub_date") {
        auto date = expect_optional_string(value);
        if (!date) {
          return std::unexpected(date.error());
        }
        pub_date = std::move(*date);
      } else if (field == "url") {
        auto url = expect_optional_url(value);
        if (!url) {
          return std::unexpected(url.error());
        }
        manifest.url = std::move(*url);
      } else if (field == "signature") {
        auto signature = expect_optional_string(value);
        if (!signature) {
          return std::unexpected(signature.error());
        }
        manifest.signature = std::move(*signature);
      } else if (field == "platforms") {
        // Null counts as absent, which makes the flat form's url and signature mandatory below. An
        // empty object is different: it selects the keyed form with no entries, and asset_for then
        // finds nothing.
        if (value.kind == JsonNode::Kind::null) {
          continue;
        }
        if (value.kind != JsonNode::Kind::object) {
          return type_error(value, "an object or null");
        }
        auto platforms = read_platforms(value);
        if (!platforms) {
          return std::unexpected(platforms.error());
        }
        manifest.platforms = std::move(*platforms);
      } else if (auto ok = check_unique_keys(value); !ok) {
        // Fields we do not use are ignored, but a document that says two things at once is
        // refused wherever it does so.
        return std::unexpected(ok.error());
      }
    }
    if (!has_version) {
      return fail("missing field `version`");
    }
    if (pub_date) {
      auto date = parse_rfc3339(*pub_date);
      if (!date) {
        return fail("invalid value for `pub_date`: " + date.error().message);
      }
      manifest.pub_date = std::move(*date);
    }
    // With the keyed form the top-level url and signature may be missing, though they were still
    // type-checked above if present. A null counts as not set.
    if (!manifest.platforms) {
      if (!manifest.url) {
        return fail("the `url` field was not set on the updater response");
      }
      if (!manifest.signature) {
        return fail("the `signature` field was not set on the updater response");
      }
    }
    manifest.json = to_json(root);
    return manifest;
  }

 private:
  // Reads the entries in document order. Unlike the top-level fields, an entry's url and signature
  // must be strings, so null is a type error here.
  Result<std::vector<std::pair<std::string, ReleaseAsset>>> read_platforms(const JsonNode& node) {
    std::vector<std::pair<std::string, ReleaseAsset>> out;
    std::set<std::string> keys;
    for (const auto& [key, value] : node.members) {
      if (!keys.insert(key).second) {
        return fail("duplicate field `" + key + "`");
      }
      if (value.kind != JsonNode::Kind::object) {
        return type_error(value, "an object with `url` and `signature`");
      }
      ReleaseAsset asset;
      // Fresh for each entry, so different platforms may repeat the same field names.
      std::set<std::string> seen;
      bool has_url = false;
      bool has_signature = false;
      for (const auto& [field, member] : value.members) {
        if (!seen.insert(field).second) {
          return fail("duplicate field `" + field + "`");
        }
        if (field == "url") {
          auto url = expect_url(member);
          if (!url) {
            return std::unexpected(url.error());
          }
          asset.url = std::move(*url);
          has_url = true;
        } else if (field == "signature") {
          auto signature = expect_string(member);
          if (!signature) {
            return std::unexpected(signature.error());
          }
          asset.signature = std::move(*signature);
          has_signature = true;
        } else if (auto ok = check_unique_keys(member); !ok) {
          return std::unexpected(ok.error());
        }
      }
      // Flags are needed because an asset starts with empty strings, which could not be told apart
      // from empty values in the document.
      if (!has_url) {
        return fail("missing field `url`");
      }
      if (!has_signature) {
        return fail("missing field `signature`");
      }
      out.emplace_back(key, std::move(asset));
    }
    return out;
  }

  // Searches depth first, so faults surface in document order. Each object has its own set:
  // `{"a":{"x":1},"b":{"x":2}}` passes, while `{"a":{"x":1,"x":2}}` fails on `x`. Scalars have
  // neither members nor items and pass at once.
  Result<void> check_unique_keys(const JsonNode& node) {
    std::set<std::string> seen;
    for (const auto& [key, value] : node.members) {
      if (!seen.insert(key).second) {
        return fail("duplicate field `" + key + "`");
      }
      if (auto ok = check_unique_keys(value); !ok) {
        return ok;
      }
    }
    for (const auto& item : node.items) {
      if (auto ok = check_unique_keys(item); !ok) {
        return ok;
      }
    }
    return {};
  }

  Result<std::string> expect_string(const JsonNode& node) {
    if (node.kind != JsonNode::Kind::string) {
      return type_error(node, "a string");
    }
    return node.text;
  }

  // Null gives an empty optional, the same state as a field that was left out.
  Result<std::optional<std::string>> expect_optional_string(const JsonNode& node) {
    if (node.kind == JsonNode::Kind::null) {
      return std::optional<std::string>();
    }
    if (node.kind != JsonNode::Kind::string) {
      return type_error(node, "a string or null");
    }
    return std::optional<std::string>(node.text);
  }

  // Returns the parsed URL's own text instead of the text as written, and passes the parser's
  // error on unchanged.
  Result<std::string> expect_url(const JsonNode& node) {
    auto text = expect_string(node);
    if (!text) {
      return text;
    }
    auto url = parse_url(*text);
    if (!url) {
      return std::unexpected(url.error());
    }
    return url->href();
  }

  Result<std::optional<std::string>> expect_optional_url(const JsonNode& node) {
    if (node.kind == JsonNode::Kind::null) {
      return std::optional<std::string>();
    }
    // Checked here although expect_url checks again, so that the message says null would have been
    // accepted too.
    if (node.kind != JsonNode::Kind::string) {
      return type_error(node, "a string or null");
    }
    auto url = expect_url(node);
    if (!url) {
      return std::unexpected(url.error());
    }
    return std::optional<std::string>(std::move(*url));
  }

  // Returns std::unexpected and not a Result, so callers with different result types can all
  // return it directly.
  std::unexpected<Error> type_error(const JsonNode& node, std::string_view expected) {
    std::string found;
    switch (node.kind) {
      case JsonNode::Kind::null:
        found = "null";
        break;
      case JsonNode::Kind::boolean:
        found = node.boolean ? "boolean `true`" : "boolean `false`";
        break;
      case JsonNode::Kind::integer:
        found = "integer `" + std::to_string(node.integer) + "`";
        break;
      case JsonNode::Kind::unsigned_integer:
        found = "integer `" + std::to_string(node.unsigned_integer) + "`";
        break;
      case JsonNode::Kind::floating:
        // Shows the number as the document wrote it, so 1.50 is not reported as 1.5.
        found = "floating point `" + node.text + "`";
        break;
      case JsonNode::Kind::string:
        // dump adds quotes and escapes control characters. It throws on invalid UTF-8, but the
        // lexer has already refused such strings.
        found = "string " + nlohmann::json(node.text).dump();
        break;
      case JsonNode::Kind::object:
        found = "an object";
        break;
      case JsonNode::Kind::array:
        found = "an array";
        break;
    }
    return fail("invalid type: " + found + ", expected " + std::string(expected) + " at " +
                location(node.position));
  }

  // Both numbers start at 1 and columns count bytes, not characters. If a line begins at offset 2
  // and the value ends at offset 14, the column is 14 - 2 + 1 = 13.
  std::string location(std::size_t offset) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return "line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1);
  }

  std::string_view text_;
};

}  // namespace

// The keyed form wins outright: when the key is not listed, the top-level pair is not used as a
// fallback, even if it is present. Names are compared exactly, case included.
std::optional<ReleaseAsset> ReleaseManifest::asset_for(std::string_view key) const {
  if (!platforms) {
    if (url && signature) {
      return ReleaseAsset{*url, *signature};
    }
    return std::nullopt;
  }
  for (const auto& [name, asset] : *platforms) {
    if (name == key) {
      return asset;
    }
  }
  return std::nullopt;
}

// Newer JSON libraries word the error for an empty body differently; an empty body gets the
// one text every build gives, as the library's other errors do.
constexpr std::string_view kEmptyBodyError =
    "error decoding response body: parse error at line 1, column 1: syntax error while parsing "
    "value - unexpected end of input; expected '[', '{', or a literal";

Result<ReleaseManifest> read_release_manifest(std::string_view body) {
  if (body.empty()) {
    return fail(std::string(kEmptyBodyError));
  }
  std::size_t consumed = 0;
  TreeBuilder builder(body, &consumed);
  const CountingIterator first(body.data(), &consumed);
  const CountingIterator last(body.data() + body.size(), nullptr);
  const bool ok = nlohmann::json::sax_parse(first, last, &builder);
  if (!ok || !builder.root()) {
    return fail(builder.error().empty() ? "error decoding response body" : builder.error());
  }
  return ManifestReader(body).read(*builder.root());
}

}  // namespace orvel
