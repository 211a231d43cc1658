// The product's name and version as it reports them.
#pragma once

inline constexpr const char *KX_VERSION = "0.8.5-r44";
inline constexpr const char *KX_PRODUCT_SUMMARY = "OpenWrt VPN/DPI bypass solution";
