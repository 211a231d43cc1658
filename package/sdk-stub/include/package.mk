# A stand-in for the SDK's include/package.mk. BuildPackage checks the
# package's fields and offers its steps as goals, run one at a time in the
# SDK's order:
#   prepare    a fresh, empty PKG_BUILD_DIR, then Build/Prepare
#   configure  CMake on PKG_BUILD_DIR (include/cmake.mk)
#   compile    the build, then (with PKG_INSTALL) its install into a fresh
#              PKG_INSTALL_DIR
#   install    Package/<name>/install into a fresh IDIR_<name>
# and "print VARIABLE=name" prints the value of a variable. Where the SDK
# keeps the CMake build inside PKG_BUILD_DIR, CMAKE_BINARY_DIR may be given.
PKG_BUILD_DIR?=$(BUILD_DIR)/$(PKG_NAME)-$(PKG_VERSION)
PKG_INSTALL_DIR?=$(PKG_BUILD_DIR)/ipkg-install
JOBS?=1
PKG_JOBS?=$(if $(PKG_BUILD_PARALLEL),-j$(JOBS),-j1)

.PHONY: prepare configure compile install
prepare:
	rm -rf $(PKG_BUILD_DIR)
	mkdir -p $(PKG_BUILD_DIR)
	$(Build/Prepare)

compile:
	$(Build/Compile)
	rm -rf $(PKG_INSTALL_DIR)
	$(if $(PKG_INSTALL),mkdir -p $(PKG_INSTALL_DIR))
	$(if $(PKG_INSTALL),$(Build/Install))

.PHONY: print
print:
	@: $(info $($(VARIABLE)))

define BuildPackage
$(eval $(Package/$(1)))
$(foreach field,TITLE CATEGORY SECTION,$(if $($(field)),,$(error Package/$(1) is missing the $(field) field)))
$(if $(PKG_VERSION),,$(error Package/$(1) has no PKG_VERSION))
IDIR_$(1):=$(PKG_BUILD_DIR)/ipkg-stub/$(1)
install: install-$(1)
install-$(1):
	rm -rf $$(IDIR_$(1))
	mkdir -p $$(IDIR_$(1))
	$$(call Package/$(1)/install,$$(IDIR_$(1)))
endef
