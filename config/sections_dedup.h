// The de-duplication of a sections load: the targets (community lists,
// domains, subnets, user lists) that an active user section, or a server
// section earlier in the reply, already claims are removed from the server
// sections, and the server's force switches are applied. It reads a fixed
// share of each option (a list's first 2048 bytes and 128 entries, a text's
// first 4096 bytes and 512 tokens) into name sets of 128 names each; what it
// does not read stays in the option when the option is written again.
#pragma once

#include <string>
#include <vector>

class unique_texts;

// `listed` holds the names of `server`, the reply's sections in order.
void sections_dedup_against_user_sections(const unique_texts &listed, const std::vector<std::string> &server);
void sections_dedup_between_server_sections(const std::vector<std::string> &server);
