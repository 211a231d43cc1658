// The minimal DNS client of the DNS probes and the benchmark: A/AAAA queries
// over UDP. A reply counts only when it carries the query's random ID and
// repeats its question; anything else that reaches the socket is ignored
// until the time-out, so a stray local packet is never taken for an answer.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t DNS_PACKET_MAX = 512;

// A query packet (recursion desired, one question of class IN) with the given
// ID into out (at least 512 bytes): its length, or -1 for a missing name, an
// empty label or one over 63 bytes, or a name that does not fit.
int dns_build_query_packet(const char *name, int qtype, uint16_t id, uint8_t *out, size_t size);
// Moves past one encoded name; 0 or -1.
int dns_skip_name(const uint8_t *packet, size_t len, size_t *offset);
// 1 when the reply answers the query: same ID, QR set, and the same question
// (names compared ignoring ASCII case).
int dns_response_matches(const uint8_t *reply, size_t reply_len, const uint8_t *query, size_t query_len);
// The first answer of the type (1 A, 28 AAAA) in class IN as text; requires
// QR set, RCODE 0 and an answer. 0 or -1.
int dns_parse_response_address(const uint8_t *packet, size_t len, int qtype, char *out, size_t size);
// One query to server:port (IPv4) over a connected UDP socket; the answer's
// address text into out (16 bytes for A, 46 for AAAA). 0 or -1.
int dns_udp_query(const char *name, const char *server, int port, int qtype, char *out, size_t size,
                  int timeout_ms);
// The same over TCP (two-byte length prefix), one connection per query.
int dns_tcp_query(const char *name, const char *server, int port, int qtype, char *out, size_t size,
                  int timeout_ms);
