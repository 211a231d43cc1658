// WireGuard and AmneziaWG configuration texts ([Interface] / [Peer]) read
// into one flat record, with the small checks and the log masking their
// users share. The parser only reads and normalises; range checks and
// decisions about the network belong to the importers.
#pragma once

#include <string>

// One value per configuration key; empty means the key was not given. Each
// value is cut to its key's capacity less one (wg_config_key_capacity), as
// the interface files and the importers expect bounded values. When a text
// has several [Peer] sections the later values win.
struct wg_config {
  std::string private_key, public_key, preshared_key, address, dns, endpoint, allowed_ips;
  std::string persistent_keepalive;  // "0", a number, or "low-high"
  std::string advanced_security;     // "0" or "1"
  std::string mtu;
  std::string jc, jmin, jmax, s1, s2, s3, s4;
  std::string h1, h2, h3, h4;
  std::string i1, i2, i3, i4, i5;
  std::string header_protection_key;
  std::string content_padding_addition, rekey_after_time, rekey_timeout, reject_after_time, keepalive_timeout,
      max_handshake_attempts;
  std::string random_trailers, disable_cookies;  // "0" or "1"
};

// The capacity (terminator included) of the field that holds `key`; 0 for a
// key the record does not hold.
size_t wg_config_key_capacity(const std::string &key);

// 0 with `out` filled; -1 with the reason in `error` ("NULL parameters" for
// no text). `out` is cleared first and is not meant to be used after a
// failure.
int warp_config_parse(const char *text, wg_config *out, std::string *error);

// Strips spaces, tabs and carriage returns from both ends.
std::string wg_trim_blanks(const std::string &text);
// 1 for 1..3071 printable ASCII characters (the AmneziaWG I1..I5 fields).
int wg_ifield_valid(const std::string &text);
// 1 for the standard Base64 form of a 32-byte key (43 characters and "=").
int wg_key_valid(const std::string &text);
// 1 for an empty list or a comma-separated list of address-like elements.
int wg_address_list_valid(const std::string &text);
// 0 with "1" or "0" for on/off (any case) or a decimal number; -1 otherwise.
int wg_parse_flag(const std::string &value, std::string *out);
// The line as a log may show it: the value of a secret key is masked.
std::string wg_mask_line(const std::string &line);
// Every line masked, joined with "\n", cut to `size - 1` characters.
std::string wg_mask_config_text(const std::string &text, size_t size);
