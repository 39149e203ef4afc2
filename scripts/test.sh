#!/usr/bin/env bash
# Installs everything the tests need, builds, and runs every test with CTest.
source "$(dirname "$0")/common.sh"
install_packages "$top/scripts/packages-run.txt" "$top/scripts/packages-test.txt"
# The locale test needs a locale with a decimal comma.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  as_root sed -i 's/^# *de_DE.UTF-8 UTF-8/de_DE.UTF-8 UTF-8/' /etc/locale.gen
  grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' | as_root tee -a /etc/locale.gen >/dev/null
  as_root locale-gen
fi
configure_and_build -DQUELTVOR_BUILD_TESTS=ON
cd "$build"
# The DNS-SD peer tests run their own Avahi daemon in a private mount namespace, which needs root.
as_root ctest --output-on-failure --parallel 2 --timeout 600
