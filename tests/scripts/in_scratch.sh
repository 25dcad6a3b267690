#!/bin/sh
# The launcher of every test: runs the rest of its command line away from the person's own folders.
#
#   in_scratch.sh <scratch> <program> [<argument>...]
#
# HOME and the XDG data, configuration, cache and state folders lie in the scratch folder:
# LIRVEX_TEST_SCRATCH when set, else <scratch> (the build's own). The temporary and runtime
# folders, where the tests' sockets and Chromium's go, lie in the run's short folder, which
# real_folders.py setup makes under /tmp and names in the scratch's "short-folder": a socket's path
# holds 107 bytes at most, and the scratch's path is as long as the clone's. The program's own
# location variables are unset, so that they follow HOME and the XDG folders.
scratch="${LIRVEX_TEST_SCRATCH:-$1}"
shift
short=
if [ -f "$scratch/short-folder" ]; then
  read -r short <"$scratch/short-folder"
fi
# Before the setup has run (CTest lists a program's tests first) there is no short folder yet;
# nothing is written then, and these do not exist.
[ -n "$short" ] || short="$scratch"
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" \
  XDG_CACHE_HOME="$scratch/cache" XDG_STATE_HOME="$scratch/state" XDG_RUNTIME_DIR="$short/runtime" \
  TMPDIR="$short/tmp"
unset XDG_DESKTOP_DIR LIRVEX_AGENT_HOME LIRVEX_AGENT_PATH LIRVEX_ANNOTATION_DB LIRVEX_APP_PATH \
  LIRVEX_COLLAB_STORE_DIR LIRVEX_HOOK_CONTRACT LIRVEX_INSTALL_REPORT LIRVEX_MCP_SOCKET_PATH \
  LIRVEX_PROVIDERS_DIR LIRVEX_SHIM_DIR
exec "$@"
