// Exact predicates for the texts that reach commands, paths, nft rules and
// UCI paths (interface names, addresses, MACs, package and host names, URLs,
// paths, shell-safe words), and three converters: host names to ASCII (IDNA),
// /proc/net addresses to bytes, and addresses or prefixes to canonical text.
//
// Every predicate answers true (1) or false (0), never logs and never changes
// its input; a missing (null) text is refused. The std::string_view forms also
// refuse any text holding a NUL byte, since the part after it would be lost
// the moment the text is handed on as a C string.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

bool is_valid_interface_name(std::string_view name);
bool is_valid_ipv4(std::string_view text);
// The address of an IPv4 text in the dotted form inet_pton takes (four
// decimal parts of 0 to 255, none with a leading zero, nothing around
// them), in host order; false for any other text. One pass over the text:
// what lists of hundreds of thousands of addresses are read with.
bool parse_ipv4(std::string_view text, uint32_t &out);
bool is_valid_ipv6(std::string_view text);
bool is_valid_ip(std::string_view text);
bool is_valid_mac(std::string_view text);
bool is_hex_string(std::string_view text);
bool is_valid_package_name(std::string_view name);
// Path under base (an empty base places no prefix rule): no "..", no "//",
// no /proc/, /sys/, /dev/ or credential paths unless the base names them too.
bool is_safe_path(std::string_view path, std::string_view base);
bool is_valid_ipv4_cidr(std::string_view text);
bool is_valid_hostname(std::string_view name);
// Free of the characters a shell gives meaning to (see the table in the .cpp).
// Blanks and tabs pass: an admitted text is still quoted with shell_quote
// before it becomes part of a command.
bool is_shell_safe_n(std::string_view text, size_t max_len);
bool is_shell_safe(std::string_view text);  // max 512
bool is_valid_url_chars(std::string_view url);
bool is_valid_http_url(std::string_view url);
bool is_safe_name(std::string_view name);
bool is_ip_or_cidr_chars(std::string_view text);
bool is_ipv6_text(std::string_view text);
bool has_non_ascii(std::string_view text);

// Null-pointer forms: a missing text is refused.
inline bool is_valid_interface_name(const char *s) { return s && is_valid_interface_name(std::string_view(s)); }
inline bool is_valid_ipv4(const char *s) { return s && is_valid_ipv4(std::string_view(s)); }
inline bool is_valid_ipv6(const char *s) { return s && is_valid_ipv6(std::string_view(s)); }
inline bool is_valid_ip(const char *s) { return s && is_valid_ip(std::string_view(s)); }
inline bool is_valid_mac(const char *s) { return s && is_valid_mac(std::string_view(s)); }
inline bool is_hex_string(const char *s) { return s && is_hex_string(std::string_view(s)); }
inline bool is_valid_package_name(const char *s) { return s && is_valid_package_name(std::string_view(s)); }
inline bool is_safe_path(const char *path, const char *base) {
  return path && is_safe_path(std::string_view(path), base ? std::string_view(base) : std::string_view());
}
inline bool is_valid_ipv4_cidr(const char *s) { return s && is_valid_ipv4_cidr(std::string_view(s)); }
inline bool is_valid_hostname(const char *s) { return s && is_valid_hostname(std::string_view(s)); }
inline bool is_shell_safe_n(const char *s, size_t max_len) { return s && is_shell_safe_n(std::string_view(s), max_len); }
inline bool is_shell_safe(const char *s) { return s && is_shell_safe(std::string_view(s)); }
inline bool is_valid_url_chars(const char *s) { return s && is_valid_url_chars(std::string_view(s)); }
inline bool is_valid_http_url(const char *s) { return s && is_valid_http_url(std::string_view(s)); }
inline bool is_safe_name(const char *s) { return s && is_safe_name(std::string_view(s)); }
inline bool is_ip_or_cidr_chars(const char *s) { return s && is_ip_or_cidr_chars(std::string_view(s)); }
inline bool is_ipv6_text(const char *s) { return s && is_ipv6_text(std::string_view(s)); }
inline bool has_non_ascii(const char *s) { return s && has_non_ascii(std::string_view(s)); }

// kestrelix.settings.api equals "v2"; a missing or unreadable option counts as "v2".
bool settings_api_is_v2();

// The ASCII (Punycode, "xn--") form of a host name. 0 and out set, or -1
// (missing host, invalid UTF-8, a label that cannot be encoded, a result that
// does not fit out_size - 1 characters or is longer than 253). out may hold a
// partial result after a failure and must not be used then.
int idna_to_ascii(const char *host, std::string &out, size_t out_size = 256);
int idna_to_ascii(std::string_view host, std::string &out, size_t out_size = 256);

// 0..15 for a hex digit of either case, else -1.
int hex_digit_value(char c);

// An address as printed in /proc/net/tcp and the like (32-bit words in the
// machine's little-endian order): AF_INET takes exactly 8 hex digits (4 bytes
// into out), AF_INET6 exactly 32 (16 bytes). true on success.
bool parse_proc_net_addr(std::string_view hex, int family, std::array<uint8_t, 16> &out);

// 1 when the text (shorter than 128 characters) is an IPv4 or IPv6 address
// (IPv6 when it contains ":"), optionally followed by "/" and a decimal prefix
// length (digits only, at most 32 for IPv4 and 128 for IPv6); else 0. The one
// check of an IP address or CIDR used throughout the daemon.
int lists_is_valid_ip_or_cidr(const char *text);
int lists_is_valid_ip_or_cidr(std::string_view text);

// Largest text normalize_ip_or_cidr writes, plus the terminator of its C form.
constexpr size_t NORMALIZED_IP_MAX = 54;
// The canonical text of an IPv4 or IPv6 address with its prefix length kept
// ("%s/%d"), e.g. 2001:DB8:0:0::1/64 -> 2001:db8::1/64. The text must pass
// lists_is_valid_ip_or_cidr. true and out set, or false.
bool normalize_ip_or_cidr(std::string_view text, std::string &out);
