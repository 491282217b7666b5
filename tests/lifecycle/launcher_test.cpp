// The launcher through the real executable, on a virtual display with a
// window manager (openbox) and a system tray (trayer): one instance, the
// engine and the window as children, the tray's Quit ending both trees.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_run.h"
#include "support/http_probe.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child of `parent` and its command line.
struct Child {
  // Process id, taken from the name of the /proc entry.
  int pid;
  // The command line with each NUL separator turned into a space, so every argument after the
  // first is preceded by a space and the whole ends with one.
  std::string args;
};

// Lists the processes whose parent is `parent` by reading the stat file of every numeric /proc
// entry. A process that ends between the listing and the read leaves an empty line and is skipped.
// Zombies are left out, so an exited child that is not yet reaped does not count.
std::vector<Child> children_of(int parent) {
  std::vector<Child> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    // Skips entries such as self or cpuinfo that name no process.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // State and parent are read after the last ')', since the command name in parentheses may
    // itself hold spaces or ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    // After ')' the line reads like " S 1234 ...": the state letter first, then the parent pid.
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent || state == 'Z')
      continue;
    std::ifstream cmd(e.path() / "cmdline");
    std::string args((std::istreambuf_iterator<char>(cmd)), {});
    for (char& c : args)
      if (c == '\0') c = ' ';
    out.push_back({std::stoi(name), args});
  }
  return out;
}

// Running, and not merely waiting to be reaped.
bool alive(int pid) {
  // A pid whose /proc entry is gone reads no line and counts as ended.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  // The state letter sits two characters after ')', past the space; the size check keeps a short
  // line from being read past its end.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Polls `condition` every 50 ms until `timeout` passes, then checks once more, so a condition that
// turned true during the last sleep still counts; the default wait is 20 s.
template <class F>
bool eventually(F condition, std::chrono::milliseconds timeout = 20s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

// Runs xdotool through env so that DISPLAY is set for that one command, and returns what it
// printed; each call is cut off after 5 s.
std::string xdotool(const std::vector<std::string>& args, const std::string& display) {
  std::vector<std::string> cmd{"env", "DISPLAY=" + display, "xdotool"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  return platform::run_process(cmd, 5s).output;
}

// A virtual display with openbox and a tray for the whole suite.
class Desktop {
 public:
  // `with_tray` false: a desktop whose tray comes later (start_tray()).
  explicit Desktop(bool with_tray = true) {
    // With -displayfd 1, Xvfb picks a free display number itself and prints it on its standard
    // output, which output() then holds; TCP listening is turned off.
    xvfb_ = std::make_unique<ServiceProcess>("/usr/bin/Xvfb",
                                             std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1280x800x24",
                                                                      "-nolisten", "tcp"},
                                             std::map<std::string, std::string>{});
    // Waits up to 10 s for the first digit of that number; the result is not checked, and if no
    // digit came, the second substr below throws std::out_of_range.
    eventually([&] { return xvfb_->output().find_first_of("0123456789") != std::string::npos; }, 10s);
    std::string number = xvfb_->output();
    // Cuts the text after the first run of digits, and the next line drops what precedes it:
    // "\n42\n" gives "\n42", then "42", so the display is ":42".
    number = number.substr(0, number.find_first_not_of("0123456789", number.find_first_of("0123456789")));
    display_ = ":" + number.substr(number.find_first_of("0123456789"));
    // The window manager runs against the new display before any tray is started.
    openbox_ = std::make_unique<ServiceProcess>("/usr/bin/openbox", std::vector<std::string>{}, env());
    if (with_tray) start_tray();
  }

  // Starts trayer docked at the top right, 24 pixels high, then waits up to 10 s until xdotool
  // finds a window of class trayer; the wait's result is not checked.
  void start_tray() {
    trayer_ = std::make_unique<ServiceProcess>(
        "/usr/bin/trayer",
        std::vector<std::string>{"--edge", "top", "--align", "right", "--height", "24", "--SetDockType", "true",
                                 "--SetPartialStrut", "true"},
        env());
    eventually([&] { return !xdotool({"search", "--class", "trayer"}, display_).empty(); }, 10s);
  }

  const std::string& display() const { return display_; }

 private:
  std::map<std::string, std::string> env() const { return {{"DISPLAY", display_}}; }

  // Members are destroyed in reverse order of declaration, so the tray and the window manager stop
  // before the X server they talk to.
  std::unique_ptr<ServiceProcess> xvfb_, openbox_, trayer_;
  std::string display_;
};

// Shares one Desktop across the suite and gives each test a fresh home folder, a fresh port and an
// empty set of seen children.
class Launcher : public ::testing::Test {
 protected:
  // Created once before the first test and deleted after the last, so every test runs on the same
  // display.
  static void SetUpTestSuite() { desktop_ = new Desktop(); }
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }

  // Each test takes a port of its own from free_port().
  void SetUp() override { port_ = free_port(); }

  // Children left by a failed test are ended with their groups.
  void TearDown() override {
    // A negative pid signals the whole process group whose id is that pid, so a child goes
    // together with the descendants in its group; seen_ holds only children found through child().
    for (int pid : seen_)
      ::kill(-pid, SIGKILL);
  }

  std::map<std::string, std::string> env(bool with_display = true, const Desktop* desktop = nullptr) const {
    auto e = service_env(home_, port_);
    // with_display false sets DISPLAY to an empty value; otherwise the display of the given
    // desktop is used, or the suite's when none is given.
    e["DISPLAY"] = with_display ? (desktop ? desktop : desktop_)->display() : "";
    e["WAYLAND_DISPLAY"] = "";
    e["QT_QPA_PLATFORM"] = "";
    return e;
  }

  std::unique_ptr<ServiceProcess> start(std::vector<std::string> args = {}, bool with_display = true) {
    return std::make_unique<ServiceProcess>(QUORVEL_EXE, std::move(args), env(with_display));
  }

  // The launcher's child whose command line holds `mode`, or 0.
  int child(const ServiceProcess& launcher, const std::string& mode) {
    // Every match is recorded in seen_ so that TearDown can end its group; the first match in
    // /proc order wins.
    for (const Child& c : children_of(launcher.pid())) {
      // The leading space anchors `mode` at the start of an argument, so " --ui" matches the
      // window's command line but not the same letters inside another argument.
      if (c.args.find(" " + mode) != std::string::npos) {
        seen_.insert(c.pid);
        return c.pid;
      }
    }
    return 0;
  }

  // The icon trayer embedded (the launcher's other windows are 1 × 1).
  std::string tray_icon() const {
    // Scans the ids xdotool prints, one per line, for windows whose class name matches the
    // anchored pattern exactly, and keeps the last one not reported as 1x1.
    std::string found;
    const std::string ids = xdotool({"search", "--classname", "^quorvel$"}, desktop_->display());
    std::size_t at = 0;
    while (at < ids.size()) {
      const std::size_t end = ids.find('\n', at);
      const std::string id = ids.substr(at, end - at);
      // A last id with no trailing newline is still read: end is npos, substr takes the rest, and
      // at jumps to the end, which ends the loop.
      at = end == std::string::npos ? ids.size() : end + 1;
      if (!id.empty() && xdotool({"getwindowgeometry", id}, desktop_->display()).find("Geometry: 1x1") == std::string::npos)
        found = id;
    }
    return found;
  }

  // Right-click on the icon, then Quit, the menu's last entry. On a busy
  // machine the menu may open after the keys were sent, so the gesture is
  // made again (closing a late menu first) until the launcher has ended.
  void quit_from_tray(ServiceProcess& launcher) {
    const std::string icon = tray_icon();
    // A fatal assertion here returns only from this helper; the calling test goes on to its own
    // checks.
    ASSERT_FALSE(icon.empty());
    for (int attempt = 1; attempt <= 4; ++attempt) {
      // From the second attempt on, Escape first closes any menu that opened after the previous
      // keys were sent.
      if (attempt > 1) xdotool({"key", "Escape"}, desktop_->display());
      // Right-clicks (button 3) at 11,11 inside the icon's window.
      xdotool({"mousemove", "--window", icon, "11", "11", "click", "3"}, desktop_->display());
      // The wait for the menu grows with each attempt: 700, 1400, 2100 and 2800 ms.
      std::this_thread::sleep_for(attempt * 700ms);
      xdotool({"key", "Up", "Return"}, desktop_->display());
      // After four attempts without an exit the helper returns quietly, and the caller's own
      // wait_exit check reports the failure.
      if (launcher.wait_exit(5s)) return;
    }
  }

  // Set in SetUpTestSuite and deleted in TearDownTestSuite; it is null outside the suite.
  static Desktop* desktop_;
  // A fresh temporary home for each test, handed to service_env() in env().
  TempDir home_;
  int port_ = 0;
  // Pids of the children found by child(), ended in TearDown.
  std::set<int> seen_;
};

Desktop* Launcher::desktop_ = nullptr;

TEST_F(Launcher, BringsUpTheEngineTheWindowAndTheTrayAndQuitEndsBothTrees) {
  auto launcher = start();
  // The tray line is awaited first, and the launcher's output is printed on failure.
  ASSERT_TRUE(eventually([&] { return launcher->output().find("Running in the system tray") != std::string::npos; }))
      << launcher->output();
  ASSERT_TRUE(launcher->wait_ready(port_)) << launcher->output();
  // The engine child is read once the engine answers on port_.
  const int engine = child(*launcher, "--server");
  int window = 0;
  // The window is matched with its full URL, so it must point at this test's port; the assignment
  // inside the lambda keeps the pid for the checks below.
  ASSERT_TRUE(eventually([&] { return (window = child(*launcher, "--ui --url http://localhost:" +
                                                               std::to_string(port_))) != 0; }))
      << launcher->output();
  EXPECT_TRUE(eventually([&] { return !tray_icon().empty(); })) << "the icon sits in the tray";

  // Closing the window ends only the window; a second start hands over to
  // the first, which opens a new one.
  ::kill(window, SIGTERM);
  // children_of leaves out zombies, so this turns true once the window process has ended, even
  // before it is reaped.
  ASSERT_TRUE(eventually([&] { return child(*launcher, "--ui") == 0; }));
  auto second = start();
  // The second instance hands over and must exit with 0 within 10 s.
  EXPECT_EQ(second->wait_exit(10s), 0);
  EXPECT_NE(second->output().find("[Launcher] Quorvel is already running \u2014 showing its window."), std::string::npos)
      << second->output();
  int reopened = 0;
  EXPECT_TRUE(eventually([&] { return (reopened = child(*launcher, "--ui")) != 0; }, 5s));
  // A new pid shows that a new window process was started, not that the old one survived.
  EXPECT_NE(reopened, window);
  const std::string ui_log = read_text(home_ / ".quorvel" / "logs" / "ui.log");
  std::size_t starts = 0;
  // Counts the headers that follow a newline; ++at moves past each match's start so the same
  // header is not found twice. Two windows were opened, so two headers are expected.
  for (std::size_t at = 0; (at = ui_log.find("\n--- UI start ", at)) != std::string::npos; ++at) ++starts;
  EXPECT_EQ(starts, 2u) << ui_log;

  quit_from_tray(*launcher);
  EXPECT_EQ(launcher->wait_exit(15s), 0) << launcher->output();
  // Both the engine and the reopened window must end within 5 s of the launcher's exit.
  EXPECT_TRUE(eventually([&] { return !alive(engine) && !alive(reopened); }, 5s)) << "both trees ended";
  // The engine must no longer answer the ping with 200.
  EXPECT_NE(request(port_, "GET", "/api/ping").status, 200);
}

TEST_F(Launcher, AnEngineAlreadyAnsweringIsReusedAndLeftRunning) {
  // The test starts an engine itself, without a display, on the port the launcher will use.
  ServiceProcess engine(QUORVEL_EXE, {"--server"}, env(false));
  ASSERT_TRUE(engine.wait_ready(port_)) << engine.output();
  auto launcher = start({"--tray"});
  ASSERT_TRUE(eventually([&] { return launcher->output().find("Running in the system tray") != std::string::npos; }))
      << launcher->output();
  EXPECT_NE(launcher->output().find("[Quorvel] Backend already online."), std::string::npos);
  // The launcher starts no engine of its own while one already answers.
  EXPECT_EQ(child(*launcher, "--server"), 0);
  EXPECT_EQ(child(*launcher, "--ui"), 0) << "--tray opens no window";

  quit_from_tray(*launcher);
  EXPECT_EQ(launcher->wait_exit(15s), 0) << launcher->output();
  // Quitting from the tray ends only what the launcher itself started.
  EXPECT_EQ(request(port_, "GET", "/api/ping").status, 200) << "the engine it found keeps running";
}

// At sign-in the desktop's tray may come up after the launcher.
TEST_F(Launcher, ATrayThatComesUpAMomentLaterIsStillUsed) {
  // A second desktop on another display, with no tray for now.
  Desktop late(false);
  // Declared after `late`, so it is destroyed before that desktop's X server stops.
  ServiceProcess launcher(QUORVEL_EXE, {"--tray"}, env(true, &late));
  ASSERT_TRUE(launcher.wait_ready(port_)) << launcher.output();
  // Called only to record the engine in seen_ so that TearDown ends its group; the pid itself is
  // not used.
  child(launcher, "--server");
  // The tray appears only after the engine already answers.
  late.start_tray();
  EXPECT_TRUE(eventually([&] { return launcher.output().find("Running in the system tray") != std::string::npos; }))
      << launcher.output();
  // The launcher must not have fallen back to running without a tray.
  EXPECT_EQ(launcher.output().find("Tray unavailable"), std::string::npos);
  ::kill(launcher.pid(), SIGTERM);
  // SIGTERM must end the launcher with exit status 0.
  EXPECT_EQ(launcher.wait_exit(15s), 0) << launcher.output();
}

// A display named in the environment that nobody serves (a stale DISPLAY)
// leaves the launcher running the engine without a tray.
TEST_F(Launcher, ADisplayThatCannotBeReachedLeavesTheEngineUpWithoutATray) {
  auto e = env();
  // A display number derived from the port, e.g. port 8123 gives 8123 % 90 = 23, so ":923"; no X
  // server is started for it.
  e["DISPLAY"] = ":" + std::to_string(900 + port_ % 90);
  ServiceProcess launcher(QUORVEL_EXE, {"--tray"}, e);
  ASSERT_TRUE(launcher.wait_ready(port_)) << launcher.output();
  // The engine comes up although the display cannot be opened.
  const int engine = child(launcher, "--server");
  EXPECT_TRUE(eventually([&] { return launcher.output().find("[Launcher] Tray unavailable") != std::string::npos; }))
      << launcher.output();
  ::kill(launcher.pid(), SIGTERM);
  EXPECT_EQ(launcher.wait_exit(15s), 0) << launcher.output();
  // The engine the launcher started must end along with it.
  EXPECT_TRUE(eventually([&] { return !alive(engine); }, 5s));
}

// Another program answering on the port (not with the engine's ping).
class ForeignServer {
 public:
  // Listens on loopback at `port` and, from a background thread, answers every connection with the
  // same plain-text 200 reply.
  explicit ForeignServer(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // htons and htonl put the port and the address in network byte order.
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    // Serves one connection at a time: one read of up to 4096 bytes, the reply, then close; the
    // loop ends when accept fails.
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        [[maybe_unused]] auto n = ::read(c, buf, sizeof buf);
        // A 200 status whose body is not the engine's ping answer, so the status alone does not
        // tell this server from the engine.
        const std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nOllama is running";
        [[maybe_unused]] auto w = ::write(c, answer.data(), answer.size());
        ::close(c);
      }
    });
  }
  // shutdown makes the accept blocked in the thread fail, which ends its loop, so join returns.
  ~ForeignServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

 private:
  int fd_ = -1;
  std::thread thread_;
};

TEST_F(Launcher, AForeignServerOnThePortGivesTheAlertAndExitOne) {
  // Constructed before the launcher, so the port is already taken when the launcher starts.
  ForeignServer other(port_);
  // Without a display the alert is a console line.
  auto launcher = start({}, false);
  // Exit status 1 is expected within 15 s.
  EXPECT_EQ(launcher->wait_exit(15s), 1) << launcher->output();
  const std::string out = launcher->output();
  EXPECT_NE(out.find("[Quorvel Inference] Quorvel couldn't start because port " + std::to_string(port_) +
                     " is already in use \u2014 most likely by Ollama.\n\nPlease quit Ollama"),
            std::string::npos)
      << out;
  // Besides the alert, the launcher must report that no engine came up on the port.
  EXPECT_NE(out.find("[Launcher] Engine did not come up on http://localhost:" + std::to_string(port_) + ". Exiting."),
            std::string::npos);
  EXPECT_EQ(child(*launcher, "--server"), 0);
}

}  // namespace
}  // namespace quorvel::test
