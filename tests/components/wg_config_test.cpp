// Reading WireGuard and AmneziaWG configuration texts: which keys count in
// which section, the normalised values, the refusals with their line numbers,
// and secrets kept out of the log.
#include "components/wg_config.h"

#include <gtest/gtest.h>

#include <string>

#include "core/logger.h"
#include "tests/support/log_capture.h"

namespace {

const std::string kKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";

wg_config parsed(const std::string &text) {
  wg_config c;
  std::string error;
  EXPECT_EQ(warp_config_parse(text.c_str(), &c, &error), 0) << error;
  return c;
}

std::string refusal(const std::string &text) {
  wg_config c;
  std::string error;
  EXPECT_EQ(warp_config_parse(text.c_str(), &c, &error), -1);
  return error;
}

TEST(WgConfigParse, KeysCountOnlyWhereTheirSectionReadsThem) {
  // Without any header every key is read, with its normalised form.
  wg_config legacy = parsed("PrivateKey = " + kKey + "\nPublicKey = pub\nEndpoint = 192.0.2.1:51820\n"
                            "PersistentKeepalive = 00025\nAdvancedSecurity = 0002\n");
  EXPECT_EQ(legacy.private_key, kKey);  // the "=" padding after the first "=" stays
  EXPECT_EQ(legacy.public_key, "pub");
  EXPECT_EQ(legacy.persistent_keepalive, "25");
  EXPECT_EQ(legacy.advanced_security, "1");

  // A byte order mark on the first line, and values before the first header dropped.
  wg_config c = parsed("\xEF\xBB\xBFPublicKey = dropped\n"
                       "[interface]\nPrivateKey = " + kKey + "\nS1 = 10\nHeaderProtectionKey = hp\n"
                       "PublicKey = ignored\nEndpoint = ignored:1\nAllowedIPs = 10.0.0.0/8\nPersistentKeepalive = 7\n"
                       "privatekey = other\n"
                       "[PEER]\nPublicKey = peer\nEndpoint = vpn.example:443\nS1 = 99\nHeaderProtectionKey = no\n"
                       "ContentPaddingAddition = 5\nRandomTrailers = on\n"
                       "[ Peer ]\nPublicKey = unknown-section\n");
  EXPECT_EQ(c.private_key, kKey);
  EXPECT_EQ(c.public_key, "peer");
  EXPECT_EQ(c.endpoint, "vpn.example:443");
  EXPECT_EQ(c.allowed_ips, "");
  EXPECT_EQ(c.persistent_keepalive, "");
  EXPECT_EQ(c.s1, "10");
  EXPECT_EQ(c.header_protection_key, "hp");
  EXPECT_EQ(c.content_padding_addition, "");
  EXPECT_EQ(c.random_trailers, "");
}

TEST(WgConfigParse, ValuesAreNormalisedOrRefusedWithTheirLine) {
  const std::string head = "[Interface]\nPrivateKey = " + kKey + "\n[Peer]\n";
  struct row {
    const char *line;
    const char *stored;  // nullptr: refused
    const char *message;
  } rows[] = {
      {"PersistentKeepalive = off", "0", nullptr},
      {"PersistentKeepalive = OFF", "0", nullptr},
      {"PersistentKeepalive = 65535", "65535", nullptr},
      {"PersistentKeepalive = 12-20", "12-20", nullptr},
      {"PersistentKeepalive = 007-007", "7-7", nullptr},
      {"PersistentKeepalive = 65536", nullptr,
       "Invalid PersistentKeepalive near line 4 (expected off, 0-65535, or an ordered range)"},
      {"PersistentKeepalive = 9-3", nullptr,
       "Invalid PersistentKeepalive near line 4 (expected off, 0-65535, or an ordered range)"},
      {"PersistentKeepalive = +5", nullptr,
       "Invalid PersistentKeepalive near line 4 (expected off, 0-65535, or an ordered range)"},
      {"PersistentKeepalive = 25s", nullptr,
       "Invalid PersistentKeepalive near line 4 (expected off, 0-65535, or an ordered range)"},
      {"PersistentKeepalive =", nullptr,
       "Invalid PersistentKeepalive near line 4 (expected off, 0-65535, or an ordered range)"},
      {"AdvancedSecurity = yes", nullptr,
       "Invalid AmneziaWG field AdvancedSecurity near line 4 (expected on/off or a number)"},
      {"AdvancedSecurity = 000", "0", nullptr},
      {" = value", nullptr, "Malformed line 4: empty key before '='"},
      {"just words", nullptr, "Malformed line 4: expected 'key = value'"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.line);
    std::string text = head + r.line + "\n";
    if (r.stored) {
      wg_config c = parsed(text);
      EXPECT_EQ(std::string(r.line).rfind("Persistent", 0) == 0 ? c.persistent_keepalive : c.advanced_security,
                r.stored);
    } else {
      EXPECT_EQ(refusal(text), r.message);
    }
  }
  EXPECT_EQ(refusal("[Interface]\nPrivateKey = " + kKey + "\nRandomTrailers = yes\n"),
            "Invalid AmneziaWG field RandomTrailers near line 3 (expected on/off or a number)");
}

TEST(WgConfigParse, IFieldsContinueOverLinesUpToTheirCapacity) {
  const std::string head = "[Interface]\nPrivateKey = " + kKey + "\n";
  wg_config c = parsed(head + "I2 = <b 0x01>\n<c>\n\n<t>\nJc = 4\n");
  EXPECT_EQ(c.i2, "<b 0x01><c><t>");  // bare line feeds: an empty line is not seen
  EXPECT_EQ(c.jc, "4");
  // With CR LF line ends the lone carriage return of an empty line closes it.
  EXPECT_EQ(refusal(head + "I2 = a\r\n\r\nmore\r\n"), "Malformed line 5: expected 'key = value'");

  std::string long_value(3000, 'x');
  EXPECT_EQ(refusal(head + "I2 = " + long_value + "\n" + std::string(72, 'y') + "\n"),
            "Value for I2 is too long near line 4");
  EXPECT_EQ(parsed(head + "I2 = " + long_value + "\n" + std::string(71, 'y') + "\n").i2.size(), 3071u);

  EXPECT_EQ(refusal(head + "I3 = a\tb\n"), "Invalid AmneziaWG field I3");
  EXPECT_EQ(refusal(head + "I1 = ok\nI4 = caf\xC3\xA9\n"), "Invalid AmneziaWG field I4");
}

TEST(WgConfigParse, WholeTextRefusals) {
  wg_config c;
  std::string error;
  EXPECT_EQ(warp_config_parse(nullptr, &c, &error), -1);
  EXPECT_EQ(error, "NULL parameters");
  EXPECT_EQ(refusal("# only a comment\n\n   \n[Interface]\n"), "Config is empty");
  EXPECT_EQ(refusal("[Interface]\nAddress = 10.0.0.2/32\n"), "Missing required field: PrivateKey");
  // Values longer than their field are cut, not refused.
  EXPECT_EQ(parsed("PrivateKey = " + kKey + "\nEndpoint = " + std::string(200, 'e') + "\n").endpoint.size(), 127u);
}

TEST(WgConfigParse, SecretsNeverReachTheLog) {
  log_capture_start();
  int level = logger_get_level();
  logger_set_level(LOG_LEVEL_DEBUG);
  const std::string psk = "PSKpskPSKpskPSKpskPSKpskPSKpskPSKpskPSKpskA=";
  parsed("[Interface]\nPrivateKey = " + kKey + "\nHeaderProtectionKey = hpsecret\n[Peer]\nPresharedKey = " + psk +
         "\nEndpoint = secret-host.example:443\nPublicKey = visible-public\n");
  std::string all;
  for (const std::string &line : logged_lines()) all += line + "\n";
  logger_set_level(level);
  log_capture_stop();
  EXPECT_EQ(all.find(kKey), std::string::npos);
  EXPECT_EQ(all.find(psk), std::string::npos);
  EXPECT_EQ(all.find("hpsecret"), std::string::npos);
  EXPECT_EQ(all.find("secret-host"), std::string::npos);
  EXPECT_NE(all.find("visible-public"), std::string::npos);
  EXPECT_NE(all.find("Successfully parsed WARP config"), std::string::npos);
}

TEST(WgConfigChecks, KeysAddressesFlagsAndMasks) {
  EXPECT_EQ(wg_key_valid(kKey), 1);
  EXPECT_EQ(wg_key_valid(kKey.substr(1)), 0);
  EXPECT_EQ(wg_key_valid(std::string(43, '-') + "="), 0);
  EXPECT_EQ(wg_address_list_valid(""), 1);
  EXPECT_EQ(wg_address_list_valid(" 10.0.0.2/32 , fd00::2/128,,"), 1);
  EXPECT_EQ(wg_address_list_valid("10.0.0.2/32, vpn.example"), 0);
  EXPECT_EQ(wg_address_list_valid("1234"), 0);
  std::string flag;
  EXPECT_EQ(wg_parse_flag("On", &flag), 0);
  EXPECT_EQ(flag, "1");
  EXPECT_EQ(wg_parse_flag("", &flag), -1);
  EXPECT_EQ(wg_ifield_valid(std::string(3071, 'a')), 1);
  EXPECT_EQ(wg_ifield_valid(std::string(3072, 'a')), 0);
  EXPECT_EQ(wg_mask_line("  PrivateKey\t= abc"), "PrivateKey = [masked]");
  // Keys are matched without regard to case: a hand-written lower-case
  // line would otherwise reach the log with the key in clear.
  EXPECT_EQ(wg_mask_line("privatekey = abc"), "privatekey = [masked]");
  EXPECT_EQ(wg_mask_line("PRESHAREDKEY=abc"), "PRESHAREDKEY = [masked]");
  EXPECT_EQ(wg_mask_line("PublicKey = abc"), "PublicKey = abc");
  EXPECT_EQ(wg_mask_config_text("Endpoint=h:1\nMTU = 1280", 256), "Endpoint = [masked]\nMTU = 1280");
  EXPECT_EQ(wg_mask_config_text("MTU = 1280", 4), "MTU");
}

}  // namespace
