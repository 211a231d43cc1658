// Shadowsocks method names and aliases, shared by the ss:// link parser, the
// subscription readers, the importers and the emitters.
#pragma once

#include <string_view>

// The canonical method for the three aliases ("chacha20-poly1305",
// "xchacha20-poly1305", "plain"); any other text unchanged. Case-sensitive.
std::string_view ss_cipher_normalize(std::string_view method);
// 1 when the normalised method is one of the 18 supported names.
int ss_cipher_is_supported(std::string_view method);
// Key length in bytes of a 2022 method, 0 for any other.
size_t ss_cipher_2022_key_length(std::string_view method);
