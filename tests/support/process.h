// Child processes of a test: started with fork and exec, standard output
// read line by line into an EventLog, standard error kept in a file for
// failure reports, signalled, waited for and killed by their PID alone.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/events.h"

namespace testsupport {

struct ProcessOptions {
  // Environment changes over the test's own: "NAME=value" sets, "NAME" unsets.
  std::vector<std::string> env = {};
  // The named network namespace (from `ip netns add`) to run in; "" keeps ours.
  std::string netns = {};
  // When set, the child sees this file as /etc/resolv.conf (in a mount
  // namespace of its own), so its DNS goes where the test says.
  std::string resolvConf = {};
  // When set, the child may hold at most this many descriptors.
  rlim_t maxFiles = 0;
};

class Process {
 public:
  // `binary` is a path, or a name looked up on PATH and in the system
  // directories. Standard error is appended to the file `errPath`.
  Process(std::string name, const std::string& binary, const std::vector<std::string>& args, std::string errPath,
          const ProcessOptions& options = {});
  // Kills the process if it still runs, and reaps it.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& name() const { return name_; }
  // Whether it was started (fork and exec went through).
  bool started() const { return pid_ > 0; }

  // What it wrote on standard output.
  EventLog& output() { return log_; }
  std::optional<Event> WaitFor(const EventLog::Match& match, std::chrono::milliseconds timeout, size_t from = 0,
                               size_t* at = nullptr) {
    return log_.WaitFor(match, timeout, from, at);
  }
  std::optional<Event> WaitEvent(const std::string& event, std::chrono::milliseconds timeout, size_t from = 0,
                                 size_t* at = nullptr) {
    return log_.WaitEvent(event, timeout, from, at);
  }
  size_t Count() { return log_.Count(); }
  std::vector<Event> Events() { return log_.Events(); }
  std::vector<std::string> MalformedLines() { return log_.MalformedLines(); }
  // Standard output as written, once the process has closed it.
  std::string Stdout();

  void Signal(int sig);
  // The exit status, or nullopt when the process did not exit in time or
  // died of a signal.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL after `grace`; the exit status as Wait gives it.
  std::optional<int> Terminate(std::chrono::milliseconds grace);
  bool Running();

  // Waits until its standard error contains `text`.
  bool WaitStderr(const std::string& text, std::chrono::milliseconds timeout);
  // Waits for a whole line of standard error, at byte offset `from` or
  // later, that contains `text`; sets *next to the offset after it.
  std::optional<std::string> WaitStderrLine(const std::string& text, std::chrono::milliseconds timeout,
                                            size_t from = 0, size_t* next = nullptr);
  // Everything it wrote to standard error so far.
  std::string Stderr() const;
  // Everything this process said, for a failure message.
  std::string Describe();

 private:
  void Read(int fd);

  std::string name_, errPath_;
  pid_t pid_ = -1;
  bool exited_ = false;
  std::optional<int> status_;
  EventLog log_;
  std::thread reader_;
  bool unterminated_ = false;  // the last line of output had no newline
};

// Runs a program to its end (at most `timeout`, then it is killed).
struct Outcome {
  std::optional<int> status;  // nullopt: killed by a signal or by the time limit
  std::string out, err;
};
Outcome RunToEnd(const std::string& binary, const std::vector<std::string>& args, const ProcessOptions& options = {},
            std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The path of a program found on PATH or in the system directories, or "".
std::string FindTool(const std::string& name);

// Runs a shell command; its standard output without the final newline, or
// nullopt when it fails (and then *failure, if given, gets that output).
std::optional<std::string> Shell(const std::string& command, std::string* failure = nullptr);

}  // namespace testsupport
