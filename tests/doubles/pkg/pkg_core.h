// What the opkg and apk stand-ins share: the root their files live under
// (KX_PKG_ROOT, so each test has a private package database), a record of
// every call (KX_PKG_CALLS), the "no space left" mode (KX_PKG_NO_SPACE=1),
// package archives, a plain HTTP GET that honours http_proxy, and version
// ordering.
//
// A package archive of the stand-ins is a file the tests build: a stanza of
// "Key: value" lines (Package, Version, Architecture, optional Depends),
// then, after a blank line, the payload: per file a line
// "File: <absolute path> <octal mode> <size>", the file's <size> bytes and a
// line feed. Installing puts every payload file in place below the root and
// records it as the package's; removing takes the recorded files away. The
// stand-ins refuse anything else (a relative path, a ".." component, a
// size beyond the end), as the real programs refuse a file that is not a
// package.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace pkg {

// A file a package carries (its data only when read from an archive).
struct payload_file {
  std::string path;  // absolute, as on the router
  unsigned mode = 0644;
  std::string data;
};

// A package as an index, a database or an archive describes it.
struct package {
  std::string name;
  std::string version;
  std::string arch;
  std::vector<std::string> depends;
  std::string file;  // index: the archive's file name below the feed
  std::string feed;  // index: the feed's base URL
  std::vector<payload_file> files;  // archive: the payload; database: the paths
};

std::string root_path(const std::string &fixed);
bool read_file(const std::string &path, std::string *text);
bool write_file(const std::string &path, const std::string &text);
void make_dirs(const std::string &dir);
std::vector<std::string> list_dir(const std::string &dir);
void record_call(const char *program, int argc, char **argv);
// A line of its own in the call record ("apk: waiting for the lock").
void record_note(const std::string &note);
// KX_PKG_NO_SPACE: "1" and nothing fits; a comma-separated list of package
// names and only those do not fit (the transaction that holds one fails
// whole, as a full overlay fails it).
bool no_space_for(const std::string &package);

// Stanzas of "Key<sep>value" lines separated by blank lines.
std::vector<std::map<std::string, std::string>> parse_stanzas(const std::string &text, const std::string &sep);
std::vector<std::string> split_depends(const std::string &text);

// An archive's package, or false (and the reason) when the file is not one.
bool read_archive(const std::string &text, package *out, std::string *why);

// Puts the payload in place below the root (each file written aside and
// renamed over, so a running program keeps its old image); false and the
// reason on the first file that cannot be written.
bool install_payload(const package &p, std::string *why);
// Takes away the files of `paths` below the root that `keep` does not list
// (an upgrade keeps what the new version carries again).
void remove_payload(const std::vector<std::string> &paths, const std::vector<std::string> &keep = {});
std::vector<std::string> payload_paths(const package &p);

// -1, 0 or 1 as a sorts before, equal to or after b.
int version_compare(const std::string &a, const std::string &b);

// The body of a 200 answer to GET `url` ("http://host[:port]/path"); through
// the proxy that http_proxy names when it is set. False with the reason.
bool http_get(const std::string &url, std::string *body, std::string *why);

// An exclusive lock on a file: lockf (opkg) or flock (apk). The descriptor
// stays open (and the lock held) until the process exits.
bool try_lockf(const std::string &path);
bool try_flock(const std::string &path);

}  // namespace pkg
