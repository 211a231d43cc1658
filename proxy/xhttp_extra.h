// xhttp extra settings: turns the JSON (or Base64-wrapped, or relaxed) text
// a proxy carries into one normalised object with snake_case keys and checked
// values, leniently for parsers and importers, strictly (with sing-box's
// defaults) for the emitters. Failures leave a reason in the thread's xhttp
// error text.
#pragma once

#include "platform/json_ptr.h"
#include "proxy/proxy_config.h"

#include <string>
#include <string_view>

// The thread's xhttp error text (at most 255 bytes).
const char *xhttp_error_text();
void xhttp_set_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
void xhttp_clear_error();

std::string xhttp_extra_normalize_key(std::string_view key, bool *aliased);
json_ptr xhttp_extra_normalize_keys(json_object *value, bool keep_keys);
json_ptr xhttp_extra_parse_text(const char *text);
// "auto", "packet-up", "stream-up", "stream-one" (a static text) or none.
const char *xhttp_mode_normalize(std::string_view text);
// The mode of one settings container: its own mode (rewritten canonical,
// removed when empty) wins, else the handed-down mode, else "auto".
int xhttp_container_mode(json_object *container, const char *handed_mode, const char **mode);
int xhttp_container_validate(json_object *container, const char *mode, bool singbox, bool defaults, bool strict);
int xhttp_download_validate(json_object *extra, const char *mode, bool singbox, bool defaults, bool strict);

// The common start of every entry point: clears the last error and both
// outputs, then parses the extra text of an xhttp record; null with the error
// set for another transport or a text that does not parse.
json_ptr xhttp_extra_begin(const ProxyConfig *record, json_ptr *extra, const char **mode);

// The entry points; the object handed back belongs to the caller and the mode
// is a static text.
int xhttp_extra_load(const ProxyConfig *record, json_ptr *extra, const char **mode);
int xhttp_extra_prepare(const ProxyConfig *record, json_ptr *extra, const char **mode, bool singbox);
int xhttp_extra_prepare_for_xray(const ProxyConfig *record, json_ptr *extra, const char **mode);
int xhttp_extra_supported(const ProxyConfig *record, bool singbox);

// 1 when a normalised (snake_case) key is one of the xhttp extra settings.
int xhttp_extra_key_allowed(std::string_view normalised_key);
// Build the extra text from xhttp keys at the top level of a VMess JSON
// object; 0 only when memory runs out.
int vmess_json_collect_xhttp_extra(json_object *vmess, proxy_field<std::string> *extra);
// A text that is not a JSON object is tried as Base64 of a (relaxed) object;
// on success the field becomes that object's compact text.
void proxy_extra_text_normalize(std::string *field);

// A download block that wraps xray stream settings: network "xhttp" or
// "splithttp", an xhttp_settings object and typed optional members. The
// settings object is handed out borrowed. (Shared with engine selection.)
int xhttp_download_block_valid(json_object *value, json_object **settings);
// A value's compact JSON text made fit for a message (96 bytes); "" for none.
std::string xhttp_json_value_preview(json_object *value);
// Compact JSON text without escaped slashes.
std::string xhttp_json_compact(json_object *value);
