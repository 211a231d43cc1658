#!/usr/bin/env python3
"""Compares the elements of nft interval sets with an independent merge.

usage: nft_set_matches_merge.py FAMILY(4|6) CIDR_FILE LISTING_JSON [FAMILY CIDR_FILE LISTING_JSON ...]

A CIDR_FILE holds one CIDR per line (entries of the other family or invalid
ones are ignored, host bits are dropped); a LISTING_JSON is `nft -j list set`.
Prints one line per set, "match" or what differs; exits 0 only when all match.
"""
import ipaddress
import json
import sys


def merged(cidrs, family):
    nets = []
    for c in cidrs:
        try:
            n = ipaddress.ip_network(c, strict=False)
        except ValueError:
            continue
        if n.version == family:
            nets.append(n)
    out = []
    for n in ipaddress.collapse_addresses(nets):
        a, b = int(n.network_address), int(n.broadcast_address)
        if out and out[-1][1] + 1 == a:
            out[-1][1] = b
        else:
            out.append([a, b])
    return out


def listed(listing):
    addr = ipaddress.ip_address
    out = []
    for item in listing["nftables"]:
        for e in item.get("set", {}).get("elem", []):
            if isinstance(e, str):
                out.append([int(addr(e)), int(addr(e))])
            elif "prefix" in e:
                n = ipaddress.ip_network(f"{e['prefix']['addr']}/{e['prefix']['len']}")
                out.append([int(n.network_address), int(n.broadcast_address)])
            elif "range" in e:
                out.append([int(addr(e["range"][0])), int(addr(e["range"][1]))])
            else:
                raise SystemExit(f"unexpected element {e!r}")
    return sorted(out)


def compare(family, cidr_file, listing_file):
    with open(cidr_file) as f:
        cidrs = [line.strip() for line in f if line.strip()]
    with open(listing_file) as f:
        listing = json.load(f)
    want, got = merged(cidrs, family), listed(listing)
    if want == got:
        return "match"
    extra = [g for g in got if g not in want][:3]
    missing = [w for w in want if w not in got][:3]
    return f"differ: {len(got)} listed, {len(want)} merged; listed only {extra}; merged only {missing}"


def main():
    args = sys.argv[1:]
    results = [compare(int(args[i]), args[i + 1], args[i + 2]) for i in range(0, len(args) - 2, 3)]
    print("\n".join(results))
    return 0 if results and all(r == "match" for r in results) else 1


if __name__ == "__main__":
    sys.exit(main())
