// A program run through the shell as a user runs it, for the tests of the
// command-line tools (POSIX only): its exit status and what it printed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace gpbus::test {

struct Result {
  int exit_status = -1;
  std::string out;
  std::string err;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// One word for the shell, whatever it holds.
inline std::string Quote(const std::string& a) {
  std::string quoted = "'";
  for (char c : a) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// program with args, each word quoted; env holds NAME=value pairs set for
// it alone; standard input from the file input when one is named. Its
// output goes through temporary files named after stem: programs run at
// once from several threads each need a stem of their own.
inline Result RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& env,
                         const std::string& input = "", const std::string& stem = "run") {
  std::string command;
  for (const auto& [name, value] : env) command += name + "=" + Quote(value) + " ";
  command += program;
  for (const std::string& a : args) command += " " + Quote(a);
  const std::string out = TempPath(stem + "-out"), err = TempPath(stem + "-err");
  command += " >" + out + " 2>" + err;
  if (!input.empty()) command += " <" + Quote(input);
  const int status = std::system(command.c_str());
  Result r;
  r.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  std::remove(out.c_str());
  std::remove(err.c_str());
  return r;
}

// program with args started with its standard output on a pipe (standard
// input and error on /dev/null), env set for it alone: the child's pid,
// and in *out the pipe's reading end; -1 when it could not start.
inline int StartWithOutput(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::pair<std::string, std::string>>& env, int* out) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], 1);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 2);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  *out = pipe_fds[0];
  return pid;
}

// What a child writes on fd, until it holds want (true) or the output ends
// (false); what came is in *seen.
inline bool ReadUntilLine(int fd, const std::string& want, std::string* seen) {
  char buffer[4096];
  while (seen->find(want) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) return false;  // a guard against a hang only
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    seen->append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace gpbus::test
