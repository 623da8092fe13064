"""Stand-in for the orthovex simulation package."""
