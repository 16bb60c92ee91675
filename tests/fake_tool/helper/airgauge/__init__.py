"""Scripted stand-in for the test-browser helper and the launch check: see ../../README.md."""
