// POSIX part of the child process of kcwrap-info: fork and exec of the program itself.
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kc::os {

bool StartSelf(const char* option, const std::vector<std::string>& arguments, ChildProcess* child,
               std::string* error) {
  char program[4096];
  const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
  if (length <= 0) {
    *error = std::string("cannot read its own path: ") + std::strerror(errno);
    return false;
  }
  program[length] = '\0';
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    *error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
  // The child's end, without close-on-exec, under a number that the child is told.
  const int channel = fcntl(ends[1], F_DUPFD, 3);
  if (channel < 0) {
    *error = std::string("cannot make a pipe: ") + std::strerror(errno);
    close(ends[0]);
    close(ends[1]);
    return false;
  }
  close(ends[1]);
  // Everything the child needs is made before the fork: after it, only calls safe there.
  std::vector<std::string> words{program, option, std::to_string(channel)};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(ends[0]);
    if (dup2(2, 1) == 1) execv(program, argv.data());
    _exit(127);
  }
  const int forkError = errno;
  close(channel);
  if (pid < 0) {
    close(ends[0]);
    *error = std::string("cannot start a process: ") + std::strerror(forkError);
    return false;
  }
  child->process = pid;
  child->pipe = ends[0];
  return true;
}

size_t ReadFromChild(const ChildProcess& child, char* buffer, size_t size) {
  for (;;) {
    const ssize_t n = read(static_cast<int>(child.pipe), buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return 0;
  }
}

void KillChild(const ChildProcess& child) {
  if (child.process > 0) kill(static_cast<pid_t>(child.process), SIGKILL);
}

ChildEnd WaitForChild(ChildProcess& child) {
  ChildEnd end;
  int status = 0;
  pid_t ended = -1;
  do {
    ended = waitpid(static_cast<pid_t>(child.process), &status, 0);
  } while (ended < 0 && errno == EINTR);
  if (child.pipe >= 0) close(static_cast<int>(child.pipe));
  child.pipe = -1;
  if (ended < 0) {
    end.how = "unknown";
    return end;
  }
  if (WIFEXITED(status)) {
    end.exited = true;
    end.code = static_cast<unsigned long>(WEXITSTATUS(status));
    end.how = "exit code " + std::to_string(end.code);
  } else if (WIFSIGNALED(status)) {
    end.code = static_cast<unsigned long>(WTERMSIG(status));
    const char* name = sigabbrev_np(WTERMSIG(status));
    end.how = "signal " + std::to_string(end.code) + (name != nullptr ? std::string(" (SIG") + name + ")" : std::string());
  }
  return end;
}

void EndAtOnceOnCrash() {
  // A signal that nothing handles ends the process, as it should.
}

bool WriteToParent(const std::string& channel, const char* data, size_t size) {
  char* end = nullptr;
  const long fd = std::strtol(channel.c_str(), &end, 10);
  if (channel.empty() || *end != '\0' || fd < 3) return false;
  // Programs that a module starts do not inherit it: the parent sees the pipe's end when this
  // process ends, not when they do. Set before the first message, before any module is loaded.
  static const bool kept = fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC) == 0;
  (void)kept;
  while (size > 0) {
    const ssize_t n = write(static_cast<int>(fd), data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace kc::os
