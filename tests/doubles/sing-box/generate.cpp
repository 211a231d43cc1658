// Random values and key pairs, encoded as the engine prints them.
#include "generate.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "build_info.h"

namespace {

int fail(const std::string &text) {
  fprintf(stderr, "Error: %s\n", text.c_str());
  log_line("FATAL", text);
  return 1;
}

std::string base64(const std::string &raw, bool url) {
  const char *alphabet = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : raw) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(acc >> bits) & 0x3f];
    }
  }
  if (bits > 0) out += alphabet[(acc << (6 - bits)) & 0x3f];
  if (!url)
    while (out.size() % 4) out += '=';
  return out;
}

std::string hex(const std::string &raw) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool random_bytes(std::string &out, size_t n) {
  out.assign(n, '\0');
  return n == 0 || RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), static_cast<int>(n)) == 1;
}

struct pkey_free {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};

bool x25519_pair(std::string &priv, std::string &pub) {
  if (!random_bytes(priv, 32)) return false;
  // Clamped as WireGuard stores private keys.
  priv[0] = static_cast<char>(priv[0] & 248);
  priv[31] = static_cast<char>((priv[31] & 127) | 64);
  std::unique_ptr<EVP_PKEY, pkey_free> key(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char *>(priv.data()), priv.size()));
  if (!key) return false;
  size_t len = 32;
  pub.assign(32, '\0');
  return EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char *>(pub.data()), &len) == 1;
}

}  // namespace

int generate_command(const std::vector<std::string> &args) {
  if (args.empty()) return fail("stand-in: generate needs a subcommand");
  const std::string &sub = args[0];
  std::vector<std::string> positional;
  bool as_base64 = false, as_hex = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (sub == "rand" && args[i] == "--base64") as_base64 = true;
    else if (sub == "rand" && args[i] == "--hex") as_hex = true;
    else if (args[i].size() > 1 && args[i][0] == '-') return fail("unknown flag: " + args[i]);
    else positional.push_back(args[i]);
  }
  size_t wanted = sub == "rand" ? 1 : 0;
  if (sub == "uuid" || sub == "rand" || sub == "reality-keypair" || sub == "wg-keypair") {
    if (positional.size() != wanted)
      return fail("accepts " + std::to_string(wanted) + " arg(s), received " + std::to_string(positional.size()));
  } else {
    log_line("FATAL", "sing-box stand-in: generate " + sub + " is not implemented");
    return 1;
  }
  std::string raw;
  if (sub == "uuid") {
    if (!random_bytes(raw, 16)) return fail("random source failed");
    raw[6] = static_cast<char>((raw[6] & 0x0f) | 0x40);
    raw[8] = static_cast<char>((raw[8] & 0x3f) | 0x80);
    std::string h = hex(raw);
    printf("%s-%s-%s-%s-%s\n", h.substr(0, 8).c_str(), h.substr(8, 4).c_str(), h.substr(12, 4).c_str(),
           h.substr(16, 4).c_str(), h.substr(20).c_str());
    return 0;
  }
  if (sub == "rand") {
    char *end = nullptr;
    long n = strtol(positional[0].c_str(), &end, 10);
    if (positional[0].empty() || *end || n < 0 || n > (1 << 24))
      return fail("strconv.Atoi: parsing \"" + positional[0] + "\": invalid syntax");
    if (!random_bytes(raw, static_cast<size_t>(n))) return fail("random source failed");
    if (as_base64) printf("%s\n", base64(raw, false).c_str());
    else if (as_hex) printf("%s\n", hex(raw).c_str());
    else fwrite(raw.data(), 1, raw.size(), stdout);
    return 0;
  }
  std::string priv, pub;
  if (!x25519_pair(priv, pub)) return fail("generate key pair failed");
  bool url = sub == "reality-keypair";
  printf("PrivateKey: %s\nPublicKey: %s\n", base64(priv, url).c_str(), base64(pub, url).c_str());
  return 0;
}
