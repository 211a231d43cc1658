# A stand-in for the OpenWrt SDK's rules.mk, as much of it as the package
# Makefile uses: the copy and install commands with the SDK's own flags.
# scripts/router-build (run by scripts/test) builds the router build through
# it; include/package.mk says how. Of what a package Makefile may use, it
# defines nothing the SDK lacks, so a package that builds here cannot lean
# on something the SDK would not give it; recipes run in a plain POSIX
# shell.
SHELL:=/bin/sh
INCLUDE_DIR:=$(TOPDIR)/include
ifeq ($(BUILD_DIR),)
  $(error BUILD_DIR (where the package is built) is not set)
endif

CP:=cp -fpR
INSTALL_DIR:=install -d -m0755
INSTALL_BIN:=install -m0755
INSTALL_DATA:=install -m0644
INSTALL_CONF:=install -m0600
