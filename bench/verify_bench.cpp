// Verifying a release archive should cost little more than hashing it once: the prehashed
// ("ED") signature covers the BLAKE2b-512 digest, so the two Ed25519 checks are constant work.
// This compares verify_update_signature on a 200 MB archive with a bare libsodium BLAKE2b-512
// of the same bytes, in the same run, and reports the peak resident set size, which should be
// the archive plus a small constant (verification makes no copy of it).
//
//   orvel_bench_verify [megabytes] [rounds]

#include <sodium.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "update/signature_verification.h"

namespace {

std::string to_base64(const unsigned char* data, std::size_t size) {
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  if (sodium_init() < 0) {
    std::fprintf(stderr, "libsodium failed to initialise\n");
    return 1;
  }

  std::vector<std::uint8_t> archive(megabytes * 1000 * 1000);
  randombytes_buf(archive.data(), archive.size());

  // A key pair and a prehashed signature in minisign's file layout, as the release tooling
  // would publish them.
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  unsigned char key_id[8];
  randombytes_buf(key_id, sizeof key_id);

  unsigned char digest[64];
  crypto_generichash(digest, sizeof digest, archive.data(), archive.size(), nullptr, 0);
  unsigned char sig_line[74] = {'E', 'D'};
  std::copy(key_id, key_id + 8, sig_line + 2);
  crypto_sign_detached(sig_line + 10, nullptr, digest, sizeof digest, sk);
  const std::string trusted = "timestamp:1715000000\tfile:orvel.app.tar.gz\tversion:0.2.0";
  std::vector<unsigned char> global_message(sig_line + 10, sig_line + 74);
  global_message.insert(global_message.end(), trusted.begin(), trusted.end());
  unsigned char global_sig[64];
  crypto_sign_detached(global_sig, nullptr, global_message.data(), global_message.size(), sk);

  const std::string sig_file =
      "untrusted comment: signature from the benchmark\n" + to_base64(sig_line, sizeof sig_line) +
      "\ntrusted comment: " + trusted + "\n" + to_base64(global_sig, sizeof global_sig) + "\n";
  unsigned char key_line[42] = {'E', 'd'};
  std::copy(key_id, key_id + 8, key_line + 2);
  std::copy(pk, pk + 32, key_line + 10);
  const std::string pub_file =
      "untrusted comment: benchmark public key\n" + to_base64(key_line, sizeof key_line) + "\n";
  const std::string pubkey =
      to_base64(reinterpret_cast<const unsigned char*>(pub_file.data()), pub_file.size());

  orvel::UpdateOffer offer;
  offer.current_version = "0.1.2";
  offer.version = "0.2.0";
  offer.signature =
      to_base64(reinterpret_cast<const unsigned char*>(sig_file.data()), sig_file.size());

  const long rss_before = peak_rss_kib();
  std::vector<double> verify_ms;
  std::vector<double> hash_ms;
  using clock = std::chrono::steady_clock;
  for (int i = 0; i < rounds; ++i) {
    // Alternate the two so that neither always runs with a warmer cache.
    auto t0 = clock::now();
    auto ok = orvel::verify_update_signature(archive, offer, pubkey, false);
    auto t1 = clock::now();
    if (!ok) {
      std::fprintf(stderr, "verification failed: %s\n", ok.error().message.c_str());
      return 1;
    }
    unsigned char out[64];
    auto t2 = clock::now();
    crypto_generichash(out, sizeof out, archive.data(), archive.size(), nullptr, 0);
    auto t3 = clock::now();
    if (sodium_memcmp(out, digest, sizeof out) != 0) {
      return 1;
    }
    verify_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    hash_ms.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
  }
  const long rss_after = peak_rss_kib();

  const double v = median(verify_ms);
  const double h = median(hash_ms);
  std::printf("archive: %zu MB, rounds: %d\n", megabytes, rounds);
  std::printf("verify_update_signature (prehashed): median %.1f ms\n", v);
  std::printf("libsodium BLAKE2b-512 alone:         median %.1f ms\n", h);
  std::printf("ratio: %.3f (goal: at most 1.2)\n", v / h);
  std::printf("peak RSS: %.1f MiB before verifying, %.1f MiB after (archive %.1f MiB)\n",
              static_cast<double>(rss_before) / 1024.0, static_cast<double>(rss_after) / 1024.0,
              static_cast<double>(archive.size()) / 1048576.0);
  return v / h <= 1.2 ? 0 : 3;
}
