// The sections loader on arbitrary bytes as the service API's reply, merged
// into a package that holds what the merge reads: a section of the user's
// that claims targets, a server section a load left (community lists, their
// baseline, one of the user's own, user domains) and a domain list naming
// it. The load commits or discards; either way the package it leaves must
// load. And whatever the reply holds, the work counted stays within a bound
// linear in the reply and the package:
//   - names looked up in keyed sets and in the store (work_reader::
//     text_lookup), 16 per byte: a list entry of the reply, several bytes
//     at the least, is looked up among the options the section was sent,
//     in the store as it is staged, written and read back, and in the sets
//     of the merge and the de-duplication, a few slots each (long runs:
//     4.2 at most);
//   - the staged changes (work_reader::uci_delta), 16 per byte: each value
//     the reply sets or adds is one change, replayed and written once
//     (3.9);
//   - the package read (work_reader::uci_parse), 8 per byte: read before
//     the merge and again after a commit, which writes at most what the
//     reply and the package held (1.8).
// A merge that compared each entry with those kept before it (the user's
// lists against the baseline, the server's lists against the user's) runs
// past these bounds on a reply of a few thousand entries.
#include "config/sections_loader.h"
#include "core/environment.h"
#include "core/uci_access.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/scratch_root.h"
#include "fuzz/work_bound.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

constexpr uint64_t kLookupPerByte = 16;
constexpr uint64_t kDeltaPerByte = 16;
constexpr uint64_t kParsePerByte = 8;
constexpr uint64_t kConstant = 1 << 12;

constexpr const char kPackage[] =
    "config settings 'settings'\n"
    "config engine 'engine'\n"
    "config section 'mine'\n\toption connection_type 'vpn'\n\toption interface 'lo'\n"
    "\tlist community_lists 'youtube'\n\toption user_domains_text 'a.example, b.example\nregexp:^c'\n"
    "config section 'srv1'\n\toption connection_type 'proxy'\n\toption enabled '0'\n\toption force_enabled '1'\n"
    "\tlist community_lists 'news'\n\tlist community_lists 'mine1'\n\tlist server_community_lists 'news'\n"
    "\tlist user_domains 'd.example'\n"
    "config domain_list 'dl'\n\toption section 'srv1'\n";

// The run's machine: a private root whose kestrelix package is written
// afresh for each input.
struct scratch {
  std::string root = fuzz_scratch_root("sections-fuzz");
  env_fake_scope env{root};
  std::string package = root + "/etc/config/kestrelix";

  scratch() { std::filesystem::create_directories(root + "/etc/config"); }
  void reset() const {
    kx_uci_free_context();
    if (!(std::ofstream(package, std::ios::trunc) << kPackage)) abort();
    kx_uci_free_context();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const scratch machine;
  machine.reset();
  const std::string reply(reinterpret_cast<const char *>(data), size);
  const size_t input = size + sizeof kPackage;
  const work_meter lookups(work_reader::text_lookup), staged(work_reader::uci_delta), parse(work_reader::uci_parse);
  sections_load_result_t result;
  const int rc = sections_loader_apply_reply(result, reply, nullptr);
  if (rc != 0 && rc != -3) abort();
  kx_uci_free_context();
  if (kx_uci_package_loads("kestrelix") != 0) abort();
  work_bound_check(lookups, "text_lookup", input, kLookupPerByte, kConstant);
  work_bound_check(staged, "uci delta", input, kDeltaPerByte, kConstant);
  work_bound_check(parse, "uci parse", input, kParsePerByte, kConstant);
  return 0;
}
