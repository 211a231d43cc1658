// Which service the community lists come from: the maker's service API
// (mode v2) or a public list repository (mode v1).
#pragma once

// 2 when settings.api is "v2" or missing, else 1.
int lists_community_mode();
