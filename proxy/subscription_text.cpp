// Case folding for provider notice words (ASCII and Cyrillic).
#include "proxy/subscription_text.h"

std::string subscription_text_fold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(char(c + 32));
      continue;
    }
    if ((c == 0xD0) && i + 1 < text.size()) {
      unsigned char d = static_cast<unsigned char>(text[i + 1]);
      if (d == 0x81) {  // Ё -> ё (U+0451: D1 91)
        out += "\xD1\x91";
        i++;
        continue;
      }
      if (d >= 0x90 && d <= 0x9F) {  // А..П -> а..п (D0 B0..BF)
        out.push_back(char(0xD0));
        out.push_back(char(d + 0x20));
        i++;
        continue;
      }
      if (d >= 0xA0 && d <= 0xAF) {  // Р..Я -> р..я (D1 80..8F)
        out.push_back(char(0xD1));
        out.push_back(char(d - 0x20));
        i++;
        continue;
      }
    }
    out.push_back(char(c));
  }
  return out;
}
