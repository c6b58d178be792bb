// Keeps the core library non-empty while folders are still being filled.
