// support.hpp - what every fuzz target shares: a private directory tree, guarded system
// calls, and a way back from the process-ending paths of the code under test
//
// The project's code is linked with its calls of exit, fopen, open, rename, unlink,
// mkdir, rmdir, utime, system, fork, execv and execvp renamed to the fuzz_* functions
// below (fuzz/hooked.syms). Outside a target_scope they do what the originals do. Inside
// one:
//   - exit throws exit_called, so a fatal log record ends the input, not the fuzzer;
//   - a file touched outside the sandbox is refused (EACCES) or, where no input should
//     ever reach outside it, reported as a finding (abort), as the target's policy says;
//   - system() runs nothing: the command is checked by the target's command check;
//   - a rename must also pass the target's rename check, when it has one;
//   - fork and exec are findings: no input should start a process.
// Log records go nowhere unless KESTD_FUZZ_LOG names the console threshold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// exit_called - thrown by exit() inside a target_scope.
struct exit_called {
  int status;
};

enum class outside { deny, finding };

// A command check returns an empty string for a command that may run, else the reason;
// a rename check the same for a rename inside the sandbox.
using command_check = std::string (*)(const char* command);
using rename_check = std::string (*)(const char* from, const char* to);

struct policy {
  outside reads = outside::finding;
  outside writes = outside::finding;
  command_check commands = nullptr; // null: any system() call is a finding
  rename_check renames = nullptr;   // null: any rename inside the sandbox may happen
};

// init - make the sandbox (under $TMPDIR), enter it, set the policy, quiet the log. The
// fuzzer's own paths on the command line (corpus directories, inputs, artifact prefix)
// are made absolute first, and the artifacts go to the directory the target was started
// in unless the command line says otherwise.
void init(int* argc, char*** argv, const char* name, const policy& p);

// root - the sandbox directory (absolute, no symbolic links).
const std::string& root();
// in_root - root() + "/" + rel.
std::string in_root(std::string_view rel);

// target_scope - the guards are on while one of these lives.
class target_scope {
public:
  target_scope();
  ~target_scope();
  target_scope(const target_scope&) = delete;
  target_scope& operator=(const target_scope&) = delete;
};

// quiet_log - the log threshold for the console after a settings_reset().
void quiet_log();

// finding - report a fault of the code under test and abort (libFuzzer saves the input).
[[noreturn]] void finding(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// write_file, make_dir - fixtures; a failure here is the harness's, so it aborts.
void write_file(const std::string& path, std::string_view data);
void make_dir(const std::string& path);
// wipe - remove everything below dir (dir itself stays).
void wipe(const std::string& dir);

// load_config - settings_reset, readcfg_reset, then readcfg of text as a file in the
// sandbox; a configuration the reader refuses is a harness error (abort).
void load_config(const std::string& text);

// open_fds - the descriptors open now, in order.
std::vector<int> open_fds();
// check_fds - the descriptors open now must be those of `before': a leaked descriptor, or
// one closed that the code under test did not own, is a finding.
void check_fds(const std::vector<int>& before);

// received_rename - the rename check of the targets that receive files into in/secure and
// in/insecure: only a pair's data file moves, within its inbound, to a name that is not
// shaped like a pair's (which would let a remote plant one). Besides, a hold or try file
// may take the place of its old self from NAME.PID.new beside it.
std::string received_rename(const char* from, const char* to);

// text_of - the input as a NUL-terminated string, cut at max bytes and at its first NUL.
std::string text_of(const uint8_t* data, size_t size, size_t max);

} // namespace fuzz
