"""Helpers for job functions."""
