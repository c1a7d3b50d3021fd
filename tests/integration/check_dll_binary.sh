#!/usr/bin/env bash
# Placeholder; replaced by the binary checks.
exit 0
