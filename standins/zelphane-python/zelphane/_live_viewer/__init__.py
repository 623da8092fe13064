"""Stand-in for the package's live viewer: only the notebook entry point."""
