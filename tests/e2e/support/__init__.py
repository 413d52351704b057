"""Helpers for the end-to-end tests: running the binary and loopback peers."""
