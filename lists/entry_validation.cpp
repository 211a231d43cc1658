// List entry validation.
#include "lists/entry_validation.h"

#include "core/validators.h"

int lists_is_valid_ip_or_cidr(const char *text) {
  if (text == nullptr) return 0;
  return lists_is_valid_ip_or_cidr(std::string_view(text));
}

int lists_is_valid_ip_or_cidr(std::string_view text) {
  if (text.empty() || text.size() >= 128) return 0;
  std::string_view addr = text;
  size_t slash = text.find('/');
  if (slash != std::string_view::npos) {
    std::string_view suffix = text.substr(slash + 1);
    if (slash == 0 || suffix.empty() || suffix.find('/') != std::string_view::npos) return 0;
    unsigned long prefix = 0;
    for (char c : suffix) {
      if (c < '0' || c > '9') return 0;
      prefix = prefix * 10 + static_cast<unsigned long>(c - '0');
      if (prefix > 1000) prefix = 1000;  // beyond any limit; keeps the sum bounded
    }
    addr = text.substr(0, slash);
    unsigned long max = addr.find(':') != std::string_view::npos ? 128 : 32;
    if (prefix > max) return 0;
  }
  if (addr.find(':') != std::string_view::npos) return is_valid_ipv6(addr) ? 1 : 0;
  return is_valid_ipv4(addr) ? 1 : 0;
}
