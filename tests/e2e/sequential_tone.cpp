// SPDX-License-Identifier: MIT
// Runs the main-loop self-test in a process of its own: it never returns
// while the server lives, so the test that starts this program ends it.
#include <zuloton-pw/zuloton-pw.h>

int main(int argc, char **argv)
{
    return zulotest_client_sequential(argc > 1 ? argv[1] : "zulo-sequential-tone") == 0 ? 0 : 1;
}
