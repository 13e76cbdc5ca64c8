#!/bin/sh
exec '@RELAY@' "$@"
