// Outside input shaped to make a reader slow, beside benign input of the
// same size, each through the entry the product reads that input with: a
// subscription body through subscription_parse_text (room for every proxy,
// so the benign body is read whole), a translation relay page through
// subscription_extract_relay_page, a community list's address file through
// the list converter's reader and the nft sets' reader (both reduce IPv4 to
// /24 networks), a UCI package through the store's parse, the dhcp package
// through the engine configuration's build, a downloaded JSON list through
// its publication, a downloaded binary rule set through its soundness check,
// a Clash API statistics reply through the poll's reader. One row per class
// of crafted input, each at 256 KiB and at 1 MiB, the subscription classes
// also at the 16 MiB a subscription body may hold:
//   clash_nested_flows      "proxies: " and flow sequences opened to the end
//   relay_open_pre_blocks   "<pre>x<div>" repeated
//   relay_unclosed_heads    "<head>x" repeated
//   clash_open_mappings     "proxies: " and flow mappings opened to the end
//   clash_tag_directives    %TAG lines of distinct handles, then a document
//   alpn_distinct_items     hysteria links of 512 KiB whose alpn lists
//                           distinct items
//   link_query_many_keys    vless links of 512 KiB whose query holds
//                           distinct keys
//   relay_translate_no_names elements of distinct names marked
//                           translate="no", none closed
//   relay_quoted_a_names    '<a"="' repeated: a tag name that ends in a quote
//   relay_quoted_pre_names  '<pre"="' repeated
//   relay_close_rescan_head "<b translate=no><head></b>" over half the page,
//                           then one "</head " whose attributes run to the
//                           page's end
//   relay_close_rescan_script the same with script (which, unlike head, drops
//                           the rest of a page where it has no close)
//   ipv4_24_packed_run      addresses whose /24 networks pack one run of
//                           the aggregation's table (network % slots, linear
//                           probing), each probing through the run before it
//   ipv4_24_packed_pow2     the same against a power-of-two table indexed by
//                           the network's low bits
//   ipv4_24_packed_run_nft  the first, through the nft sets' reader
//   uci_one_big_section     one section with distinct options
//   dhcp_domain_names       dhcp domain sections of distinct names (the
//                           benign package names a few hosts again and again)
//   idn_long_label_names    a JSON list of names whose first label holds 250
//                           distinct letters past ASCII, too many for an
//                           encoded label (the benign list is ASCII)
//   uci_double_quoted_values  values in double quotes, no escape anywhere
//   uci_delta_renames       one-option sections, and a delta renaming each
//                           (`@kestrelix.rN='qN'`)
//   uci_delta_section_deletes  the sections, and a delta deleting each
//   uci_delta_reorders      the sections, and a delta moving each to the
//                           front
//   uci_delta_option_deletes   one section of distinct options, and a delta
//                           deleting each
//   uci_delta_list_deletes  one list of distinct items, and a delta
//                           deleting each by value
//   uci_delta_renames_onto_one_name  the sections, and a delta renaming each
//                           onto one name, then each of that name away
//   srs_zeros_stream        "SRS", a version and a zlib stream of zeros, a
//                           thousand bytes inflated per byte (the benign
//                           rule set deflates host names)
//   clash_stats_nested_escapes  a /connections reply whose entries are
//                           strings of escapes in sixty arrays (the benign
//                           one lists connections as the engine does)
//   sections_one_long_list  a sections reply of one awg10 section of
//                           distinct community lists (the benign reply: 32
//                           sections whose lists name a few lists again)
//   sections_after_long_lists  a small reply over the awg10 section a load
//                           without a bound left: community lists and their
//                           baseline of distinct names (the benign package:
//                           lists of the same size naming a few lists)
//   dhcp_pools_own_interfaces  dhcp pools each naming an interface of its
//                           own (the benign package: every pool the LAN's)
//   subscription_filter_long_lists  six filter lists of 4,095 bytes over
//                           socks links (the benign input: one-word lists
//                           over the same links)
// (a UCI input with a delta is the package, a NUL byte, and the delta: as
// a load reads the two files, against benign sections with a delta that
// sets their options; a filtered subscription is its six lists, a line
// each, a NUL byte and the body)
// A new class is one more line of kClasses: its name, the crafted and the
// benign generator, the entry.
//
// Targets, per row, against figures of the same run: crafted 1 MiB over
// benign 1 MiB ("crafted_over_benign_1M") at most 3, crafted 1 MiB over
// crafted 256 KiB ("crafted_1M_over_256K") at most 6, and at 16 MiB
// ("crafted_over_benign_16M") at most 3. The times beside them are
// "<benign|crafted>_<size>_ms", with "crafted_over_benign_256K" for the
// smaller size; "meets" is 1 when the row keeps its targets and no figure
// ran into the limit.
//
// A figure is the CPU time of the best of up to five runs (fewer once they
// took a second together), in a child process. A child still running after
// KX_CRAFTED_LIMIT_S seconds (default 20) is stopped: its figure is the
// limit, "over_limit" counts such figures, and the ratios built on them are
// lower bounds. A row whose crafted 1 MiB input ran into the limit leaves
// its crafted 16 MiB input out.
//
// Release build, in the router sandbox (a sanitizer build's figures are not
// the product's):
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKX_BUILD_TESTS=OFF -DKX_BUILD_BENCH=ON
//   cmake --build build/release --target crafted_input_bench
//   tests/sandbox/run --build build/release build/release/bench/crafted_input_bench
// One row: --benchmark_filter=crafted/relay_open_pre_blocks.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/subscription_bodies.h"
#include "config/apply_build.h"
#include "config/config_loader.h"
#include "config/sections_loader.h"
#include "core/environment.h"
#include "core/logger.h"
#include "core/uci_access.h"
#include "firewall/ruleset_items.h"
#include "health/clash_api.h"
#include "lists/list_body.h"
#include "lists/list_converter.h"
#include "lists/ruleset_files.h"
#include "platform/uci_delta.h"
#include "platform/uci_parser.h"
#include "proxy/subscription_filters.h"
#include "proxy/subscription_parse.h"
#include "proxy/subscription_relay.h"
#include "proxy/subscription_request.h"
#include "proxy/subscription_result.h"
#include "singbox/config_build.h"
#include "tests/support/clash_replies.h"
#include "tests/support/srs_bodies.h"

namespace {

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * kKiB;
constexpr size_t kSubscriptionBody = 16 * kMiB;  // the largest body a subscription may have
constexpr size_t kLinkLineMax = 512 * kKiB;      // the longest link line a body may hold
constexpr double kDefaultLimitS = 20;
constexpr int kMaxRuns = 5;
constexpr double kRepeatBudgetMs = 1000;  // no further run once the runs took this long
constexpr double kMaxCraftedOverBenign = 3;
constexpr double kMaxGrowth = 6;  // crafted 1 MiB over crafted 256 KiB
constexpr const char *kRelayUrl = "https://translate.yandex.ru/translate?url=https%3A%2F%2Fprovider.example%2Fsub";

// ---- what an entry reads ---------------------------------------------------

// The text, and the file it was written to for an entry that reads a file.
struct bench_input {
  const std::string &text;
  const std::string &path;
};

// True when the product did its whole work on the input (a benign input
// must be read; a crafted one may be refused).
using entry_fn = bool (*)(const bench_input &in);
// An input of about `bytes` bytes: at most a line short of them (a Clash
// document at most a proxy past them).
using generator_fn = std::string (*)(size_t bytes);

struct crafted_class {
  const char *name;
  const char *entry_name;  // the row's label
  generator_fn crafted;
  generator_fn benign;
  entry_fn entry;
  bool reads_file;
  size_t full_body;  // 0, or the largest input of the class, measured too
};

// Appends line(i) for i = 0, 1, ... while the text stays within `bytes`
// with `tail` bytes still to come.
template <typename Line>
void append_lines(std::string &text, size_t bytes, size_t tail, Line line) {
  text.reserve(bytes);
  for (size_t i = 0;; ++i) {
    const std::string next = line(i);
    if (text.size() + next.size() + tail > bytes) return;
    text += next;
  }
}

// ---- subscription bodies ---------------------------------------------------

// `proxies: ` and flow sequences opened one inside the other to the end.
std::string clash_nested_flows(size_t bytes) {
  std::string text = "proxies: ";
  text.append(bytes - text.size(), '[');
  return text;
}

// `proxies: ` and flow mappings opened one inside the other to the end.
std::string clash_open_mappings(size_t bytes) {
  std::string text = "proxies: ";
  text.append(bytes - text.size(), '{');
  return text;
}

// A directive per line, each naming a handle of its own, then a document.
// The comment first lets the body be taken for a Clash document.
std::string clash_tag_directives(size_t bytes) {
  const std::string tail = "---\nproxies: []\n";
  std::string text = "# proxies:\n";
  append_lines(text, bytes, tail.size(),
               [](size_t i) { return "%TAG !t" + std::to_string(i) + "! tag:example.com,2000:t" + std::to_string(i) + "\n"; });
  return text + tail;
}

std::string clash_benign(size_t bytes) {
  size_t count = 0;
  return clash_document(bytes, &count);
}

// Link lines as long as a body may hold them: each the start `head` gives
// the line, then `item` 0, 1, ... to the line's end.
template <typename Head, typename Item>
std::string long_link_lines(size_t bytes, Head head, Item item) {
  constexpr size_t kShortest = 128;
  std::string body;
  body.reserve(bytes);
  for (size_t line = 0; bytes - body.size() >= kShortest; ++line) {
    const size_t end = body.size() + std::min(bytes - body.size(), kLinkLineMax) - 1;  // the newline's place
    body += head(line);
    for (size_t i = 0;; ++i) {
      const std::string next = item(i);
      if (body.size() + next.size() > end) break;
      body += next;
    }
    body += '\n';
  }
  return body;
}

// Hysteria links whose alpn lists distinct items.
std::string alpn_distinct_items(size_t bytes) {
  return long_link_lines(
      bytes,
      [](size_t line) {
        return "hysteria://h" + std::to_string(line) + ".example.com:443?auth=a&upmbps=100&downmbps=100&alpn=a0";
      },
      [](size_t i) { return ",a" + std::to_string(i + 1); });
}

// Vless links whose query holds distinct keys.
std::string link_query_many_keys(size_t bytes) {
  return long_link_lines(
      bytes,
      [](size_t line) {
        return "vless://b831381d-6324-4d53-ad4f-8cda48b30811@v" + std::to_string(line) + ".example.com:443?type=tcp";
      },
      [](size_t key) { return "&k" + std::to_string(key) + "=v"; });
}

// Links as a provider lists them, their queries of a few keys.
std::string vless_links(size_t bytes) {
  std::string body;
  append_lines(body, bytes, 0, [](size_t i) {
    const std::string n = std::to_string(i);
    return "vless://b831381d-6324-4d53-ad4f-8cda48b30811@v" + n + ".example.com:443?security=tls&sni=v" + n +
           ".example.com&type=ws&path=%2Fray&host=cdn.example.com&fp=chrome#Node%20" + n + "\n";
  });
  return body;
}

std::string hysteria_links(size_t bytes) {
  std::string body;
  append_lines(body, bytes, 0, [](size_t i) {
    const std::string n = std::to_string(i);
    return "hysteria://h" + n + ".example.com:443?peer=h" + n + ".example.com&auth=a" + n +
           "&upmbps=100&downmbps=200&alpn=h3,h2#Node%20" + n + "\n";
  });
  return body;
}

// ---- translation relay pages -------------------------------------------------

std::string repeated(std::string head, std::string_view unit, size_t bytes) {
  append_lines(head, bytes, 0, [unit](size_t) { return std::string(unit); });
  return head;
}

// Pre blocks that never close, each cut short by a div.
std::string relay_open_pre_blocks(size_t bytes) { return repeated("<html><body>", "<pre>x<div>", bytes); }
// Head elements that never close: no block, so the whole page is converted.
std::string relay_unclosed_heads(size_t bytes) { return repeated("<html>", "<head>x", bytes); }
// Elements of distinct names kept from translation and never closed: each
// is entered and stays open to the end.
std::string relay_translate_no_names(size_t bytes) {
  std::string page = "<html><body>";
  append_lines(page, bytes, 0, [](size_t i) { return "<x" + std::to_string(i) + " translate=\"no\">y"; });
  return page;
}
// Tag names that run into a quote, the rest of the tag an attribute.
std::string relay_quoted_a_names(size_t bytes) { return repeated("<html><body>", "<a\"=\"", bytes); }
std::string relay_quoted_pre_names(size_t bytes) { return repeated("<html><body>", "<pre\"=\"", bytes); }
// Dropped elements inside translate=no elements that close before them,
// over half the page, and one close of the dropped element's name far
// behind, its attributes running to the page's end.
std::string relay_close_rescan(size_t bytes, const std::string &drop) {
  std::string page = repeated("<html><body>", "<b translate=no><" + drop + "></b>", bytes / 2);
  page += "</" + drop + " ";
  return page.append(bytes - page.size(), 'x');
}
std::string relay_close_rescan_head(size_t bytes) { return relay_close_rescan(bytes, "head"); }
std::string relay_close_rescan_script(size_t bytes) { return relay_close_rescan(bytes, "script"); }

// A link as a relay page shows it, its '&' escaped.
std::string page_link(size_t i) {
  const std::string n = std::to_string(i);
  return "vless://b831381d-6324-4d53-ad4f-8cda48b30811@v" + n +
         ".example.com:443?security=tls&amp;type=ws&amp;path=%2Fray&amp;host=cdn.example.com#Node%20" + n;
}

// The page a relay answers with: the subscription in one pre block, or
// (block false) as paragraphs of the page.
std::string relay_page(size_t bytes, bool block) {
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Subscription</title></head>"
      "<body><div class=\"page\">";
  if (block) page += "<pre>";
  const std::string tail = block ? "</pre></div></body></html>\n" : "</div></body></html>\n";
  append_lines(page, bytes, tail.size(),
               [block](size_t i) { return block ? page_link(i) + "\n" : "<p>" + page_link(i) + "</p>\n"; });
  return page + tail;
}

std::string relay_block_page(size_t bytes) { return relay_page(bytes, true); }
std::string relay_text_page(size_t bytes) { return relay_page(bytes, false); }

// ---- community address files -------------------------------------------------

constexpr uint32_t kNetworks = 1u << 24;    // the /24 networks of IPv4
constexpr uint32_t kFirstNetwork = 1u << 16;  // 1.0.0.0/24: no address in 0.0.0.0/8

using address_list_fn = std::vector<uint32_t> (*)(size_t n);

// {"list":["a.b.c.d",...]} of the most addresses of `addresses` that fit in
// `bytes`, padded to it with blanks.
std::string address_document(size_t bytes, address_list_fn addresses) {
  // Every address takes 10 bytes at least ("1.0.0.1" quoted, a comma).
  for (size_t n = bytes / 10;;) {
    std::string doc = "{\"list\":[";
    for (uint32_t a : addresses(n)) {
      if (doc.back() != '[') doc += ',';
      doc += '"' + std::to_string(a >> 24) + '.' + std::to_string(a >> 16 & 255) + '.' + std::to_string(a >> 8 & 255) +
             '.' + std::to_string(a & 255) + '"';
    }
    doc += "]}";
    if (doc.size() <= bytes) return doc.insert(doc.size() - 2, bytes - doc.size(), ' ');
    n = n * bytes / doc.size();
  }
}

// The slots of the /24 aggregation's table for n entries: twice the
// entries, at least 64.
size_t table_slots(size_t n) { return std::max<size_t>(64, 2 * n); }

// n distinct networks whose home slots in a table of `slots` slots indexed
// by network % slots are the first few, in the order of their home: every
// network probes through the whole run the ones before it packed.
std::vector<uint32_t> packed_run(size_t n, size_t slots) {
  std::vector<uint32_t> addresses;
  addresses.reserve(n);
  const size_t first = (kFirstNetwork + slots - 1) / slots * slots;
  for (size_t home = 0; home < slots && addresses.size() < n; ++home)
    for (size_t network = first + home; network < kNetworks && addresses.size() < n; network += slots)
      addresses.push_back(static_cast<uint32_t>(network << 8 | 1));
  return addresses;
}

// Against the table as it is sized for the file's entries.
std::vector<uint32_t> packed_for_table(size_t n) { return packed_run(n, table_slots(n)); }
// Against a power-of-two table indexed by the network's low bits.
std::vector<uint32_t> packed_for_pow2(size_t n) { return packed_run(n, std::bit_ceil(table_slots(n))); }

// A list as published: ascending, a few addresses of each network.
std::vector<uint32_t> ascending_addresses(size_t n) {
  constexpr size_t kPerNetwork = 4;
  std::vector<uint32_t> addresses;
  addresses.reserve(n);
  for (size_t i = 0; i < n; ++i)
    addresses.push_back(static_cast<uint32_t>((kFirstNetwork + i / kPerNetwork) << 8 | (1 + 50 * (i % kPerNetwork))));
  return addresses;
}

std::string ipv4_packed_run(size_t bytes) { return address_document(bytes, packed_for_table); }
std::string ipv4_packed_pow2(size_t bytes) { return address_document(bytes, packed_for_pow2); }
std::string ipv4_ascending(size_t bytes) { return address_document(bytes, ascending_addresses); }

// ---- UCI packages -----------------------------------------------------------

// One section with distinct options to the end.
std::string uci_one_big_section(size_t bytes) {
  std::string text = "config kestrelix 'main'\n";
  append_lines(text, bytes, 0, [](size_t i) { return "\toption opt" + std::to_string(i) + " 'value'\n"; });
  return text;
}

// Values in double quotes and no backslash in the file: where the next
// escape is must be looked for once, not once per value.
std::string uci_double_quoted_values(size_t bytes) {
  std::string text = "config kestrelix 'main'\n";
  append_lines(text, bytes, 0, [](size_t i) { return "\toption opt" + std::to_string(i) + " \"value\"\n"; });
  return text;
}

// Sections as a configuration holds them: a few options and a list each.
std::string uci_many_sections(size_t bytes) {
  std::string text;
  append_lines(text, bytes, 0, [](size_t i) {
    const std::string n = std::to_string(i);
    return "\nconfig section 's" + n + "'\n\toption enabled '1'\n\toption mode 'proxy'\n\toption proxy_string 'trojan://p" +
           n + "@t" + n + ".example.com:443#T" + n + "'\n\tlist user_domains 'd" + n + ".example.com'\n";
  });
  return text;
}

// ---- the dhcp package ---------------------------------------------------------

// Domain sections, each naming the host `name(i)` gives.
template <typename Name>
std::string dhcp_domains(size_t bytes, Name name) {
  std::string text = "config dnsmasq\n\toption domain 'lan'\n";
  append_lines(text, bytes, 0, [&name](size_t i) {
    return "\nconfig domain\n\toption name '" + name(i) + "'\n\toption ip '192.168.1." + std::to_string(2 + i % 250) +
           "'\n";
  });
  return text;
}

std::string dhcp_distinct_names(size_t bytes) {
  return dhcp_domains(bytes, [](size_t i) { return "host" + std::to_string(i) + ".lan"; });
}
// A few hosts, each under many addresses: the same section lengths.
std::string dhcp_few_names(size_t bytes) {
  return dhcp_domains(bytes, [](size_t i) { return "host" + std::to_string(100000 + i % 4) + ".lan"; });
}

// ---- downloaded JSON lists ------------------------------------------------------

// A rule set of the names `name(i)` gives, to about `bytes`.
template <typename Name>
std::string json_name_list(size_t bytes, Name name) {
  const std::string tail = "]}]}";
  std::string text = R"({"version":1,"rules":[{"domain_suffix":[)";
  append_lines(text, bytes, tail.size(),
               [&name](size_t i) { return std::string(i ? "," : "") + "\"" + name(i) + "\""; });
  return text + tail;
}

// 250 distinct letters of U+0100 on, from a start of the name's own.
std::string long_idn_label(size_t start) {
  std::string label;
  for (size_t k = 0; k < 250; ++k) {
    const unsigned cp = 0x100 + static_cast<unsigned>((start + k) % 512);
    label += static_cast<char>(0xC0 | cp >> 6);
    label += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return label;
}

std::string idn_long_label_names(size_t bytes) {
  return json_name_list(bytes, [](size_t i) { return long_idn_label(i) + "." + std::to_string(i) + ".example"; });
}
std::string ascii_names(size_t bytes) {
  return json_name_list(bytes, [](size_t i) { return "host" + std::to_string(i) + ".cdn.example.com"; });
}

// A package and its delta grown together, entry(i) and record(i) for i =
// 0, 1, ... while both stay within `bytes`: "package\0delta".
template <typename Entry, typename Record>
std::string uci_with_delta(size_t bytes, std::string package, Entry entry, Record record) {
  std::string delta;
  for (size_t i = 0;; ++i) {
    const std::string e = entry(i), r = record(i);
    if (package.size() + delta.size() + e.size() + r.size() + 1 > bytes) break;
    package += e;
    delta += r;
  }
  return package + '\0' + delta;
}

std::string one_option_section(size_t i) { return "config section 'r" + std::to_string(i) + "'\n\toption enabled '1'\n"; }
std::string numbered_option(size_t i) { return "\toption o" + std::to_string(i) + " 'value'\n"; }

std::string uci_delta_renames(size_t bytes) {
  return uci_with_delta(bytes, "", one_option_section, [](size_t i) {
    return "@kestrelix.r" + std::to_string(i) + "='q" + std::to_string(i) + "'\n";
  });
}
std::string uci_delta_section_deletes(size_t bytes) {
  return uci_with_delta(bytes, "", one_option_section, [](size_t i) { return "-kestrelix.r" + std::to_string(i) + "\n"; });
}
std::string uci_delta_reorders(size_t bytes) {
  return uci_with_delta(bytes, "", one_option_section, [](size_t i) { return "^kestrelix.r" + std::to_string(i) + "='0'\n"; });
}
std::string uci_delta_option_deletes(size_t bytes) {
  return uci_with_delta(bytes, "config kestrelix 'main'\n", numbered_option,
                        [](size_t i) { return "-kestrelix.main.o" + std::to_string(i) + "\n"; });
}
std::string uci_delta_list_deletes(size_t bytes) {
  return uci_with_delta(
      bytes, "config kestrelix 'main'\n", [](size_t i) { return "\tlist l 'v" + std::to_string(i) + "'\n"; },
      [](size_t i) { return "~kestrelix.main.l='v" + std::to_string(i) + "'\n"; });
}
// Each section renamed onto one name: the first of it stays the first;
// then that name renamed away, each time the next section taking it.
std::string uci_delta_renames_onto_one_name(size_t bytes) {
  return uci_with_delta(bytes, "", one_option_section, [](size_t i) {
    return "@kestrelix.r" + std::to_string(i) + "='t'\n@kestrelix.t='u" + std::to_string(i) + "'\n";
  });
}

// Sections as a configuration holds them, and the changes a web interface
// stages on them: options set, a list item added.
std::string uci_delta_benign(size_t bytes) {
  std::string text = uci_many_sections(bytes / 2);
  size_t sections = 0;
  for (size_t at = text.find("\nconfig "); at != std::string::npos; at = text.find("\nconfig ", at + 1)) ++sections;
  std::string delta;
  append_lines(delta, bytes - text.size() - 1, 0, [sections](size_t i) {
    const std::string n = std::to_string(i % sections);
    return i % 2 ? "kestrelix.s" + n + ".mode='vpn'\n" : "|kestrelix.s" + n + ".user_domains='e" + n + ".example.com'\n";
  });
  return text + '\0' + delta;
}

// ---- binary rule sets and Clash statistics -------------------------------------

std::string srs_zeros_stream(size_t bytes) { return srs_bodies::bomb(bytes); }
std::string srs_names(size_t bytes) { return srs_bodies::names(bytes); }
std::string clash_nested_escapes(size_t bytes) {
  return clash_replies::connections_reply(bytes, clash_replies::nested_escapes_entry);
}
std::string clash_connections(size_t bytes) {
  return clash_replies::connections_reply(bytes, clash_replies::connection_entry);
}

// ---- sections replies and what a load left --------------------------------------

// A list line of a community list of a fixed length, the one `i` numbers.
std::string community_line(const char *option, size_t i) {
  const std::string n = std::to_string(i);
  return "\tlist " + std::string(option) + " 'c" + std::string(8 - std::min<size_t>(8, n.size()), '0') + n + "'\n";
}

std::string sections_one_long_list(size_t bytes) {
  std::string text = "config section 'awg10'\n\toption connection_type 'vpn'\n\toption interface 'lo'\n";
  append_lines(text, bytes, 0, [](size_t i) { return community_line("community_lists", i); });
  return text;
}

// Sections of a server as many as a reply lists, each naming a few
// community lists again and again to its share of the reply.
std::string sections_few_lists(size_t bytes) {
  constexpr size_t kSections = 32;
  std::string text;
  for (size_t k = 0; k < kSections; ++k) {
    text += "config section 'srv" + std::to_string(k) + "'\n\toption connection_type 'vpn'\n\toption interface 'lo'\n";
    append_lines(text, bytes * (k + 1) / kSections, 0, [k](size_t i) { return community_line("community_lists", k * 4 + i % 4); });
  }
  return text;
}

// The awg10 section as a load left it: its community lists (each named by
// `name`) twice, as the lists and as their baseline, and two of the user's.
template <typename Name>
std::string awg10_loaded(size_t bytes, Name name) {
  const std::string head = "config section 'awg10'\n\toption connection_type 'vpn'\n\toption interface 'lo'\n"
                           "\tlist community_lists 'user1'\n\tlist community_lists 'user2'\n";
  std::string lists, baseline;
  for (size_t i = 0;; ++i) {
    const std::string a = community_line("community_lists", name(i)), b = community_line("server_community_lists", name(i));
    if (head.size() + lists.size() + baseline.size() + a.size() + b.size() > bytes) break;
    lists += a;
    baseline += b;
  }
  return head + lists + baseline;
}
std::string sections_after_long_lists(size_t bytes) {
  return awg10_loaded(bytes, [](size_t i) { return i; });
}
std::string sections_after_few_lists(size_t bytes) {
  return awg10_loaded(bytes, [](size_t i) { return i % 4; });
}

// ---- dhcp pools --------------------------------------------------------------------

// Pools, each its section named and its interface given by `pool(i)`
// (the name and the interface of the same length together).
template <typename Pool>
std::string dhcp_pools(size_t bytes, Pool pool) {
  std::string text = "config dnsmasq\n\toption domain 'lan'\n";
  append_lines(text, bytes, 0, [&pool](size_t i) {
    const auto [name, iface] = pool(std::to_string(100000 + i));
    return "\nconfig dhcp '" + name + "'\n\toption interface '" + iface + "'\n\toption start '100'\n";
  });
  return text;
}
std::string dhcp_pools_own_interfaces(size_t bytes) {
  return dhcp_pools(bytes, [](const std::string &n) { return std::pair("p" + n, "i" + n); });
}
std::string dhcp_pools_of_lan(size_t bytes) {
  return dhcp_pools(bytes, [](const std::string &n) { return std::pair("p" + n + "xxxx", std::string("lan")); });
}

// ---- filtered subscriptions ------------------------------------------------------------

constexpr size_t kFilterList = 4095;
const char *const kFilterWords[6] = {"socks", "vless", "tcp", "grpc", "none", "reality"};

// Socks links, as many as fit behind the six lists.
std::string filtered_socks_links(std::string lists, size_t bytes) {
  lists += '\0';
  append_lines(lists, bytes, 0, [](size_t i) {
    const std::string n = std::to_string(i);
    return "socks5://user:pass@s" + n + ".example.net:1080#node" + n + "\n";
  });
  return lists;
}
// Each list its word, then words of no vocabulary to 4,095 bytes.
std::string subscription_filter_long_lists(size_t bytes) {
  std::string lists;
  for (const char *word : kFilterWords) {
    std::string list = word;
    for (size_t i = 0; list.size() + 8 < kFilterList; ++i) list += " w" + std::to_string(i);
    lists += list + "\n";
  }
  return filtered_socks_links(lists, bytes);
}
// Each list its word, padded with blanks to the same length: the benign
// input of the same size reads as one word each.
std::string subscription_filter_short_lists(size_t bytes) {
  std::string lists;
  for (const char *word : kFilterWords) lists += word + std::string(kFilterList - std::strlen(word), ' ') + "\n";
  return filtered_socks_links(lists, bytes);
}

// ---- the entries ------------------------------------------------------------

bool subscription_entry(const bench_input &in) {
  SubscriptionOptions options;
  subscription_options_init(&options);
  options.max_proxies = std::numeric_limits<int32_t>::max();
  SubscriptionResult result;
  return subscription_parse_text(in.text.c_str(), &result, &options) == 0 && result.count() > 0;
}

bool relay_entry(const bench_input &in) {
  std::string body = in.text;
  std::string error;
  return subscription_extract_relay_page(kRelayUrl, &body, nullptr, &error) == 0 && body != in.text;
}

bool list_entry(const bench_input &in) {
  size_t kept = 0;
  return lists_converter_extract_json_list(in.path.c_str(), nullptr, true, [&kept](std::string_view) { ++kept; }) &&
         kept > 0;
}

bool nft_entry(const bench_input &in) {
  ruleset_items items;
  return ruleset_items_parse_v2_json(in.path.c_str(), items, true, nullptr) == 0 && !items.ranges.empty();
}

bool uci_entry(const bench_input &in) {
  uci_package pkg;
  pkg.name = "kestrelix";
  uci_parse_error error;
  return uci_parse_package_text(in.text, pkg, true, &error) == UCI_OK && !pkg.sections.empty();
}

// A scratch machine root beside the input, with the kestrelix package
// `kestrelix` (the daemon's sections, then `sections`) and its dhcp
// package; the environment is set to it while the scope lives.
struct bench_root {
  bench_root(const bench_input &in, const std::string &sections, const std::string &dhcp)
      : path(in.path.substr(0, in.path.rfind('/')) + "/root") {
    std::filesystem::create_directories(path + "/etc/config");
    std::filesystem::create_directories(path + "/tmp/kestrelix/rulesets");
    ok = bool(std::ofstream(path + "/etc/config/dhcp", std::ios::binary | std::ios::trunc) << dhcp) &&
         bool(std::ofstream(path + "/etc/config/kestrelix", std::ios::binary | std::ios::trunc)
              << "config settings 'settings'\nconfig engine 'engine'\n\tlist global_excluded_src_ips '192.168.1.50'\n"
              << sections);
    env.emplace(path);
    kx_uci_free_context();
  }
  ~bench_root() { kx_uci_free_context(); }
  std::string path;
  bool ok = false;
  std::optional<env_fake_scope> env;
};

// The engine configuration built from the dhcp package, beside a
// configuration whose excluded source reads the local names.
bool dhcp_build_entry(const bench_input &in) {
  bench_root root(in, "", in.text);
  if (!root.ok) return false;
  config_record_ptr config = config_load_from_uci();
  if (!config) return false;
  apply_build build(*config);
  return config_build_singbox(config.get(), build, nullptr) != nullptr;
}

bool json_list_entry(const bench_input &in) {
  const std::string target = in.path + ".ruleset.json";
  return lists_normalize_json_list(target.c_str(), in.text.data(), in.text.size(), nullptr, nullptr) == 0;
}

bool srs_entry(const bench_input &in) { return lists_body_unsound_reason(in.text, LISTS_FORMAT_SRS).empty(); }

bool clash_stats_entry(const bench_input &in) {
  clash_stats_snapshot s;
  return clash_stats_parse(in.text, &s) == 0 && s.conn_count > 0;
}

// The package, then its delta replayed, as a load does.
bool uci_delta_entry(const bench_input &in) {
  const std::string_view text = in.text;
  const size_t split = text.find('\0');
  uci_package pkg;
  pkg.name = "kestrelix";
  uci_parse_error error;
  if (uci_parse_package_text(text.substr(0, split), pkg, true, &error) != UCI_OK) return false;
  const std::vector<uci_delta> records = uci_delta_parse_text(text.substr(split + 1), pkg.name);
  return !records.empty() && uci_delta_replay(pkg, records) == records.size();
}

// The reply merged into a package of the daemon's own sections.
bool sections_reply_entry(const bench_input &in) {
  bench_root root(in, "", "");
  sections_load_result_t result;
  return root.ok && sections_loader_apply_reply(result, in.text, nullptr) == 0 && result.changed > 0;
}

// A reply of the awg10 section merged over the package as it is.
bool sections_over_package_entry(const bench_input &in) {
  bench_root root(in, in.text, "");
  sections_load_result_t result;
  const std::string reply = "config section 'awg10'\n\toption connection_type 'vpn'\n\toption interface 'lo'\n" +
                            community_line("community_lists", 1) + community_line("community_lists", 2);
  return root.ok && sections_loader_apply_reply(result, reply, nullptr) == 0 && result.changed == 1;
}

// The body parsed through the filter its six lists make.
bool filtered_subscription_entry(const bench_input &in) {
  const size_t split = in.text.find('\0');
  std::string lists[6];
  for (size_t k = 0, at = 0; k < 6; ++k) {
    const size_t nl = in.text.find('\n', at);
    lists[k] = in.text.substr(at, nl - at);
    at = nl + 1;
  }
  const SubscriptionFilter filter{lists[0].c_str(), lists[1].c_str(), lists[2].c_str(),
                                  lists[3].c_str(), lists[4].c_str(), lists[5].c_str()};
  SubscriptionOptions options;
  subscription_options_init(&options);
  options.max_proxies = std::numeric_limits<int32_t>::max();
  options.filter = &filter;
  SubscriptionResult result;
  return subscription_parse_text(in.text.c_str() + split + 1, &result, &options) == 0 && result.count() > 0;
}

// One row per class; a new class is one more line.
const crafted_class kClasses[] = {
    {"clash_nested_flows", "subscription_parse_text", clash_nested_flows, clash_benign, subscription_entry, false,
     kSubscriptionBody},
    {"clash_open_mappings", "subscription_parse_text", clash_open_mappings, clash_benign, subscription_entry, false,
     kSubscriptionBody},
    {"clash_tag_directives", "subscription_parse_text", clash_tag_directives, clash_benign, subscription_entry, false,
     kSubscriptionBody},
    {"relay_open_pre_blocks", "subscription_extract_relay_page", relay_open_pre_blocks, relay_block_page, relay_entry,
     false, kSubscriptionBody},
    {"relay_unclosed_heads", "subscription_extract_relay_page", relay_unclosed_heads, relay_text_page, relay_entry,
     false, kSubscriptionBody},
    {"relay_translate_no_names", "subscription_extract_relay_page", relay_translate_no_names, relay_text_page,
     relay_entry, false, kSubscriptionBody},
    {"relay_quoted_a_names", "subscription_extract_relay_page", relay_quoted_a_names, relay_text_page, relay_entry,
     false, kSubscriptionBody},
    {"relay_quoted_pre_names", "subscription_extract_relay_page", relay_quoted_pre_names, relay_block_page,
     relay_entry, false, kSubscriptionBody},
    {"relay_close_rescan_head", "subscription_extract_relay_page", relay_close_rescan_head, relay_text_page,
     relay_entry, false, kSubscriptionBody},
    {"relay_close_rescan_script", "subscription_extract_relay_page", relay_close_rescan_script, relay_text_page,
     relay_entry, false, kSubscriptionBody},
    {"alpn_distinct_items", "subscription_parse_text", alpn_distinct_items, hysteria_links, subscription_entry, false,
     kSubscriptionBody},
    {"link_query_many_keys", "subscription_parse_text", link_query_many_keys, vless_links, subscription_entry, false,
     kSubscriptionBody},
    {"ipv4_24_packed_run", "lists_converter_extract_json_list", ipv4_packed_run, ipv4_ascending, list_entry, true, 0},
    {"ipv4_24_packed_pow2", "lists_converter_extract_json_list", ipv4_packed_pow2, ipv4_ascending, list_entry, true, 0},
    {"ipv4_24_packed_run_nft", "ruleset_items_parse_v2_json", ipv4_packed_run, ipv4_ascending, nft_entry, true, 0},
    {"uci_one_big_section", "uci_parse_package_text", uci_one_big_section, uci_many_sections, uci_entry, false, 0},
    {"dhcp_domain_names", "config_build_singbox", dhcp_distinct_names, dhcp_few_names, dhcp_build_entry, false, 0},
    {"idn_long_label_names", "lists_normalize_json_list", idn_long_label_names, ascii_names, json_list_entry, false,
     0},
    {"uci_double_quoted_values", "uci_parse_package_text", uci_double_quoted_values, uci_many_sections, uci_entry,
     false, 0},
    {"uci_delta_renames", "uci_delta_replay", uci_delta_renames, uci_delta_benign, uci_delta_entry, false, 0},
    {"uci_delta_section_deletes", "uci_delta_replay", uci_delta_section_deletes, uci_delta_benign, uci_delta_entry, false,
     0},
    {"uci_delta_reorders", "uci_delta_replay", uci_delta_reorders, uci_delta_benign, uci_delta_entry, false, 0},
    {"uci_delta_option_deletes", "uci_delta_replay", uci_delta_option_deletes, uci_delta_benign, uci_delta_entry, false,
     0},
    {"uci_delta_list_deletes", "uci_delta_replay", uci_delta_list_deletes, uci_delta_benign, uci_delta_entry, false, 0},
    {"uci_delta_renames_onto_one_name", "uci_delta_replay", uci_delta_renames_onto_one_name, uci_delta_benign,
     uci_delta_entry, false, 0},
    {"srs_zeros_stream", "lists_body_unsound_reason", srs_zeros_stream, srs_names, srs_entry, false, 0},
    {"clash_stats_nested_escapes", "clash_stats_parse", clash_nested_escapes, clash_connections, clash_stats_entry,
     false, 0},
    {"sections_one_long_list", "sections_loader_apply_reply", sections_one_long_list, sections_few_lists,
     sections_reply_entry, false, 0},
    {"sections_after_long_lists", "sections_loader_apply_reply", sections_after_long_lists, sections_after_few_lists,
     sections_over_package_entry, false, 0},
    {"dhcp_pools_own_interfaces", "config_build_singbox", dhcp_pools_own_interfaces, dhcp_pools_of_lan,
     dhcp_build_entry, false, 0},
    {"subscription_filter_long_lists", "subscription_parse_text", subscription_filter_long_lists,
     subscription_filter_short_lists, filtered_subscription_entry, false, 0},
};

// ---- one figure ---------------------------------------------------------------

struct figure {
  double ms = 0;
  bool over_limit = false;
  bool done = false;   // every run did the product's whole work
  bool ended = false;  // a figure came back (false: the child died)
};

double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double limit_seconds() {
  const char *text = std::getenv("KX_CRAFTED_LIMIT_S");
  const double limit = text ? std::strtod(text, nullptr) : 0;
  return limit > 0 ? limit : kDefaultLimitS;
}

// In the child: the best of up to kMaxRuns runs, fewer once they took
// kRepeatBudgetMs together.
figure best_run(const crafted_class &c, const bench_input &in) {
  figure f;
  f.ms = HUGE_VAL;
  f.done = f.ended = true;
  double total = 0;
  for (int run = 0; run < kMaxRuns && total < kRepeatBudgetMs; ++run) {
    const double start = cpu_ms();
    f.done = c.entry(in) && f.done;
    const double ms = cpu_ms() - start;
    f.ms = std::min(f.ms, ms);
    total += ms;
  }
  return f;
}

// True once fd is readable, false when the limit passed first.
bool readable_within(int fd, double seconds) {
  using clock = std::chrono::steady_clock;
  const clock::time_point deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                                        std::chrono::duration<double>(seconds));
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int rc = poll(&p, 1, static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max())));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

// The figure of one input, from a child stopped at the limit.
figure measure(const crafted_class &c, const std::string &text, const std::string &path) {
  if (c.reads_file && !(std::ofstream(path, std::ios::binary | std::ios::trunc) << text)) return {};
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const figure f = best_run(c, {text, path});
    _exit(write(fds[1], &f, sizeof f) == static_cast<ssize_t>(sizeof f) ? 0 : 1);
  }
  close(fds[1]);
  figure f;
  const double limit = limit_seconds();
  if (pid < 0) {
    // No figure.
  } else if (readable_within(fds[0], limit)) {
    if (read(fds[0], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) f = {};
  } else {
    kill(pid, SIGKILL);
    f.ms = limit * 1e3;
    f.over_limit = f.ended = true;
  }
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return f;
}

// ---- one row ----------------------------------------------------------------

struct size_point {
  size_t bytes;
  const char *label;
};
constexpr size_point kSmall{256 * kKiB, "256K"};
constexpr size_point kLarge{1 * kMiB, "1M"};
constexpr size_point kBody{kSubscriptionBody, "16M"};

class row_run {
 public:
  row_run(benchmark::State &state, const crafted_class &c) : state_(state), c_(c) {
    char pattern[] = "/tmp/kx-crafted-XXXXXX";
    if (const char *dir = mkdtemp(pattern)) dir_ = dir;
  }
  ~row_run() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  row_run(const row_run &) = delete;
  row_run &operator=(const row_run &) = delete;

  void run() {
    if (dir_.empty()) return fail("no scratch directory");
    const figure benign_small = benign(kSmall), crafted_small = crafted(kSmall);
    const figure benign_large = benign(kLarge), crafted_large = crafted(kLarge);
    if (!error_.empty()) return;
    ratio("crafted_over_benign_256K", crafted_small, benign_small, kMaxCraftedOverBenign);
    bool meets = ratio("crafted_over_benign_1M", crafted_large, benign_large, kMaxCraftedOverBenign);
    meets = ratio("crafted_1M_over_256K", crafted_large, crafted_small, kMaxGrowth) && meets;
    if (c_.full_body) meets = full_body(crafted_large) && meets;
    if (!error_.empty()) return;
    state_.SetIterationTime(crafted_large.ms / 1e3);
    state_.counters["over_limit"] = over_limit_;
    state_.counters["meets"] = meets && over_limit_ == 0;
    if (over_limit_) note("over limit: ratios are lower bounds");
    state_.SetLabel(label_);
  }

 private:
  figure benign(const size_point &size) {
    figure f = at(size, "benign", c_.benign);
    if (error_.empty() && !f.over_limit && !f.done) fail(std::string("the benign ") + size.label + " input was refused");
    return f;
  }
  figure crafted(const size_point &size) { return at(size, "crafted", c_.crafted); }

  figure at(const size_point &size, const char *kind, generator_fn generate) {
    if (!error_.empty()) return {};
    const figure f = measure(c_, generate(size.bytes), dir_ + "/input");
    if (!f.ended) {
      fail(std::string("no figure for the ") + kind + " " + size.label + " input");
      return f;
    }
    state_.counters[std::string(kind) + "_" + size.label + "_ms"] = f.ms;
    over_limit_ += f.over_limit;
    return f;
  }

  // The largest input, its crafted one left out when the 1 MiB one already
  // ran into the limit.
  bool full_body(const figure &crafted_large) {
    const figure benign_body = benign(kBody);
    if (crafted_large.over_limit) {
      note("crafted 16M not run: 1M over limit");
      return false;
    }
    return ratio("crafted_over_benign_16M", crafted(kBody), benign_body, kMaxCraftedOverBenign);
  }

  bool ratio(const char *name, const figure &over, const figure &under, double target) {
    const double value = over.ms / std::max(under.ms, 1e-3);
    state_.counters[name] = value;
    return value <= target;
  }

  void note(const std::string &text) { label_ += "; " + text; }
  void fail(const std::string &why) {
    if (error_.empty()) error_ = why;
    state_.SkipWithError(error_.c_str());
  }

  benchmark::State &state_;
  const crafted_class &c_;
  std::string dir_;
  std::string label_ = c_.entry_name;
  std::string error_;
  int over_limit_ = 0;
};

void run_row(benchmark::State &state, const crafted_class &c) {
  logger_init();
  logger_set_level(LOG_LEVEL_ERR);
  for (auto _ : state) row_run(state, c).run();
}

[[maybe_unused]] const bool kRegistered = [] {
  for (const crafted_class &c : kClasses)
    benchmark::RegisterBenchmark((std::string("crafted/") + c.name).c_str(),
                                 [&c](benchmark::State &state) { run_row(state, c); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->UseManualTime();
  return true;
}();

}  // namespace
