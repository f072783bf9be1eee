// SPDX-License-Identifier: MIT
#include "child.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

namespace {

int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The peak resident set of a live process since its exec (VmHWM). The
// rusage of a child counts the image it was forked from as well, so that
// figure would grow with the runner.
int64_t peak_rss_kib(pid_t pid)
{
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f)
        return -1;
    char line[256];
    long long kib = -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmHWM: %lld kB", &kib) == 1)
            break;
    fclose(f);
    return kib;
}

} // namespace

ChildRun run_child(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                   const std::string &log_path, double timeout_s)
{
    ChildRun run;
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // The environment is built before the fork (the child of a threaded
    // process may only make async-signal-safe calls before its exec); the
    // extra entries come first, so they win over inherited ones.
    std::vector<char *> envp;
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    for (char **e = environ; *e; e++)
        envp.push_back(*e);
    envp.push_back(nullptr);
    const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Closed by the exec: its end tells the parent that the child's own image
    // runs (before that, the child's memory is a copy of the runner's).
    int exec_pipe[2];
    if (log < 0 || pipe2(exec_pipe, O_CLOEXEC) != 0)
        return run;

    run.t_launch_ns = now_ns();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
        execvpe(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(log);
    close(exec_pipe[1]);
    char byte;
    while (pid > 0 && read(exec_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    close(exec_pipe[0]);
    if (pid < 0)
        return run;
    run.started = true;

    const int64_t deadline = run.t_launch_ns + int64_t(timeout_s * 1e9);
    int status = 0;
    rusage ru{};
    for (;;) {
        const int64_t peak = peak_rss_kib(pid);
        const pid_t done = wait4(pid, &status, WNOHANG, &ru);
        if (done == pid)
            break;
        if (peak > run.max_rss_kib)
            run.max_rss_kib = peak;
        if (done < 0)
            return run;
        if (now_ns() > deadline && !run.timed_out) {
            run.timed_out = true;
            kill(pid, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status))
        run.exit_code = WEXITSTATUS(status);
    run.cpu_s = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
    run.switches = ru.ru_nvcsw + ru.ru_nivcsw;
    return run;
}
