// Drives the update client against a real server for the integration tests. Prints one JSON
// object on standard output that says what happened, in the order it happened.
//
//   update_client_probe check <endpoint> <current-version> [options]
//   update_client_probe download <url> <out-file> [options]
//   update_client_probe update <endpoint> <current-version> <pubkey-base64> [options]
//
// Options: --stall <seconds>, --max-bytes <n>, --allow-downgrades, --require-signed-version.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "update/signature_verification.h"
#include "update/update_client.h"

namespace {

// The transfer half goes to the check and to the download alike. The settings half reaches only
// the check and the signature step, so the two flag options are accepted by the download mode but
// change nothing there.
struct Options {
  orvel::UpdateTransferOptions transfer;
  orvel::UpdateSettings settings;
};

// Reads options from index from, the first one after the mode's positional arguments. Anything
// unknown ends the process with status 2 before any JSON is printed. An option that lacks its
// value ends there too: with "--stall" as the last argument, i + 1 < args.size() fails and the
// text falls through to the last branch.
Options parse_options(const std::vector<std::string>& args, std::size_t from) {
  Options o;
  for (std::size_t i = from; i < args.size(); ++i) {
    if (args[i] == "--stall" && i + 1 < args.size()) {
      o.transfer.stall_timeout = std::chrono::seconds(std::stol(args[++i]));
    } else if (args[i] == "--max-bytes" && i + 1 < args.size()) {
      o.transfer.max_manifest_bytes = std::stoul(args[++i]);
      // One number caps both transfers, so in the update mode a cap chosen for the archive also
      // binds the manifest fetched before it.
      o.transfer.max_archive_bytes = o.transfer.max_manifest_bytes;
    } else if (args[i] == "--allow-downgrades") {
      o.settings.allow_downgrades = true;
    } else if (args[i] == "--require-signed-version") {
      o.settings.require_signed_version = true;
    } else {
      std::cerr << "unknown option " << args[i] << "\n";
      std::exit(2);
    }
  }
  return o;
}

// An absent note or date becomes a JSON null instead of a missing key, so a reader can look up the
// same keys for every offer.
nlohmann::json offer_json(const orvel::UpdateOffer& offer) {
  nlohmann::json j;
  j["current_version"] = offer.current_version;
  j["version"] = offer.version;
  j["download_url"] = offer.download_url;
  j["signature"] = offer.signature;
  j["notes"] = offer.notes ? nlohmann::json(*offer.notes) : nlohmann::json();
  j["pub_date"] =
      offer.pub_date ? nlohmann::json(offer.pub_date->unix_seconds()) : nlohmann::json();
  j["manifest"] = offer.manifest;
  return j;
}

// Each run that gets past its arguments prints here, once, as its last step. The code is handed
// back so that a caller can print and leave in one return statement.
int finish(nlohmann::json& out, int code) {
  std::cout << out.dump() << std::endl;
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  nlohmann::json out;
  out["events"] = nlohmann::json::array();
  // Events recorded earlier stay in the output. A signature failure after a good transfer
  // therefore still shows "downloaded" before "error", which tells the reader how far the run
  // came. The exit status is 1, while wrong usage gives 2.
  auto error = [&](const std::string& message) {
    out["events"].push_back("error");
    out["error"] = message;
    return finish(out, 1);
  };

  // The check that "check" and "update" begin with: the offer, or the exit status when the run
  // ends there.
  std::optional<orvel::UpdateOffer> offer;
  // An empty return means that offer is filled and nothing has been printed yet, so the caller
  // must go on and finish the run. A returned status means the JSON line is already out. Finding
  // no update counts as success and returns 0.
  auto check = [&](const Options& o) -> std::optional<int> {
    auto current = orvel::parse_semver(args[2]);
    if (!current) {
      return error(current.error().message);
    }
    auto result = orvel::check_for_update({args[1]}, *current, o.settings, o.transfer);
    if (!result) {
      return error(result.error().message);
    }
    if (!*result) {
      out["events"].push_back("no-update");
      return finish(out, 0);
    }
    out["events"].push_back("offer");
    out["offer"] = offer_json(**result);
    offer = **result;
    return std::nullopt;
  };

  if (args.size() >= 3 && args[0] == "check") {
    const Options o = parse_options(args, 3);
    if (auto ended = check(o)) {
      return *ended;
    }
    return finish(out, 0);
  }

  if (args.size() >= 3 && args[0] == "download") {
    const Options o = parse_options(args, 3);
    // No check runs in this mode, so the offer is made by hand and its signature is never looked
    // at.
    orvel::UpdateOffer given;
    given.current_version = "0.1.2";
    given.download_url = args[1];
    auto bytes = orvel::download_update_archive(
        given, [&] { out["events"].push_back("finished"); }, o.transfer);
    if (!bytes) {
      return error(bytes.error().message);
    }
    // The stream is a temporary that closes at the end of this statement, so the file is closed
    // before the JSON line reports the download.
    std::ofstream(args[2], std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()),
               static_cast<std::streamsize>(bytes->size()));
    out["events"].push_back("downloaded");
    out["size"] = bytes->size();
    return finish(out, 0);
  }

  if (args.size() >= 4 && args[0] == "update") {
    const Options o = parse_options(args, 4);
    if (auto ended = check(o)) {
      return *ended;
    }
    // Reading the offer is valid here because check returned no status, which it does only after
    // storing one.
    auto bytes = orvel::download_update_archive(
        *offer, [&] { out["events"].push_back("finished"); }, o.transfer);
    if (!bytes) {
      return error(bytes.error().message);
    }
    out["events"].push_back("downloaded");
    // The signature covers the downloaded bytes, so this can only follow the transfer. The archive
    // stays in memory and this mode writes no file.
    auto verified =
        orvel::verify_update_signature(*bytes, *offer, args[3], o.settings.require_signed_version);
    if (!verified) {
      return error(verified.error().message);
    }
    out["events"].push_back("verified");
    return finish(out, 0);
  }

  std::cerr << "usage: update_client_probe check|download|update ...\n";
  return 2;
}
