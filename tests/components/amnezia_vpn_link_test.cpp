// Amnezia vpn:// links built here the way the clients build them (size
// header, zlib stream, Base64URL): decoding, the refusals, the container
// choice and the DNS lines dropped from the embedded configuration.
#include "components/amnezia_vpn_link.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "components/wg_config.h"
#include "core/base64.h"

namespace {

std::string zlib_packed(const std::string &plain) {
  uLongf size = compressBound(plain.size());
  std::string out(size, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef *>(out.data()), &size, reinterpret_cast<const Bytef *>(plain.data()),
                     plain.size()),
            Z_OK);
  out.resize(size);
  return out;
}

// A raw deflate stream (no zlib header or trailer).
std::string raw_deflated(const std::string &plain) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(compressBound(plain.size()) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(plain.data()));
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef *>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string link_of_stream(const std::string &stream, uint32_t size_header = 0) {
  std::string payload(4, '\0');
  for (int i = 0; i < 4; ++i) payload[i] = static_cast<char>((size_header >> (24 - 8 * i)) & 0xff);
  return "vpn://" + base64_encode(payload + stream, /*url_alphabet=*/true, /*pad=*/false);
}

std::string link_of(const std::string &json) { return link_of_stream(zlib_packed(json), json.size()); }

std::string json_string(const std::string &text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '\r') {
      out += "\\r";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

std::string container(const std::string &kind, const std::string &config) {
  std::string last_config = "{\"config\":" + json_string(config) + "}";
  return "{\"container\":\"" + kind + "\",\"awg\":{\"last_config\":" + json_string(last_config) + "}}";
}

const std::string kAwgConfig =
    "[Interface]\r\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\r\n"
    "DNS = $PRIMARY_DNS, $SECONDARY_DNS\r\n dns=1.1.1.1\r\nJc = 4\r\n[Peer]\r\nEndpoint = 192.0.2.9:443";

TEST(AmneziaVpnLink, DecodesWhatTheClientsWrite) {
  std::string json = "{\"containers\":[]}", text, error;
  // Blanks around the link, and a size header that does not match.
  EXPECT_EQ(amnezia_vpn_link_decode(" \n\t" + link_of_stream(zlib_packed(json), 9999) + "\r\n ", &text, &error), 0)
      << error;
  EXPECT_EQ(text, json);

  struct row {
    const char *what;
    std::string link;
    int code;
    const char *message;
  } rows[] = {
      {"upper-case prefix", "VPN://" + link_of(json).substr(6), -2, "Invalid Amnezia VPN link prefix"},
      {"prefix only", "vpn://", -2, "Invalid Amnezia VPN link prefix"},
      {"too large", "vpn://" + std::string(65530, 'A'), -3, "Amnezia VPN link is too large"},
      {"not Base64", "vpn://abc*def", -4, "Invalid Base64URL data in Amnezia VPN link"},
      {"header only", "vpn://AAAAAA", -4, "Invalid Base64URL data in Amnezia VPN link"},
      {"raw deflate", link_of_stream(raw_deflated(json)), -4, "Failed to unpack Amnezia VPN link"},
      {"trailing bytes", link_of_stream(zlib_packed(json) + "xx"), -4, "Failed to unpack Amnezia VPN link"},
      {"inflates past 64 KiB", link_of(std::string(70000, ' ')), -4, "Failed to unpack Amnezia VPN link"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(amnezia_vpn_link_decode(r.link, &text, &error), r.code);
    EXPECT_EQ(error, r.message);
    EXPECT_TRUE(text.empty());
  }
}

TEST(AmneziaVpnLink, ChoosesTheAwgContainerAndDropsDnsLines) {
  std::string config, error;
  std::string doc = "{\"defaultContainer\":\"amnezia-awg2\",\"containers\":[7," +
                    container("amnezia-openvpn", "openvpn") + "," + container("amnezia-awg", "[Interface]\nfirst") +
                    "," + container("amnezia-awg2", kAwgConfig) + "]}";
  ASSERT_EQ(amnezia_vpn_link_to_config(link_of(doc), &config, &error), 0) << error;
  EXPECT_EQ(config,
            "[Interface]\r\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\r\nJc = 4\r\n[Peer]\r\n"
            "Endpoint = 192.0.2.9:443");
  wg_config parsed;
  EXPECT_EQ(warp_config_parse(config.c_str(), &parsed, &error), 0) << error;
  EXPECT_EQ(parsed.dns, "");

  std::string other_default = "{\"defaultContainer\":\"amnezia-openvpn\",\"containers\":[" +
                              container("amnezia-openvpn", "openvpn") + "," +
                              container("amnezia-awg", "[Interface]\nfirst") + "," +
                              container("amnezia-awg2", kAwgConfig) + "]}";
  ASSERT_EQ(amnezia_vpn_link_to_config(link_of(other_default), &config, &error), 0) << error;
  EXPECT_EQ(config, "[Interface]\nfirst");
}

TEST(AmneziaVpnLink, DocumentRefusals) {
  struct row {
    const char *what;
    std::string doc;
    int code;
    const char *message;
  } rows[] = {
      {"not an object", "[1]", -4, "Invalid JSON in Amnezia VPN link"},
      {"text after the document", "{} x", -4, "Invalid JSON in Amnezia VPN link"},
      {"no containers", "{}", -5, "Amnezia VPN link does not contain an embedded AmneziaWG configuration"},
      {"no AmneziaWG container", "{\"containers\":[" + container("amnezia-openvpn", "x") + "]}", -5,
       "Amnezia VPN link does not contain an embedded AmneziaWG configuration"},
      {"no last_config", "{\"containers\":[{\"container\":\"amnezia-awg\",\"awg\":{}}]}", -5,
       "Amnezia VPN link has no embedded last_config"},
      {"last_config with trailing text",
       "{\"containers\":[{\"container\":\"amnezia-awg\",\"awg\":{\"last_config\":\"{\\\"config\\\":\\\"x\\\"} tail\"}}]}",
       -4, "Invalid last_config JSON in Amnezia VPN link"},
      {"no native config", "{\"containers\":[{\"container\":\"amnezia-awg\",\"awg\":{\"last_config\":\"{}\"}}]}", -5,
       "Amnezia VPN last_config has no native config"},
      {"empty native config", "{\"containers\":[" + container("amnezia-awg", "") + "]}", -3,
       "Embedded AmneziaWG config is invalid or too large"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    std::string config = "stale", error;
    EXPECT_EQ(amnezia_vpn_link_to_config(link_of(r.doc), &config, &error), r.code);
    EXPECT_EQ(error, r.message);
    EXPECT_TRUE(config.empty());
  }
}

}  // namespace
