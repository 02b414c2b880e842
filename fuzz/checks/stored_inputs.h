#pragma once

// The stored inputs of a fuzz target, for the regression tests: the seed corpus in
// fuzz/corpus/<target>/ and every input that once broke something in
// tests/fuzz_regressions/<target>/. A new file in either folder is picked up without an edit.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::fuzz {

struct StoredInput {
  std::filesystem::path path;
  std::string name;  // "corpus_<file>" or "regression_<file>", usable as a test name
};

// How a failing test names its input.
inline void PrintTo(const StoredInput& input, std::ostream* out) { *out << input.path.string(); }

inline std::vector<StoredInput> stored_inputs(const std::filesystem::path& source_dir,
                                              std::string_view target) {
  std::vector<StoredInput> inputs;
  const std::pair<std::string_view, std::filesystem::path> folders[] = {
      {"corpus", source_dir / "fuzz" / "corpus" / target},
      {"regression", source_dir / "tests" / "fuzz_regressions" / target},
  };
  for (const auto& [kind, folder] : folders) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      if (!entry.is_regular_file()) continue;
      std::string name = std::string(kind) + "_" + entry.path().filename().string();
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      inputs.push_back({entry.path(), name});
    }
  }
  std::sort(inputs.begin(), inputs.end(),
            [](const StoredInput& a, const StoredInput& b) { return a.name < b.name; });
  return inputs;
}

inline std::string read_input(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace orvel::fuzz
