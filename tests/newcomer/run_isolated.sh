#!/usr/bin/env bash
# Runs a command in network and mount namespaces of its own: only a loopback
# interface, so the fixed ports that the README and the manifest use (50051,
# 8080) are free whatever else runs on the machine; /opt and the interpreter's
# local site-packages on memory file systems, so that the README's installs
# do not reach the machine.
#
#   run_isolated.sh COMMAND [ARGS...]
set -euo pipefail
if [ "${VP_ISOLATED:-}" != 1 ]; then
  exec unshare --net --mount -- env VP_ISOLATED=1 "$0" "$@"
fi
ip link set lo up
site=$(/usr/bin/python3 -c 'import sysconfig; print(sysconfig.get_path("platlib"))')
for dir in /opt "$site"; do
  mkdir -p "$dir"
  mount -t tmpfs tmpfs "$dir"
done
exec "$@"
