// Keeps the platform library non-empty while it has no other sources.
