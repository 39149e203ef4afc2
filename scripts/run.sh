#!/usr/bin/env bash
# Installs what the program needs, builds it, and starts the Canon edition with its simulators.
source "$(dirname "$0")/common.sh"
install_packages "$top/scripts/packages-run.txt"
configure_and_build -DQUELTVOR_BUILD_TESTS=OFF -DQUELTVOR_BUILD_BENCH=OFF
program="$build/bin/Queltvor_for_Canon"
if [ ! -x "$program" ]; then
  echo "Built the libraries. The application window is not part of this build yet, so there is nothing to start."
  exit 0
fi
exec "$program"
