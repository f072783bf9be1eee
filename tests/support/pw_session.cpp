// SPDX-License-Identifier: MIT
#include "pw_session.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

// Drives a private PipeWire session by running one shell script with a different subcommand for
// each operation. Calls go through run(), which blocks until the script exits and turns a failure
// into a PwSessionError. start() must succeed first: it sets dir_, which the other subcommands
// receive, and imports the script's environment lines into this process. stop() puts the saved
// environment back before ending the session.
extern char** environ;

namespace zulo::test {
namespace {

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Stream formatting keeps the argument short: 10.0 becomes "10" and 0.5 stays "0.5", where
// std::to_string would give "10.000000".
std::string fmt_seconds(double s) {
  std::ostringstream o;
  o << s;
  return o.str();
}

}  // namespace

std::string PwSession::default_script() {
#ifdef ZULO_PW_SESSION_SCRIPT
  return ZULO_PW_SESSION_SCRIPT;
#else
  std::string here = __FILE__;  // .../tests/support/pw_session.cpp
  return here.substr(0, here.rfind('/') + 1) + "../../scripts/pw-session.sh";
#endif
}

std::string PwSession::make_temp_dir() {
  // A writable array, since mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/zulo-pw-XXXXXX";
  if (!mkdtemp(tmpl)) throw PwSessionError("mkdtemp: " + std::string(strerror(errno)));
  return tmpl;
}

PwSession::PwSession(std::string script) : script_(std::move(script)) {}

PwSession::~PwSession() {
  try {
    stop();
  } catch (...) {
  }
}

std::string PwSession::run(const std::vector<std::string>& args) const {
  // posix_spawn, not fork: the test process may already run PipeWire threads.
  int out[2], err[2];
  // Close-on-exec keeps these ends out of other children. The copies made by adddup2 as
  // descriptors 1 and 2 lose the flag, so the script still gets them.
  if (pipe2(out, O_CLOEXEC) != 0) throw PwSessionError("pipe: " + std::string(strerror(errno)));
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    throw PwSessionError("pipe: " + std::string(strerror(errno)));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);

  std::vector<std::string> argv_s{"/bin/bash", script_};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argv_s is complete; growing it later could move the strings and
  // leave them dangling.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write ends, or the reads below would never see end of file.
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    throw PwSessionError("cannot run " + script_ + ": " + strerror(rc));
  }

  // Read both pipes until the script closes them; the daemons it leaves running have
  // their output redirected, so they do not hold these open.
  std::string so, se;
  // Both pipes are polled together: reading one to its end first could deadlock with a script
  // blocked on filling the other.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[4096];
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP also leads to a read, because data may still be buffered after the writer has
      // gone. A closed pipe's descriptor is -1, which poll skips.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? so : se).append(buf, size_t(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal counts as failure too, not just a nonzero exit code.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string msg = trim(se);
    if (msg.empty()) msg = script_ + " " + args.front() + " failed (status " + std::to_string(status) + ")";
    throw PwSessionError(msg);
  }
  return so;
}

void PwSession::start(const std::string& dir) {
  if (running_) throw PwSessionError("pw-session: already running in " + dir_);
  run({"start", dir});
  dir_ = dir;
  // Set before waiting for the sink, so that stop() in the catch block really ends the daemons
  // just started.
  running_ = true;
  try {
    run({"wait-sink", dir});
    apply_env(run({"env", dir}));
  } catch (...) {
    stop();
    throw;
  }
}

void PwSession::wait_for_sink(double timeout_s) { run({"wait-sink", dir_, fmt_seconds(timeout_s)}); }

void PwSession::set_graph(int rate, int quantum, int default_rate) {
  std::vector<std::string> args{"set-graph", dir_, std::to_string(rate), std::to_string(quantum)};
  // Left out unless positive, so the script receives the extra argument only when a default was
  // asked for.
  if (default_rate > 0) args.push_back(std::to_string(default_rate));
  run(args);
}

void PwSession::capture_start(const std::string& wav_path, int rate, const std::string& sink,
                              const std::string& format) {
  run({"capture-start", dir_, wav_path, std::to_string(rate), sink, format});
}

void PwSession::add_sink(const std::string& name) {
  run({"add-sink", dir_, name});
}

void PwSession::capture_stop() {
  run({"capture-stop", dir_});
}

void PwSession::capture(const std::string& wav_path, double seconds) {
  run({"capture", dir_, wav_path, fmt_seconds(seconds)});
}

void PwSession::stop() {
  if (!running_) return;
  // Cleared first, so a second stop() or the destructor does nothing even if the script fails. The
  // environment is restored before the script runs for the same reason.
  running_ = false;
  restore_env();
  run({"stop", dir_});
}

void PwSession::kill_server() { run({"kill-server", dir_}); }
void PwSession::restart_server() { run({"restart-server", dir_}); }
void PwSession::stop_session_manager() { run({"stop-session-manager", dir_}); }
void PwSession::restart_server_alone() { run({"restart-server-alone", dir_}); }
void PwSession::start_session_manager() { run({"start-session-manager", dir_}); }
void PwSession::destroy_node(uint32_t id) { run({"destroy-node", dir_, std::to_string(id)}); }
void PwSession::remove_sink() { run({"remove-sink", dir_}); }
void PwSession::create_sink() { run({"create-sink", dir_}); }
void PwSession::force_quantum(int frames) { run({"force-quantum", dir_, std::to_string(frames)}); }
void PwSession::play(const std::string& wav_path, int latency_frames) {
  run({"play", dir_, wav_path, std::to_string(latency_frames)});
}

long PwSession::xruns() {
  try {
    return std::stol(run({"xruns", dir_}));
  } catch (const std::logic_error&) {  // not a number
    return -1;
  }
}

std::string PwSession::log_path(const std::string& daemon) const {
  return dir_ + "/.zulo/" + daemon + ".log";
}

// Lines look like `export NAME='value'` or `unset NAME...`.
void PwSession::apply_env(const std::string& lines) {
  std::istringstream in(lines);
  std::string line;
  auto save = [&](const std::string& name) {
    const char* old = getenv(name.c_str());
    // nullopt records that the name was not set, which restore_env must tell apart from an empty
    // value.
    saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  };
  while (std::getline(in, line)) {
    if (line.rfind("export ", 0) == 0) {
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      // For `export A='x y'`, eq is 8, the name is the one character from 7, and the value loses
      // its outer quotes to become x y.
      const std::string name = line.substr(7, eq - 7);
      std::string value = line.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
        value = value.substr(1, value.size() - 2);
      save(name);
      setenv(name.c_str(), value.c_str(), 1);
    } else if (line.rfind("unset ", 0) == 0) {
      std::istringstream names(line.substr(6));
      std::string name;
      while (names >> name) {
        save(name);
        unsetenv(name.c_str());
      }
    }
  }
}

void PwSession::restore_env() {
  // In reverse, so a name touched twice gets its first saved value back.
  for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
    if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
    else unsetenv(it->first.c_str());
  }
  saved_env_.clear();
}

}  // namespace zulo::test
