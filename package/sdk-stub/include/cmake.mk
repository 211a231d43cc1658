# A stand-in for the SDK's include/cmake.mk: CMake with Ninja on the
# prepared tree, the SDK's own options first (a later -D wins, so the
# package's CMAKE_OPTIONS decide), then the build and its install.
CMAKE_BINARY_DIR?=$(PKG_BUILD_DIR)
CMAKE_SDK_OPTIONS:=-DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_SKIP_RPATH=TRUE

configure:
	cmake -S $(PKG_BUILD_DIR) -B $(CMAKE_BINARY_DIR) -G Ninja $(CMAKE_SDK_OPTIONS) $(CMAKE_OPTIONS)

define Build/Compile
	ninja -C $(CMAKE_BINARY_DIR) $(PKG_JOBS)
endef

define Build/Install
	DESTDIR=$(PKG_INSTALL_DIR) ninja -C $(CMAKE_BINARY_DIR) install
endef
