// Reading an HTTP DNS answer: decrypting and parsing a typical body, beside
// the bare decryption it contains.
#include <string>

#include <benchmark/benchmark.h>

#include "kevda/net/dns/http_dns_answer.h"
#include "util/crypto/cipher.h"

namespace {

constexpr char kKey[] = "k3y-4tst";

const std::string& Body() {
  static const std::string body = [] {
    std::string cipher;
    util::crypto::DesPkscs5Encrypt(
        "192.0.2.1;192.0.2.2;192.0.2.3,300-2001:db8::1;2001:db8::2,120|"
        "198.51.100.9",
        kKey, &cipher);
    return cipher;
  }();
  return body;
}

void BM_DecryptOnly(benchmark::State& state) {
  std::string plain;
  for (auto _ : state) {
    util::crypto::DesPkscs5Decrypt(Body(), kKey, &plain);
    benchmark::DoNotOptimize(plain);
  }
}
BENCHMARK(BM_DecryptOnly);

void BM_DecryptAndParseAnswer(benchmark::State& state) {
  for (auto _ : state) {
    kevda::net::HttpDnsResult result;
    kevda::net::ParseHttpDnsAnswer(Body(), kKey, 443, "h.test", &result);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_DecryptAndParseAnswer);

}  // namespace
