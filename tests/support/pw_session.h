// SPDX-License-Identifier: MIT
// A private headless PipeWire session for end-to-end tests, driven through
// scripts/pw-session.sh. While it runs, this process's environment points
// libpipewire at it, so in-process clients connect to it and not to a user session.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zulo::test {

// Carries the script's one-line message.
class PwSessionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PwSession {
 public:
  static constexpr const char* kSinkName = "zulo-null-sink";
  static constexpr int kRate = 44100;
  static constexpr int kChannels = 2;

  // `script` defaults to ZULO_PW_SESSION_SCRIPT (a full path given at compile time).
  explicit PwSession(std::string script = default_script());
  ~PwSession();  // stop(), errors ignored
  PwSession(const PwSession&) = delete;
  PwSession& operator=(const PwSession&) = delete;

  // Starts pipewire, wireplumber and the null sink in `dir` (created, mode 700), waits
  // for the sink, then sets XDG_RUNTIME_DIR and friends in this process. Call it before
  // any thread of the test uses getenv() or libpipewire. Throws PwSessionError.
  void start(const std::string& dir);
  // Waits until the sink exists and wireplumber has made it the default.
  void wait_for_sink(double timeout_s = 10);

  // Forces the graph's rate and quantum from now on, also while clients play; 0 leaves
  // either to negotiation (a graph without a forced rate runs 48000 Hz, like a
  // desktop's, or default_rate when given). A session starts forced to kRate and a
  // quantum of 64.
  void set_graph(int rate, int quantum, int default_rate = 0);

  // Records what reaches the sink (S16LE, stereo, at `rate`: the graph's rate records
  // it without a resampler of its own). capture_start returns once audio flows;
  // capture_stop leaves a WAV file with a valid header.
  // `sink`: the node.name of the sink recorded (a second one from add_sink). `format`
  // "f32" records the graph's float samples as they are (a float WAV file).
  void capture_start(const std::string& wav_path, int rate = kRate, const std::string& sink = kSinkName,
                     const std::string& format = "s16");
  void capture_stop();
  void capture(const std::string& wav_path, double seconds);

  // A second null sink named `name` (stereo, not the default); returns once it exists.
  void add_sink(const std::string& name);

  // Ends everything the session started and restores the environment. Idempotent.
  void stop();

  // Fault injection: kill -9 pipewire only; bring pipewire, wireplumber and the sink
  // back (waits for the sink); end wireplumber only; bring pipewire and the sink back
  // without wireplumber (nothing links a stream), and start wireplumber later (waits
  // for the sink to be the default).
  void kill_server();
  void restart_server();
  void stop_session_manager();
  void restart_server_alone();
  void start_session_manager();

  // Destroys a node (a client's stream, as a session manager or a user may).
  void destroy_node(uint32_t id);
  // Takes the sink away (returns once it is gone) and brings it back (returns once it
  // is the default again, the graph forced to kRate and a quantum of 64).
  void remove_sink();
  void create_sink();

  // Forces the graph's quantum (0: left to negotiation); returns once it is set.
  void force_quantum(int frames);
  // pw-play plays a WAV file into the sink; returns when it ended. latency_frames: the
  // frames a cycle it asks for (0: its default).
  void play(const std::string& wav_path, int latency_frames = 0);

  // Late-client reports PipeWire logged since the start: 0 means none were seen. It is
  // a lower bound, PipeWire rate-limits these reports.
  long xruns();

  const std::string& dir() const { return dir_; }
  bool running() const { return running_; }
  std::string log_path(const std::string& daemon) const;  // "pipewire", "wireplumber", "capture"

  static std::string default_script();
  // A new empty directory /tmp/zulo-pw-XXXXXX for start(); short, since the socket
  // path inside it must fit in 108 bytes. The caller removes it.
  static std::string make_temp_dir();

 private:
  // Runs the script with `args`, returns its stdout; throws with its stderr on failure.
  std::string run(const std::vector<std::string>& args) const;
  void apply_env(const std::string& lines);
  void restore_env();

  std::string script_;
  std::string dir_;
  bool running_ = false;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

}  // namespace zulo::test
