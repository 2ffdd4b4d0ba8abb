// A program run through the shell as a user runs it, for the tests of the
// command-line tools (POSIX only): its exit status and what it printed.
#pragma once

#include <sys/wait.h>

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

}  // namespace gpbus::test
