// SPDX-License-Identifier: MIT
// zuloplay --list-sinks.
#pragma once

// Prints the server's sinks on standard output; the exit status.
int list_sinks();
