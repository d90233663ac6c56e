"""Coordination server for tests and the local demo mesh."""
