// Keeps the support library non-empty while the harness is being written.
