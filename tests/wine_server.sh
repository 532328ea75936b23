#!/bin/sh
# Starts and stops the wine server that the cross build's tests share.
#   wine_server.sh start WINE    creates the prefix $WINEPREFIX if need be and
#                                starts a server that stays up
#   wine_server.sh stop          ends that server and every program under it
# Left to itself, wine starts a server with the first program and ends it with
# the last one (Debian's default), so a test that runs one program after the
# other would start a new server each time, and a program that starts while
# the old server is going away dies with "Connection reset by peer".
set -eu
case "$1" in
  start)
    wineserver -k 2>/dev/null || true  # one left behind by an interrupted run
    mkdir -p "$WINEPREFIX"
    # The server and the services that wineboot starts outlive this script:
    # their output goes to a file, so that nothing waits for them to close it.
    # A new prefix gets no .NET or HTML engine (it would ask to download them).
    {
      wineserver -p
      WINEDLLOVERRIDES=mscoree,mshtml= "$2" wineboot --init
    } </dev/null >"$WINEPREFIX.log" 2>&1
    ;;
  stop)
    wineserver -k 2>/dev/null || true
    ;;
  *)
    echo "usage: wine_server.sh start WINE | stop" >&2
    exit 2
    ;;
esac
