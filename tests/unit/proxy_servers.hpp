// proxy_servers.hpp - loopback peers for the proxy and SOCKS tests
//
// temp_dir          a private directory, removed with its contents
// listen_loopback   a listening socket on 127.0.0.1 (or ::1) with a kernel-chosen port
// loopback, loopback6, target_of  socket addresses of 127.0.0.1 and ::1, as targets
// echo_target       a listener that echoes every byte on every connection (the far end)
// scripted_peer     accepts one connection and runs a test's function on it (a thread)
// server_process    a program started in its own process group, stopped at the end
// tinyproxy_server  Debian's tinyproxy in the foreground with a configuration of ours
// danted_server     Debian's danted in the foreground with a configuration of ours
// system_user       a throwaway login with a password (SOCKS5 user name method)
//
// Threads started here block every signal, so signals sent to the test reach the main
// thread, where h_connect waits.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/https.hpp"

namespace pxtest {

// block_all_signals - for threads of the test's peers.
inline void block_all_signals() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

// temp_dir - mkdtemp under /tmp; removed with everything in it.
class temp_dir {
public:
  temp_dir() {
    char tmpl[] = "/tmp/kestd-proxy-XXXXXX";
    if (mkdtemp(tmpl)) path_ = tmpl;
    chmod(path_.c_str(), 0755);
  }
  ~temp_dir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// listen_loopback - listening socket on 127.0.0.1 (AF_INET6: ::1); the port goes to *port.
inline int listen_loopback(int* port, int backlog = 16, int family = AF_INET) {
  int fd = socket(family, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (family == AF_INET6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_addr = in6addr_loopback;
    len = sizeof *s6;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *sa;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  *port = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port); // same place in both
  return fd;
}

// free_port - a loopback port nobody listens on right now.
inline int free_port() {
  int port = 0;
  int fd = listen_loopback(&port);
  close(fd);
  return port;
}

// loopback - 127.0.0.1:port as a socket address.
inline sockaddr_in loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return sa;
}

// loopback6 - [::1]:port as a socket address.
inline sockaddr_in6 loopback6(int port) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  sa.sin6_port = htons(static_cast<uint16_t>(port));
  return sa;
}

// target_of - a socket address as a target of h_connect.
template <typename Sockaddr>
connect_target target_of(const Sockaddr& sa) {
  connect_target t;
  t.addr.from(reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  return t;
}

// read_exact - n bytes within timeout_ms; fewer when the peer closes or time runs out.
inline std::string read_exact(int fd, size_t n, int timeout_ms = 5000) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out.size() < n) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    end - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) continue;
    char buf[512];
    ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// read_until - bytes up to and including the marker (or what came before a close).
inline std::string read_until(int fd, const std::string& marker, int timeout_ms = 5000) {
  std::string out;
  while (out.size() < 4096 &&
         (out.size() < marker.size() ||
          out.compare(out.size() - marker.size(), marker.size(), marker) != 0)) {
    std::string c = read_exact(fd, 1, timeout_ms);
    if (c.empty()) break;
    out += c;
  }
  return out;
}

inline void send_bytes(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// echo_check - send a line through fd and expect it back; true when it came back whole.
inline bool echo_check(int fd, const std::string& line = "ping through the tunnel\n") {
  send_bytes(fd, line);
  return read_exact(fd, line.size()) == line;
}

// echo_target - echoes on every connection until destroyed.
class echo_target {
public:
  echo_target() {
    listen_fd_ = listen_loopback(&port_);
    if (pipe(stop_) != 0) stop_[0] = stop_[1] = -1;
    thread_ = std::thread([this] { run(); });
  }
  ~echo_target() {
    if (stop_[1] >= 0 && write(stop_[1], "x", 1) < 0) {
    }
    thread_.join();
    for (int fd : {listen_fd_, stop_[0], stop_[1]})
      if (fd >= 0) close(fd);
  }
  echo_target(const echo_target&) = delete;
  echo_target& operator=(const echo_target&) = delete;
  int port() const { return port_; }
  int connections() const { return connections_; }

private:
  void run() {
    block_all_signals();
    std::vector<int> clients;
    for (;;) {
      std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
      for (int c : clients) fds.push_back({c, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
      if (fds[0].revents) break;
      int fresh = -1;
      if (fds[1].revents & POLLIN) {
        fresh = accept(listen_fd_, nullptr, nullptr);
        if (fresh >= 0) ++connections_;
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        char buf[1024];
        ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
        if (n > 0) {
          send_bytes(fds[i].fd, std::string(buf, static_cast<size_t>(n)));
        } else {
          close(fds[i].fd);
          fds[i].fd = -1;
        }
      }
      std::vector<int> still;
      for (size_t i = 2; i < fds.size(); ++i)
        if (fds[i].fd >= 0) still.push_back(fds[i].fd);
      if (fresh >= 0) still.push_back(fresh);
      clients.swap(still);
    }
    for (int c : clients) close(c);
  }

  int listen_fd_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// scripted_peer - accepts one connection and hands it to the script; keeps what the
// script recorded of the conversation in received().
class scripted_peer {
public:
  using script = std::function<void(int fd, std::string& received)>;
  explicit scripted_peer(script fn, int family = AF_INET) : fn_(std::move(fn)) {
    listen_fd_ = listen_loopback(&port_, 16, family);
    thread_ = std::thread([this] { run(); });
  }
  ~scripted_peer() { join(); }
  scripted_peer(const scripted_peer&) = delete;
  scripted_peer& operator=(const scripted_peer&) = delete;
  int port() const { return port_; }
  // join - wait for the script to end; then received() is complete.
  void join() {
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
  }
  const std::string& received() {
    join();
    return received_;
  }

private:
  void run() {
    block_all_signals();
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return;
    int c = accept(listen_fd_, nullptr, nullptr);
    if (c < 0) return;
    fn_(c, received_);
    close(c);
  }

  script fn_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::string received_;
  std::thread thread_;
};

// server_process - a program in its own process group; the group is stopped at the end.
class server_process {
public:
  server_process() = default;
  ~server_process() { stop(); }
  server_process(const server_process&) = delete;
  server_process& operator=(const server_process&) = delete;

  bool start(const std::vector<std::string>& argv, const std::string& output) {
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      setpgid(0, 0);
      int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
      }
      int null = open("/dev/null", O_RDONLY);
      if (null >= 0) dup2(null, 0);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    setpgid(pid_, pid_);
    return true;
  }

  bool running() {
    if (pid_ <= 0) return false;
    int status;
    return waitpid(pid_, &status, WNOHANG) == 0;
  }

  void stop() {
    if (pid_ <= 0) return;
    killpg(pid_, SIGTERM);
    int status;
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, &status, WNOHANG) != 0) break;
      usleep(50000);
      if (i == 99) {
        killpg(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    killpg(pid_, SIGKILL); // helpers left in the group
    pid_ = -1;
  }

private:
  pid_t pid_ = -1;
};

// wait_listening - true once something accepts on 127.0.0.1:port (while proc runs).
inline bool wait_listening(int port, server_process& proc, int timeout_ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (!proc.running()) return false;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = loopback(port);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    close(fd);
    if (rc == 0) return true;
    usleep(20000);
  }
  return false;
}

inline bool executable(const char* path) { return access(path, X_OK) == 0; }

inline const char TINYPROXY[] = "/usr/bin/tinyproxy";
inline const char DANTED[] = "/usr/sbin/danted";

// tinyproxy_server - tinyproxy on a free loopback port; extra lines go into its
// configuration (BasicAuth, ConnectPort, ...).
class tinyproxy_server {
public:
  tinyproxy_server(const temp_dir& dir, const std::string& extra) {
    port_ = free_port();
    log_ = dir.file("tinyproxy.log");
    std::string conf = dir.file("tinyproxy.conf");
    write_file(conf, "Port " + std::to_string(port_) +
                         "\n"
                         "Listen 127.0.0.1\n"
                         "Timeout 30\n"
                         "LogFile \"" + log_ + "\"\n"
                         "LogLevel Info\n"
                         "PidFile \"" + dir.file("tinyproxy.pid") + "\"\n"
                         "MaxClients 20\n"
                         "Allow 127.0.0.1\n" + extra);
    ok_ = proc_.start({TINYPROXY, "-d", "-c", conf}, dir.file("tinyproxy.out")) &&
          wait_listening(port_, proc_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  std::string log() const { return read_file(log_); }

private:
  server_process proc_;
  int port_ = 0;
  bool ok_ = false;
  std::string log_;
};

// danted_server - danted on a free loopback port with the given SOCKS methods; rules go
// before the rule that lets loopback clients connect to loopback targets.
class danted_server {
public:
  danted_server(const temp_dir& dir, const std::string& socksmethods, const std::string& rules) {
    port_ = free_port();
    log_ = dir.file("danted.log");
    std::string conf = dir.file("danted.conf");
    std::string users;
    if (geteuid() == 0) users = "user.privileged: root\nuser.unprivileged: nobody\n";
    write_file(conf, "logoutput: " + log_ +
                         "\n"
                         "internal: 127.0.0.1 port = " + std::to_string(port_) +
                         "\n"
                         "external: 127.0.0.1\n"
                         "clientmethod: none\n"
                         "socksmethod: " + socksmethods + "\n" + users +
                         "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n" + rules +
                         "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n"
                         "  command: connect\n  log: error connect\n}\n");
    ok_ = proc_.start({DANTED, "-f", conf, "-p", dir.file("danted.pid"), "-N", "1"},
                      dir.file("danted.out")) &&
          wait_listening(port_, proc_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  std::string log() const { return read_file(log_); }

private:
  server_process proc_;
  int port_ = 0;
  bool ok_ = false;
  std::string log_;
};

// system_user - a login without a home and shell, with a password; removed at the end.
// Needs root; ok() tells whether it exists.
class system_user {
public:
  system_user(const std::string& name, const std::string& password) : name_(name) {
    if (geteuid() != 0) return;
    // useradd may find the user database locked by a parallel test for a moment
    for (int i = 0; i < 20 && !ok_; ++i) {
      ok_ = run("useradd -M -N -s /usr/sbin/nologin '" + name_ + "'") == 0;
      if (!ok_) usleep(200000);
    }
    if (!ok_) return;
    created_ = true;
    ok_ = false;
    for (int i = 0; i < 20 && !ok_; ++i) {
      ok_ = run("echo '" + name_ + ":" + password + "' | chpasswd") == 0;
      if (!ok_) usleep(200000);
    }
  }
  ~system_user() {
    for (int i = 0; created_ && i < 20; ++i) {
      if (run("userdel '" + name_ + "'") == 0) break;
      usleep(200000);
    }
  }
  system_user(const system_user&) = delete;
  system_user& operator=(const system_user&) = delete;
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

private:
  static int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }
  std::string name_;
  bool ok_ = false;
  bool created_ = false;
};

} // namespace pxtest
