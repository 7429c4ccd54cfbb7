/*
 * Starts a test's child processes with fork and execve and tracks them by PID alone. The
 * constructor builds argv, the environment and every descriptor before the fork, then the child
 * optionally joins a named network namespace, gets a private /etc/resolv.conf and a descriptor
 * limit. Standard output flows through a pipe to a reader thread that feeds lines into the
 * EventLog, while standard error is appended to a file that Stderr, WaitStderr and Describe read
 * back. Wait polls waitpid and latches the status, so Signal, Running and Terminate rely on it,
 * and the destructor kills, reaps and joins the reader.
 */
#include "support/process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

extern char** environ;

namespace testsupport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The test's environment with `changes` applied ("NAME=value" or "NAME").
std::vector<std::string> Environment(const std::vector<std::string>& changes) {
  // Each change first removes every entry starting with "NAME=", then adds the change only if it
  // has '='. "FOO" therefore unsets FOO, and "FOO=1" replaces it; for a repeated name the later
  // change wins.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& change : changes) {
    const std::string name = change.substr(0, change.find('='));
    std::erase_if(env, [&](const std::string& e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
    if (change.find('=') != std::string::npos) env.push_back(change);
  }
  return env;
}

// The pointers point into the buffers of `strings`, so they stay valid only while that vector
// lives unchanged. The trailing null is the terminator that execve needs.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void AppendToFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app) << text;
}

}  // namespace

Process::Process(std::string name, const std::string& binary, const std::vector<std::string>& args,
                 std::string errPath, const ProcessOptions& options)
    : name_(std::move(name)), errPath_(std::move(errPath)) {
  const std::string path = binary.find('/') == std::string::npos ? FindTool(binary) : binary;
  if (path.empty()) {
    AppendToFile(errPath_, "test: no program " + binary + " found\n");
    // No reader thread starts on this path, so the log is closed here the way Read closes it at
    // end of output.
    log_.Close();
    return;
  }
  // Everything the child needs is made before the fork: after it, only
  // async-signal-safe calls are allowed in a threaded parent.
  std::vector<std::string> argStrings{path};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings = Environment(options.env);
  // argv and envp point into argStrings and envStrings, which live in this frame through the fork,
  // so the child's execve can still use them.
  std::vector<char*> argv = Pointers(argStrings), envp = Pointers(envStrings);
  int nsFd = -1;
  if (!options.netns.empty()) {
    nsFd = open(("/var/run/netns/" + options.netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0) {
      AppendToFile(errPath_, "test: no network namespace " + options.netns + "\n");
      log_.Close();
      return;
    }
  }
  // Every descriptor is opened with O_CLOEXEC. The dup2 copies onto 1 and 2 lose that flag, so
  // only those two reach the executed program.
  int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int out[2];
  if (err < 0 || pipe2(out, O_CLOEXEC) != 0) {
    if (err >= 0) close(err);
    if (nsFd >= 0) close(nsFd);
    log_.Close();
    return;
  }
  // The PID is taken before the fork. If the parent dies before PR_SET_PDEATHSIG takes effect, the
  // child's getppid no longer matches it, and the child exits with 126 instead of living on.
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // Dies with the test (with the thread that forked it, strictly), so a
    // crashed test leaves nothing running.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(126);
    dup2(out[1], 1);
    dup2(err, 2);
    if (nsFd >= 0 && setns(nsFd, CLONE_NEWNET) != 0) _exit(126);
    // unshare alone would keep shared mount propagation, so the root is remounted recursively as a
    // slave before the bind mount.
    if (!options.resolvConf.empty()) {
      // Mounts made here must not reach the test's own mount namespace.
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0 ||
          mount(options.resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
        _exit(126);
      }
    }
    if (options.maxFiles > 0) {
      // Setting the soft and hard limits to the same value keeps the child from raising it; the
      // tests check that 17 gives "ulimit -n" 17.
      rlimit limit{options.maxFiles, options.maxFiles};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
    }
    execve(path.c_str(), argv.data(), envp.data());
    // A failed execve exits with 127, while setup steps exit with 126, so the status tells the two
    // apart.
    _exit(127);
  }
  // The parent must drop its write end, or the reader's read never returns 0 after the child
  // closes its output.
  close(out[1]);
  close(err);
  if (nsFd >= 0) close(nsFd);
  if (pid_ < 0) {
    close(out[0]);
    log_.Close();
    return;
  }
  // The reader thread owns the read end and closes it when it finishes.
  reader_ = std::thread([this, fd = out[0]] { Read(fd); });
}

Process::~Process() {
  // Signal does nothing once the process has been reaped. The reader is joined only after the
  // kill, because only then can it reach end of output.
  Signal(SIGKILL);
  Wait(10s);
  if (reader_.joinable()) reader_.join();
}

// Partial lines carry over in `pending` from one read to the next. For example, reading "a\nb"
// adds "a" and keeps "b"; at end of stream "b" is added and marked as unterminated.
void Process::Read(int fd) {
  std::string pending;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      log_.Add(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  if (!pending.empty()) {
    log_.Add(pending);
    unterminated_ = true;
  }
  close(fd);
  log_.Close();
}

// Joining the reader first means Stdout returns only after end of output. Lines "a" and "b" with
// `unterminated_` set rebuild as "a\nb".
std::string Process::Stdout() {
  if (reader_.joinable()) reader_.join();
  std::string all;
  for (const auto& line : log_.Lines()) all += line + "\n";
  if (unterminated_ && !all.empty()) all.pop_back();
  return all;
}

void Process::Signal(int sig) {
  if (pid_ > 0 && !exited_) kill(pid_, sig);
}

// Wait polls every 20 ms until the deadline. `exited_` latches, so later calls return the cached
// status without calling waitpid. A death by signal gives nullopt, a 0 ms timeout checks once, and
// a waitpid error returns nullopt without marking the process as exited.
std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (pid_ > 0 && !exited_) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      status_ = WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
      break;
    }
    if (r < 0 || Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  return status_;
}

std::optional<int> Process::Terminate(std::chrono::milliseconds grace) {
  Signal(SIGTERM);
  Wait(grace);
  if (Running()) {
    Signal(SIGKILL);
    Wait(10s);
  }
  return status_;
}

// A zero-timeout Wait reaps an exited child, so Running becomes false as soon as the child is
// gone.
bool Process::Running() {
  Wait(0ms);
  return pid_ > 0 && !exited_;
}

// The whole stderr file is read again on each poll, every 50 ms.
bool Process::WaitStderr(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Stderr().find(text) == std::string::npos) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Only lines ending in '\n' count, so a line still being written is not matched. For example, with
// stderr "x\nfoo bar\n", from 0 and text "foo", the loop skips "x", returns "foo bar" and sets
// *next to 10.
std::optional<std::string> Process::WaitStderrLine(const std::string& text, std::chrono::milliseconds timeout,
                                                   size_t from, size_t* next) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const std::string err = Stderr();
    for (size_t start = from, end; (end = err.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = err.substr(start, end - start);
      if (line.find(text) == std::string::npos) continue;
      if (next) *next = end + 1;
      return line;
    }
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
}

std::string Process::Stderr() const {
  std::ifstream err(errPath_);
  std::ostringstream all;
  all << err.rdbuf();
  return all.str();
}

// Describe shows all of stdout but only the last 60 lines of stderr, kept in a bounded deque.
std::string Process::Describe() {
  std::ostringstream s;
  s << "==== " << name_ << " (pid " << pid_ << ") stdout:\n";
  for (const auto& l : log_.Lines()) s << l << "\n";
  std::ifstream err(errPath_);
  std::deque<std::string> tail;
  for (std::string l; std::getline(err, l);) {
    tail.push_back(l);
    if (tail.size() > 60) tail.pop_front();
  }
  s << "==== " << name_ << " stderr (last " << tail.size() << " lines):\n";
  for (const auto& l : tail) s << l << "\n";
  return s.str();
}

// mkstemp only reserves a unique name; its descriptor is closed because Process reopens the file
// by path. The inner scope destroys the Process, joining its reader, before the file is removed. A
// missing program starts no child, so the status is nullopt at once.
Outcome RunToEnd(const std::string& binary, const std::vector<std::string>& args, const ProcessOptions& options,
            std::chrono::milliseconds timeout) {
  std::string errPath = (fs::path(::testing::TempDir()) / "run-stderr-XXXXXX").string();
  int fd = mkstemp(errPath.data());
  if (fd >= 0) close(fd);
  Outcome o;
  {
    Process p("run", binary, args, errPath, options);
    o.status = p.Wait(timeout);
    // On a time-out, `o.status` already holds nullopt from the first Wait; the kill and the second
    // Wait only reap the child.
    if (p.Running()) p.Signal(SIGKILL);
    p.Wait(10s);
    o.out = p.Stdout();
    o.err = p.Stderr();
  }
  fs::remove(errPath);
  return o;
}

// The system directories are searched after PATH. Empty segments are skipped by the check end >
// start, and `<=` lets the last segment be tried. For example, PATH "/a::/b" tries "/a", then
// "/b", then the fixed directories.
std::string FindTool(const std::string& name) {
  std::string dirs = getenv("PATH") ? getenv("PATH") : "";
  dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return "";
}

// The command runs through the shell with popen, and only its standard output is captured. pclose
// is nonzero for a nonzero exit or a death by signal. Every trailing newline is stripped, not only
// the last one.
std::optional<std::string> Shell(const std::string& command, std::string* failure) {
  FILE* f = popen(command.c_str(), "r");
  if (!f) return std::nullopt;
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  const bool ok = pclose(f) == 0;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  if (ok) return out;
  if (failure) *failure = out;
  return std::nullopt;
}

}  // namespace testsupport
