// Runs every case of the public URL conformance data through our parser. A case may stay
// failing only when url_known_differences.txt lists it, and a listed case must still fail, so
// the list cannot go stale in either direction.

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/url.h"

namespace orvel {
namespace {

using nlohmann::json;

struct KnownDifference {
  std::string reason;
  // For a difference of rule: the origin Orvel's own rule gives, checked instead of the data's.
  std::optional<std::string> orvel_origin;
  bool seen = false;
};

using CaseKey = std::pair<std::string, std::string>;  // input, base ("null" when none)

std::string base_key(const json& base) { return base.is_null() ? "null" : base.get<std::string>(); }

// Each entry is one JSON array on a line: [input, base or null, reason] or, for a difference
// of rule, [input, base or null, reason, Orvel's origin]. Lines starting with "#" are comments.
std::map<CaseKey, KnownDifference> load_known_differences() {
  std::map<CaseKey, KnownDifference> known;
  std::ifstream file(ORVEL_SOURCE_DIR "/tests/unit/url_known_differences.txt");
  EXPECT_TRUE(file.good()) << "url_known_differences.txt is missing";
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    const json entry = json::parse(line);
    EXPECT_TRUE(entry.is_array() && (entry.size() == 3 || entry.size() == 4)) << line;
    KnownDifference difference{entry.at(2).get<std::string>(), std::nullopt, false};
    if (entry.size() == 4) difference.orvel_origin = entry.at(3).get<std::string>();
    known[{entry.at(0).get<std::string>(), base_key(entry.at(1))}] = difference;
  }
  return known;
}

// Compares one parsed URL with the expectations of a case; returns the mismatches.
std::vector<std::string> mismatches(const Url& url, const json& expected,
                                    const std::optional<std::string>& origin_override) {
  std::vector<std::string> out;
  auto check = [&](const char* name, const std::string& actual) {
    if (!expected.contains(name)) return;
    const std::string want = expected.at(name).get<std::string>();
    if (actual != want)
      out.push_back(std::string(name) + ": got '" + actual + "', want '" + want + "'");
  };
  check("href", url.href());
  check("protocol", url.protocol());
  check("username", url.username());
  check("password", url.password());
  check("host", url.host());
  check("hostname", url.hostname());
  check("port", url.port());
  check("pathname", url.pathname());
  check("search", url.search());
  check("hash", url.hash());
  if (origin_override) {
    if (url.origin() != *origin_override) {
      out.push_back("origin: got '" + url.origin() + "', Orvel's rule gives '" + *origin_override +
                    "'");
    }
  } else {
    check("origin", url.origin());
  }
  return out;
}

TEST(UrlConformance, EveryCaseOfTheDataPassesOrIsAKnownDifference) {
  std::ifstream file(ORVEL_TESTDATA_DIR "/urltestdata.json");
  ASSERT_TRUE(file.good()) << "urltestdata.json not found";
  const json cases = json::parse(file);
  auto known = load_known_differences();

  int total = 0;
  int passed = 0;
  int by_rule = 0;
  for (const json& entry : cases) {
    if (entry.is_string()) continue;  // a section comment
    ++total;
    const std::string input = entry.at("input").get<std::string>();
    const json& base_text = entry.at("base");
    const CaseKey key{input, base_key(base_text)};
    auto listed = known.find(key);
    KnownDifference* difference = listed == known.end() ? nullptr : &listed->second;
    if (difference) difference->seen = true;

    std::optional<Url> base;
    if (!base_text.is_null()) {
      auto parsed_base = parse_url(base_text.get<std::string>());
      ASSERT_TRUE(parsed_base) << "base does not parse: " << base_text;
      base = std::move(*parsed_base);
    }
    auto url = parse_url(input, base ? &*base : nullptr);

    std::vector<std::string> problems;
    if (entry.value("failure", false)) {
      if (url) problems.push_back("parsed as '" + url->href() + "', want failure");
    } else if (!url) {
      problems.push_back("failed: " + url.error().message);
    } else {
      problems = mismatches(*url, entry, std::nullopt);
    }

    const std::string where = "input " + json(input).dump() + " base " + key.second;
    if (problems.empty()) {
      ++passed;
      EXPECT_EQ(difference, nullptr)
          << where << " is listed as a known difference (" << difference->reason
          << ") but now passes: take it off the list";
      continue;
    }
    std::string joined;
    for (const std::string& p : problems) joined += "\n  " + p;
    if (!difference) {
      ADD_FAILURE() << where << " fails and is not a known difference:" << joined;
      continue;
    }
    if (difference->orvel_origin) {
      // A difference of rule: everything but the origin must match the data, and the origin
      // must be the one Orvel's rule gives.
      ++by_rule;
      ASSERT_TRUE(url) << where;
      const auto rule_problems = mismatches(*url, entry, difference->orvel_origin);
      EXPECT_TRUE(rule_problems.empty())
          << where
          << " breaks Orvel's origin rule:" << (rule_problems.empty() ? "" : rule_problems.front());
    }
  }
  for (const auto& [key, difference] : known) {
    EXPECT_TRUE(difference.seen) << "known difference for input " << json(key.first).dump()
                                 << " base " << key.second << " is not in the data";
  }
  std::cout << "URL conformance: " << passed << " of " << total << " passed (" << by_rule
            << " more follow Orvel's origin rule instead of the data's)" << std::endl;
  EXPECT_EQ(total, 866);
}

}  // namespace
}  // namespace orvel
