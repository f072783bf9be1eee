// SPDX-License-Identifier: MIT
#include "zuloplay_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// Starts zuloplay through posix_spawn with its output going to files in a fresh temporary
// directory, then polls until the child exits or its time is up. The argument and environment
// strings stay in local vectors during the spawn, which gets only pointers into them. Once the
// child is reaped, both files are read back into the result and removed.
extern char **environ;

namespace {

// Names in changes are left out of the copy and added back only with a non-empty value, so an
// empty one removes the variable and a set one replaces it.
std::vector<std::string> child_environment(const std::map<std::string, std::string> &changes)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; e++) {
        const std::string entry = *e;
        if (!changes.count(entry.substr(0, entry.find('='))))
            env.push_back(entry);
    }
    for (const auto &[name, value] : changes)
        if (!value.empty())
            env.push_back(name + "=" + value);
    return env;
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The pointers lead into the strings themselves, so the vector must outlive them unaltered. The
// closing null ends the list for posix_spawn.
std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> p;
    for (std::string &s : strings)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

} // namespace

ZuloplayRun run_zuloplay(const std::vector<std::string> &args, const std::map<std::string, std::string> &env,
                         double timeout_s, const std::function<void(pid_t)> &during,
                         const std::vector<std::string> &launcher)
{
    char dir_template[] = "/tmp/zuloplay-run-XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    const std::string out_path = dir + "/out", err_path = dir + "/err";

    std::vector<std::string> argv_s = launcher;
    argv_s.push_back(ZULOPLAY_PATH);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s = child_environment(env);
    std::vector<char *> argv = pointers(argv_s), envp = pointers(env_s);

    // posix_spawn, not fork: this process runs PipeWire threads of its own.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // With files rather than pipes, a child that prints a lot does not block on a full pipe while
    // the parent only polls.
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ZuloplayRun run;
    pid_t pid;
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        run.err = std::string("posix_spawn: ") + strerror(rc);
        return run;
    }
    // The child is not reaped until the loop below, so its pid stays valid here even if it has
    // already exited. Time spent in this call counts towards timeout_s.
    if (during)
        during(pid);
    int wstatus = 0;
    const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
    while (waitpid(pid, &wstatus, WNOHANG) == 0) {
        if (elapsed() > timeout_s) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            // Marks the timeout, so that the SIGKILL sent above is not reported as 128 + 9 = 137.
            wstatus = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    run.seconds = elapsed();
    if (wstatus != -1)
        run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    run.out = slurp(out_path);
    run.err = slurp(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    rmdir(dir.c_str());
    return run;
}
