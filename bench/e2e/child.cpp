// SPDX-License-Identifier: MIT
#include "child.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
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

std::string read_first_line(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return {};
    char line[256] = {};
    const bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    std::string out = got ? line : "";
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// One thread's counters, by its task id.
struct TaskSample {
    std::string name;
    int64_t run_ns = 0, wakeups = 0;
    int rt_priority = 0;
};

// The realtime priority of a task (field 40 of its stat line), 0 for none.
int rt_priority_of(const std::string &task)
{
    const std::string stat = read_first_line(task + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return 0;
    // The fields after the name in brackets start with the third.
    std::istringstream fields(stat.substr(paren + 1));
    std::string field;
    for (int n = 3; n <= 40 && fields >> field; n++)
        if (n == 40)
            return std::atoi(field.c_str());
    return 0;
}

int64_t voluntary_switches(const std::string &task)
{
    FILE *f = fopen((task + "/status").c_str(), "r");
    if (!f)
        return 0;
    char line[256];
    long long n = 0;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "voluntary_ctxt_switches: %lld", &n) == 1)
            break;
    fclose(f);
    return n;
}

// The latest counters of every thread of pid (a thread that ended keeps
// its last sample).
void sample_tasks(pid_t pid, std::map<long, TaskSample> &tasks)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    while (dirent *e = readdir(d)) {
        const long tid = std::strtol(e->d_name, nullptr, 10);
        if (tid <= 0)
            continue;
        const std::string task = dir + "/" + e->d_name;
        long long run = 0;
        if (sscanf(read_first_line(task + "/schedstat").c_str(), "%lld", &run) != 1)
            continue;
        TaskSample &t = tasks[tid];
        t.name = read_first_line(task + "/comm");
        t.run_ns = run;
        t.wakeups = voluntary_switches(task);
        // The highest seen: a data loop may leave realtime scheduling just
        // before it ends, after the sample that would have told it apart.
        t.rt_priority = std::max(t.rt_priority, rt_priority_of(task));
    }
    closedir(d);
}

} // namespace

namespace {

// A started child and what is known of it so far.
struct Live {
    pid_t pid = -1;
    bool done = false;
    std::map<long, TaskSample> tasks;
};

// Forks and execs argv with envp, its output to log_path; the pid, or -1.
pid_t launch(const std::vector<std::string> &argv, char **envp, const std::string &log_path)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Closed by the exec: its end tells the parent that the child's own image
    // runs (before that, the child's memory is a copy of the runner's).
    int exec_pipe[2];
    if (log < 0 || pipe2(exec_pipe, O_CLOEXEC) != 0) {
        if (log >= 0)
            close(log);
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
        execvpe(args[0], args.data(), envp);
        _exit(127);
    }
    close(log);
    close(exec_pipe[1]);
    char byte;
    while (pid > 0 && read(exec_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    close(exec_pipe[0]);
    return pid;
}

// What the kernel said of a child that ended.
void finish(ChildRun &run, Live &live, int status, const rusage &ru)
{
    live.done = true;
    if (WIFEXITED(status))
        run.exit_code = WEXITSTATUS(status);
    run.cpu_s = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
    run.switches = ru.ru_nvcsw + ru.ru_nivcsw;
    // PipeWire's data loop carries the process's name; it is the thread at
    // the highest realtime priority (a realtime host asks for one below).
    int top = 0;
    for (const auto &[tid, t] : live.tasks)
        top = std::max(top, t.rt_priority);
    for (const auto &[tid, t] : live.tasks) {
        ThreadTime &k = run.by_thread[top > 0 && t.rt_priority == top ? realtime_thread : t.name];
        k.run_ns += t.run_ns;
        k.wakeups += t.wakeups;
        k.threads++;
    }
}

} // namespace

std::vector<ChildRun> run_children(const std::vector<std::vector<std::string>> &argvs,
                                   const std::vector<std::string> &env, const std::string &log_prefix,
                                   double timeout_s)
{
    std::vector<ChildRun> runs(argvs.size());
    std::vector<Live> live(argvs.size());
    // The environment is built before the fork (the child of a threaded
    // process may only make async-signal-safe calls before its exec); the
    // extra entries come first, so they win over inherited ones.
    std::vector<char *> envp;
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    for (char **e = environ; *e; e++)
        envp.push_back(*e);
    envp.push_back(nullptr);
    for (size_t i = 0; i < argvs.size(); i++) {
        runs[i].t_launch_ns = now_ns();
        const std::string log = argvs.size() == 1 ? log_prefix : log_prefix + "." + std::to_string(i);
        live[i].pid = launch(argvs[i], envp.data(), log);
        runs[i].started = live[i].pid > 0;
        live[i].done = !runs[i].started;
    }

    const int64_t deadline = (runs.empty() ? now_ns() : runs[0].t_launch_ns) + int64_t(timeout_s * 1e9);
    for (;;) {
        bool all_done = true;
        for (size_t i = 0; i < live.size(); i++) {
            if (live[i].done)
                continue;
            const pid_t pid = live[i].pid;
            const int64_t peak = peak_rss_kib(pid);
            if (live.size() == 1) // a group's load would be the runner's own
                sample_tasks(pid, live[i].tasks);
            int status = 0;
            rusage ru{};
            const pid_t done = wait4(pid, &status, WNOHANG, &ru);
            if (done == pid) {
                finish(runs[i], live[i], status, ru);
                continue;
            }
            if (peak > runs[i].max_rss_kib)
                runs[i].max_rss_kib = peak;
            if (done < 0) {
                live[i].done = true;
                continue;
            }
            all_done = false;
            if (now_ns() > deadline && !runs[i].timed_out) {
                runs[i].timed_out = true;
                kill(pid, SIGKILL);
            }
        }
        if (all_done)
            return runs;
        std::this_thread::sleep_for(std::chrono::milliseconds(live.size() == 1 ? 5 : 20));
    }
}

ChildRun run_child(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                   const std::string &log_path, double timeout_s)
{
    return run_children({argv}, env, log_path, timeout_s)[0];
}
