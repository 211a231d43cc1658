// Installing the files of a downloaded .tar.gz archive without trusting it:
// every member must be a plain file or directory whose name stays below the
// destination (no absolute name, no ".." step, no links); the archive is
// unpacked into a private staging directory beside the destination, and only
// after that succeeded are its files put in place (each replaced atomically;
// files the archive does not hold are kept).
#pragma once

#include <string>
#include <string_view>

// True for a member name that stays below the directory it is unpacked in.
bool archive_member_name_safe(std::string_view name);

// How a tar archive is compressed, as tar itself can read it.
enum class archive_compression { none, gzip };

// True when every member of the tar archive is a plain file or a directory
// with a safe name (and there is at least one), and the sizes its listing
// gives its members add up to at most `unpacked_max` bytes and fit the free
// space of the file system of `unpack_dir` (an existing directory there)
// with HTTP_DOWNLOAD_FREE_RESERVE to spare; refusals are logged with `label`.
bool archive_members_safe(const std::string &archive, archive_compression compression, const char *label,
                          unsigned long long unpacked_max, const std::string &unpack_dir);

// 0 when the archive was unpacked into dest_dir (created when missing); -1
// when it is unreadable, holds an unsafe member, unpacks to more than
// `unpacked_max` bytes or could not be unpacked: dest_dir is then unchanged.
// `label` names the archive in the log.
int archive_install_staged(const std::string &archive, const std::string &dest_dir, const char *label,
                           unsigned long long unpacked_max);
