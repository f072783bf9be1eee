// SPDX-License-Identifier: MIT
#include "stop_signal.h"

#include <pthread.h>

#include <csignal>

namespace {

volatile sig_atomic_t stop_flag = 0;
pthread_t main_thread;

// The signal may land on one of PipeWire's threads; it is passed on to the
// main thread as well, so that a sleep there (the self-test sleeps for ten
// seconds inside the library) ends at once.
void on_stop_signal(int sig)
{
    stop_flag = 1;
    if (!pthread_equal(pthread_self(), main_thread))
        pthread_kill(main_thread, sig);
}

} // namespace

void install_stop_handlers()
{
    main_thread = pthread_self();
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

bool stop_requested()
{
    return stop_flag != 0;
}
