# Prints an `nft list` listing whole (tables, chains, rules) but cuts the
# elements of each set or map to the first `max` (default 8), followed by
# "… (N more)", so that long lists do not hide the rules.
#   nft list table inet kestrelix | awk -v max=8 -f scripts/demo-nft-brief.awk
BEGIN { if (max == "") max = 8 }

function trim(s) {
  sub(/^[ \t]+/, "", s)
  sub(/[ \t]+$/, "", s)
  return s
}

function print_elements(   n, items, i, out) {
  sub(/}[ \t]*$/, "", elements)
  n = split(elements, items, ",")
  out = ""
  for (i = 1; i <= n && i <= max; i++) out = out (i > 1 ? ", " : "") trim(items[i])
  if (n > max) out = out ", … (" n - max " more)"
  print head " " out " }"
  inside = 0
}

!inside && /elements = \{/ {
  at = index($0, "{")
  head = substr($0, 1, at)
  elements = substr($0, at + 1)
  inside = 1
  if (elements ~ /}[ \t]*$/) print_elements()
  next
}

inside {
  elements = elements " " $0
  if ($0 ~ /}[ \t]*$/) print_elements()
  next
}

{ print }
