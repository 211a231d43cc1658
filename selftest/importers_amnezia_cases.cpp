// Cases of the AmneziaWG configuration parser and of Amnezia vpn:// links:
// which keys each section keeps, headerless legacy text, refused values, and
// what the link importer keeps and drops of the embedded configuration.
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "components/amnezia_vpn_link.h"
#include "components/wg_config.h"
#include "core/base64.h"
#include "platform/json_ptr.h"
#include "selftest/case_report.h"
#include "selftest/proxy_importers_suites.h"

namespace {

// Fixture keys: valid Base64 of 32 bytes, one repeated letter each (43 of
// them and "="; the letter's low bits are zero so the last character is
// canonical). Literals, so that the fixture texts join at compile time.
#define AWG_PRIVATE_KEY "EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE="
#define AWG_HEADER_KEY "IIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIIII="
#define AWG_PEER_KEY "MMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMMM="
#define AWG_PEER_HEADER_KEY "QQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQ="
#define AWG_ENDPOINT "awg.example.net:51820"

// The AmneziaWG fields a link must carry through unchanged.
const char *const kKeptLines[] = {
    ("HeaderProtectionKey = " AWG_HEADER_KEY),
    "ContentPaddingAddition = 16-80",
    "RekeyAfterTime = 110-130",
    "RekeyTimeout = 4-6",
    "RejectAfterTime = 180-210",
    "KeepaliveTimeout = 9-12",
    "MaxHandshakeAttempts = 12-20",
    "RandomTrailers = on",
    "DisableCookies = off",
    "AllowedIPs = 0.0.0.0/0, ::/0",
    "PersistentKeepalive = off",
    "AdvancedSecurity = on",
};

std::string link_config_text() {
  const char *const lines[] = {
      "[Interface]",
      "PrivateKey = " AWG_PRIVATE_KEY,
      "Address = 10.8.1.2/32",
      "DNS = $PRIMARY_DNS, $SECONDARY_DNS",
      kKeptLines[0], kKeptLines[1], kKeptLines[2], kKeptLines[3], kKeptLines[4], kKeptLines[5], kKeptLines[6],
      kKeptLines[7], kKeptLines[8],
      "",
      "[Peer]",
      "PublicKey = " AWG_PEER_KEY,
      "Endpoint = " AWG_ENDPOINT,
      kKeptLines[9], kKeptLines[10], kKeptLines[11],
  };
  std::string text;
  for (const char *line : lines) text.append(line).append("\r\n");
  return text;
}

std::string compact_json(json_object *object) {
  return json_object_to_json_string_ext(object, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

// The document an Amnezia client exports, compact.
std::string link_document(const char *kind) {
  json_ptr config(json_object_new_object());
  json_object_object_add(config.get(), "config", json_object_new_string(link_config_text().c_str()));
  json_ptr awg(json_object_new_object());
  json_object_object_add(awg.get(), "last_config", json_object_new_string(compact_json(config.get()).c_str()));
  json_object *container = json_object_new_object();
  json_object_object_add(container, "container", json_object_new_string(kind));
  json_object_object_add(container, "awg", awg.release());
  json_ptr document(json_object_new_object());
  json_object *containers = json_object_new_array();
  json_object_array_add(containers, container);
  json_object_object_add(document.get(), "containers", containers);
  json_object_object_add(document.get(), "defaultContainer", json_object_new_string(kind));
  json_object_object_add(document.get(), "dns1", json_object_new_string("1.1.1.1"));
  json_object_object_add(document.get(), "dns2", json_object_new_string("1.0.0.1"));
  return compact_json(document.get());
}

bool zlib_fast(const std::string &plain, std::string *out) {
  uLongf size = compressBound(plain.size());
  out->assign(size, '\0');
  if (compress2(reinterpret_cast<Bytef *>(out->data()), &size, reinterpret_cast<const Bytef *>(plain.data()),
                plain.size(), 1) != Z_OK)
    return false;
  out->resize(size);
  return true;
}

bool contains(const std::string &text, std::string_view part) { return text.find(part) != std::string::npos; }

const char *message_or(const std::string &message, const char *fallback) {
  return message.empty() ? fallback : message.c_str();
}

// The decoded payload names the container, the DNS and the embedded config.
bool payload_looks_right(const std::string &text) {
  return contains(text, "\"container\":\"amnezia-awg2\"") && contains(text, "\"dns1\":\"1.1.1.1\"") &&
         contains(text, "\"last_config\"");
}

void check_decoded(selftest_cases &cases, const std::string &link, const char *failure_format) {
  std::string text, error;
  if (amnezia_vpn_link_decode(link, &text, &error) == 0 && payload_looks_right(text)) return;
  cases.fail(failure_format, message_or(error, "decoded payload differs"));
}

struct awg_field_case {
  const char *key;
  std::string wg_config::*field;
  const char *expected;
};

void compare_fields(selftest_cases &cases, const wg_config &parsed, const awg_field_case *rows, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const std::string &got = parsed.*rows[i].field;
    if (got == rows[i].expected) continue;
    cases.fail("AWG 3.0 parser field %s: expected '%s', got '%s'", rows[i].key, rows[i].expected,
               got.c_str());
  }
}

int parse_full_sections(selftest_cases &cases) {
  const char *const text = "[Interface]\nPrivateKey = " AWG_PRIVATE_KEY
                           "\nS1 = 1\nS2 = 2\nS3 = 3\nS4 = 4\nHeaderProtectionKey = " AWG_HEADER_KEY
                           "\nContentPaddingAddition = 16-80\nRekeyAfterTime = 110-130\nRekeyTimeout = 4-6\n"
                           "RejectAfterTime = 180-210\nKeepaliveTimeout = 9-12\nMaxHandshakeAttempts = 12-20\n"
                           "RandomTrailers = on\nDisableCookies = 0\n\n[Peer]\nPublicKey = " AWG_PEER_KEY
                           "\nEndpoint = " AWG_ENDPOINT
                           "\nAllowedIPs = 0.0.0.0/0\nPersistentKeepalive = 37\nAdvancedSecurity = on\n"
                           "S1 = 999\nHeaderProtectionKey = " AWG_PEER_HEADER_KEY
                           "\nContentPaddingAddition = ignored-peer-value\nRandomTrailers = off\nDisableCookies = on\n";
  wg_config parsed;
  std::string error;
  if (warp_config_parse(text, &parsed, &error) != 0) {
    cases.fail("AWG 3.0 config parser rejected config: %s", error.c_str());
    return -1;
  }
  const awg_field_case rows[] = {
      {"S1", &wg_config::s1, "1"},
      {"HeaderProtectionKey", &wg_config::header_protection_key, AWG_HEADER_KEY},
      {"ContentPaddingAddition", &wg_config::content_padding_addition, "16-80"},
      {"RekeyAfterTime", &wg_config::rekey_after_time, "110-130"},
      {"RekeyTimeout", &wg_config::rekey_timeout, "4-6"},
      {"RejectAfterTime", &wg_config::reject_after_time, "180-210"},
      {"KeepaliveTimeout", &wg_config::keepalive_timeout, "9-12"},
      {"MaxHandshakeAttempts", &wg_config::max_handshake_attempts, "12-20"},
      {"RandomTrailers", &wg_config::random_trailers, "1"},
      {"DisableCookies", &wg_config::disable_cookies, "0"},
      {"PublicKey", &wg_config::public_key, AWG_PEER_KEY},
      {"Endpoint", &wg_config::endpoint, AWG_ENDPOINT},
      {"PersistentKeepalive", &wg_config::persistent_keepalive, "37"},
      {"AdvancedSecurity", &wg_config::advanced_security, "1"},
  };
  compare_fields(cases, parsed, rows, sizeof rows / sizeof rows[0]);
  return 0;
}

void parse_interface_only(selftest_cases &cases) {
  const char *const text = "PublicKey = ignored-preamble-value\n[Interface]\nPrivateKey = " AWG_PRIVATE_KEY
                           "\nPublicKey = ignored-interface-value\nEndpoint = " AWG_ENDPOINT
                           "\nAllowedIPs = 192.0.2.0/24\nPersistentKeepalive = 99\n";
  wg_config parsed;
  std::string error;
  if (warp_config_parse(text, &parsed, &error) != 0) {
    cases.fail("AWG section-aware parser rejected interface-only config: %s", error.c_str());
    return;
  }
  if (!parsed.persistent_keepalive.empty() || !parsed.allowed_ips.empty() || !parsed.endpoint.empty() ||
      !parsed.public_key.empty())
    cases.fail("AWG section-aware parser accepted peer fields from [Interface]");
}

void parse_headerless_legacy(selftest_cases &cases) {
  const char *const text = "PrivateKey = " AWG_PRIVATE_KEY "\nPublicKey = " AWG_PEER_KEY "\nEndpoint = " AWG_ENDPOINT
                           "\nPersistentKeepalive = 00025\nAdvancedSecurity = 0002\n"
                           "HeaderProtectionKey = " AWG_HEADER_KEY
                           "\nMaxHandshakeAttempts = 7\nRandomTrailers = 0002\nDisableCookies = off\n";
  wg_config parsed;
  std::string error;
  if (warp_config_parse(text, &parsed, &error) != 0) {
    cases.fail("AWG parser rejected legacy config without section headers: %s", error.c_str());
    return;
  }
  const bool same = parsed.public_key == AWG_PEER_KEY && parsed.endpoint == AWG_ENDPOINT &&
                    parsed.header_protection_key == AWG_HEADER_KEY && parsed.max_handshake_attempts == "7" &&
                    parsed.random_trailers == "1" && parsed.disable_cookies == "0" &&
                    parsed.advanced_security == "1" && parsed.persistent_keepalive == "25";
  if (!same) cases.fail("AWG parser changed legacy headerless config behavior");
}

// A value the parser must refuse with a message naming the key.
struct awg_refusal_case {
  const char *failure;
  const char *tail;  // lines after "[Interface]" and the private key
  const char *key;
};

const awg_refusal_case kRefusals[] = {
    {"WG parser accepted invalid PersistentKeepalive value", "[Peer]\nPersistentKeepalive = 65536\n",
     "PersistentKeepalive"},
    {"AWG 3.1 parser accepted invalid boolean value", "RandomTrailers = yes\n", "RandomTrailers"},
};

void parse_refusals(selftest_cases &cases) {
  for (const awg_refusal_case &row : kRefusals) {
    const std::string text = std::string("[Interface]\nPrivateKey = " AWG_PRIVATE_KEY "\n") + row.tail;
    wg_config parsed;
    std::string error;
    if (warp_config_parse(text.c_str(), &parsed, &error) != 0 && contains(error, row.key)) continue;
    cases.fail("%s", row.failure);
  }
}

void check_extracted(selftest_cases &cases, const std::string &config) {
  if (contains(config, "DNS =") || contains(config, "$PRIMARY_DNS") || contains(config, "$SECONDARY_DNS"))
    cases.fail("Amnezia vpn:// importer retained interface DNS");
  for (const char *line : kKeptLines)
    if (!contains(config, line)) cases.fail("Amnezia vpn:// importer dropped '%s'", line);
  wg_config parsed;
  std::string error;
  const bool ready = warp_config_parse(config.c_str(), &parsed, &error) == 0 &&
                     parsed.header_protection_key == AWG_HEADER_KEY && parsed.random_trailers == "1" &&
                     parsed.disable_cookies == "0" && parsed.advanced_security == "1" &&
                     parsed.persistent_keepalive == "0" && parsed.dns.empty();
  if (!ready) cases.fail("Extracted Amnezia vpn:// config is not parser-ready: %s", error.c_str());
}

}  // namespace

std::string selftests_amnezia_vpn_link_fixture(const char *container_kind, int size_delta) {
  const std::string document = link_document(container_kind);
  std::string stream;
  if (!zlib_fast(document, &stream)) return {};
  const uint32_t size = static_cast<uint32_t>(static_cast<int64_t>(document.size()) + size_delta);
  std::string payload(4, '\0');
  for (int i = 0; i < 4; ++i) payload[i] = static_cast<char>((size >> (24 - 8 * i)) & 0xff);
  return "vpn://" + base64_encode(payload + stream, /*url_alphabet=*/true, /*pad=*/false);
}

int selftests_importers_amnezia_vpn_link() {
  selftest_cases cases;
  const std::string awg2 = selftests_amnezia_vpn_link_fixture("amnezia-awg2", 0);
  const std::string awg2_short_header = selftests_amnezia_vpn_link_fixture("amnezia-awg2", -3);
  const std::string awg1 = selftests_amnezia_vpn_link_fixture("amnezia-awg", 0);
  if (awg2.empty() || awg2_short_header.empty() || awg1.empty()) {
    cases.fail("Amnezia vpn:// test fixture allocation failed");
    return 1;
  }
  check_decoded(cases, awg2, "Amnezia vpn:// full payload decoding failed: %s");
  // The size header is advisory: the stream decides the length.
  check_decoded(cases, awg2_short_header, "Amnezia vpn:// decoder rejected mismatched size header: %s");

  std::string config, error;
  if (amnezia_vpn_link_to_config(awg2, &config, &error) != 0) {
    cases.fail("Amnezia vpn:// extraction failed: %s", error.c_str());
    return 1;
  }
  check_extracted(cases, config);

  std::string legacy;
  error.clear();
  if (amnezia_vpn_link_to_config(awg1, &legacy, &error) != 0 || legacy != config)
    cases.fail("Legacy amnezia-awg vpn:// extraction failed: %s", message_or(error, "extracted config differs"));
  if (cases.failures() == 0) cases.check(true, "Amnezia vpn:// extraction supports AWG/AWG2 and drops DNS");
  return cases.failures();
}

int selftests_importers_awg3_parser() {
  selftest_cases cases;
  if (parse_full_sections(cases) != 0) return 1;
  parse_interface_only(cases);
  parse_headerless_legacy(cases);
  parse_refusals(cases);
  if (cases.failures() == 0) cases.check(true, "AWG 3.0/3.1 fields respect config sections and legacy input");
  return cases.failures();
}
