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
# The code that reads outside input, built again with AddressSanitizer and UndefinedBehaviorSanitizer.
sanitized="$top/build-asan"
build="$sanitized" configure_and_build -DQUELTVOR_BUILD_TESTS=ON -DQUELTVOR_BUILD_BENCH=OFF -DQUELTVOR_SANITIZE=ON
# The DNS-SD peer tests run their own Avahi daemon in a private mount namespace, which needs root.
failed=0
for tree in "$build" "$sanitized"; do
  echo "Running the tests of $tree"
  (cd "$tree" && as_root ctest --output-on-failure --parallel 2 --timeout 600) || failed=1
done
exit "$failed"
