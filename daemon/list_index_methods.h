// The bus methods that serve the lists caches to the web interface: the
// community lists index, the community resources index and the GeoIP codes.
// They read the cache files the lists downloads keep; nothing is fetched.
#pragma once

#include "daemon/ubus_reply.h"

KX_UBUS_HANDLER(ubus_handle_community_lists);
KX_UBUS_HANDLER(ubus_handle_community_resources);
KX_UBUS_HANDLER(ubus_handle_geoip_codes);

// The replies as documents (the handlers send these); none when a cache is
// there but the memory to read it was refused, or the reply could not be
// built (the handler answers with the bus's error then, never with an empty
// list).
json_ptr community_lists_reply();
json_ptr community_resources_reply();
json_ptr geoip_codes_reply();
