// The tray program watched and driven through its remote interface by real
// clients: curl, promtool and a headless chromium, against a running
// instance on the offscreen platform with its own configuration folder and
// an identifier unique to the run.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/browser_session.h"
#include "tests/tools/child_process.h"
#include "tests/tools/free_port.h"

namespace quellvox {
namespace {

using testing_tools::BrowserSession;
using testing_tools::ChildProcess;
using testing_tools::FreeLoopbackPort;
using testing_tools::ReadFileText;
using testing_tools::RunToEnd;
namespace fs = std::filesystem;

struct Answer {
  int Status = 0;
  std::string Body;
};

class ControlProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    id_ = "#ctl" + std::to_string(::getpid()) + "x" + std::to_string(random() % 100000);
    dir_ = fs::temp_directory_path() / ("quellvox-control-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(random() % 100000));
    fs::create_directories(dir_ / "config");
    env_ = {{"XDG_CONFIG_HOME", (dir_ / "config").string()}, {"QT_QPA_PLATFORM", "offscreen"}};
    port_ = FreeLoopbackPort();
  }
  void TearDown() override {
    if (program_) {
      program_->Signal(SIGTERM);
      program_->Wait(std::chrono::seconds(20));
    }
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  int Reg(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> argv{QUELLVOX_REG};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string outPath = (dir_ / "reg.out").string();
    const int code = RunToEnd(argv, env_, outPath, "");
    if (out != nullptr) {
      *out = ReadFileText(outPath);
      while (!out->empty() && out->back() == '\n') out->pop_back();
    }
    return code;
  }

  // Starts the program with its interface on `port` and waits for its
  // trace of the interface's state.
  bool StartProgram(int port) {
    if (Reg({"set", "Quellvox\\" + id_, "ControlPort", "--dword", std::to_string(port)}) != 0) return false;
    program_ = std::make_unique<ChildProcess>(std::vector<std::string>{QUELLVOX_PROGRAM, id_}, env_, "",
                                              (dir_ / "program.err").string());
    for (int i = 0; i < 3000; ++i) {
      if (ReadFileText((dir_ / "program.err").string()).find("::Control ") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string Token() {
    std::string token;
    Reg({"token", "show", id_}, &token);
    return token;
  }

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  Answer Curl(std::vector<std::string> args) {
    const std::string bodyPath = (dir_ / "curl.body").string();
    const std::string codePath = (dir_ / "curl.code").string();
    std::vector<std::string> argv{"/usr/bin/curl", "-s", "--max-time", "30", "-o", bodyPath, "-w", "%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunToEnd(argv, env_, codePath, "");
    return Answer{std::atoi(ReadFileText(codePath).c_str()), ReadFileText(bodyPath)};
  }

  Answer Authorised(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> args{"-X", method, "-H", "Authorization: Bearer " + Token(), Url(path)};
    if (!body.empty()) {
      args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    }
    return Curl(args);
  }

  // Asks /health until it gives `status`, for at most 30 s (a loaded machine).
  Answer HealthUntil(int status) {
    Answer a;
    for (int i = 0; i < 300; ++i) {
      a = Curl({Url("/health")});
      if (a.Status == status) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return a;
  }

  std::string CompleteSettings() const {
    return R"({"CaptureSource": "Quellvox Virtual Capture 1", "TitleEngines": ["Engine 1"], "RegionName": "Lower",
               "UseLine1": true, "From4Line1": "Stereo#2", "To4Line1": "Stereo#1"})";
  }

  std::string id_;
  fs::path dir_;
  std::map<std::string, std::string> env_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> program_;
};

TEST_F(ControlProcess, IsWatchedAndDrivenFromCurlAndPromtool) {
  ASSERT_TRUE(StartProgram(port_));
  Answer status = Curl({Url("/api/v1/status")});
  ASSERT_EQ(status.Status, 200);
  EXPECT_NE(status.Body.find("\"running\":false"), std::string::npos);
  EXPECT_EQ(HealthUntil(503).Body.find("stopped") != std::string::npos, true);

  // A start with incomplete settings: the tray program's own question as the reason.
  Answer start = Authorised("POST", "/api/v1/start");
  EXPECT_EQ(start.Status, 409);
  EXPECT_NE(start.Body.find("Wrang configuration."), std::string::npos) << start.Body;

  ASSERT_EQ(Authorised("PATCH", "/api/v1/settings", CompleteSettings()).Status, 200);
  start = Authorised("POST", "/api/v1/start");
  ASSERT_EQ(start.Status, 200) << start.Body;
  EXPECT_EQ(Authorised("POST", "/api/v1/start").Status, 409);  // Start is disabled while it runs
  EXPECT_EQ(HealthUntil(200).Status, 200);

  const Answer metrics = Curl({Url("/metrics")});
  ASSERT_EQ(metrics.Status, 200);
  EXPECT_NE(metrics.Body.find("quellvox_line_floor_gain_db{instance=\"" + id_ + "\",line=\"1\"}"), std::string::npos);
  EXPECT_NE(metrics.Body.find("quellvox_engine_frames_skipped_total{engine=\"Engine 1\""), std::string::npos);
  EXPECT_NE(metrics.Body.find("quellvox_engine_clock_slips_total{engine=\"Engine 1\",instance=\"" + id_ + "\"} 0"),
            std::string::npos);
  // The frames relayed to the engine go up while it runs.
  const auto relayed = [&] {
    const std::string body = Curl({Url("/metrics")}).Body;
    const std::string name = "quellvox_engine_frames_relayed_total{engine=\"Engine 1\",instance=\"" + id_ + "\"} ";
    const size_t at = body.find(name);
    return at == std::string::npos ? -1.0 : std::atof(body.c_str() + at + name.size());
  };
  const double firstRelayed = relayed();
  EXPECT_GE(firstRelayed, 0.0);
  bool grew = false;
  for (int i = 0; i < 300 && !grew; ++i) {
    grew = relayed() > firstRelayed;
    if (!grew) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(grew);
  // Loudness per plane the engines receive, the line's own among them.
  for (const char* name : {"momentary_lufs", "short_term_lufs", "integrated_lufs", "range_lu", "true_peak_max_dbtp"}) {
    EXPECT_NE(metrics.Body.find("quellvox_loudness_" + std::string(name) + "{instance=\"" + id_ + "\",plane=\"1\"} "),
              std::string::npos)
        << name;
  }
  status = Curl({Url("/api/v1/status")});
  EXPECT_NE(status.Body.find("\"loudness\":{\"blocksDropped\":"), std::string::npos) << status.Body;
  EXPECT_NE(status.Body.find("\"plane\":1,\"rangeLu\":"), std::string::npos) << status.Body;
  {
    std::ofstream((dir_ / "metrics.txt").string()) << metrics.Body;
    const int code = RunToEnd({"/bin/sh", "-c", "promtool check metrics < \"$0\"", (dir_ / "metrics.txt").string()},
                              env_, (dir_ / "promtool.out").string(), (dir_ / "promtool.err").string());
    EXPECT_EQ(code, 0) << ReadFileText((dir_ / "promtool.err").string()) << ReadFileText((dir_ / "promtool.out").string());
  }

  // A change of the layer while it runs needs a restart; with one it goes through.
  EXPECT_EQ(Authorised("PATCH", "/api/v1/settings", R"({"RegionName": "Upper"})").Status, 409);
  Answer restarted = Authorised("PATCH", "/api/v1/settings?restart=1", R"({"RegionName": "Upper"})");
  EXPECT_EQ(restarted.Status, 200);
  EXPECT_NE(restarted.Body.find("\"restarted\":true"), std::string::npos);
  // A mixer change reaches the running pump without one.
  restarted = Authorised("PATCH", "/api/v1/settings", R"({"DecreaseDB": 6})");
  EXPECT_NE(restarted.Body.find("\"restarted\":false"), std::string::npos);
  std::string stored;
  Reg({"get", "Quellvox\\" + id_, "RegionName"}, &stored);
  EXPECT_EQ(stored, "Upper");
  Reg({"get", "Quellvox\\" + id_, "DecreaseDB"}, &stored);
  EXPECT_EQ(stored, "6");

  EXPECT_EQ(Authorised("POST", "/api/v1/reset-skips").Status, 200);
  EXPECT_EQ(Authorised("POST", "/api/v1/stop").Status, 200);
  // The first answer after the stop already says so, whatever the run before it last reported.
  const Answer health = Curl({Url("/health")});
  EXPECT_EQ(health.Status, 503);
  EXPECT_NE(health.Body.find("stopped"), std::string::npos) << health.Body;
}

struct BadRequest {
  const char* Name;
  std::vector<std::string> Args;  // curl arguments before the path; TOKEN stands for the real one
  const char* Path;
  int Status;
};

TEST_F(ControlProcess, AnswersEveryMalformedRequestWithA4xxAndChangesNothing) {
  ASSERT_TRUE(StartProgram(port_));
  const std::string token = Token();
  const std::string before = Authorised("GET", "/api/v1/settings").Body;
  const std::string big(70 * 1024, ' ');
  const std::string json = "Content-Type: application/json";
  const std::vector<BadRequest> rows = {
      {"StartWithoutToken", {"-X", "POST"}, "/api/v1/start", 401},
      {"StartWithWrongToken", {"-X", "POST", "-H", "Authorization: Bearer 00000000000000000000000000000000"},
       "/api/v1/start", 401},
      {"StartFromAnotherSitesPage", {"-X", "POST", "-H", "Authorization: Bearer TOKEN", "-H",
                                     "Origin: http://evil.example"}, "/api/v1/start", 403},
      {"SettingsWithoutToken", {}, "/api/v1/settings", 401},
      {"StartByGet", {"-H", "Authorization: Bearer TOKEN"}, "/api/v1/start", 405},
      {"UnknownPath", {}, "/api/v1/launch", 404},
      {"QueryOnStatus", {}, "/api/v1/status?x=1", 400},
      {"EventsWithoutUpgrade", {"-H", "Authorization: Bearer TOKEN"}, "/api/v1/events", 426},
      {"NotJson", {"-X", "PATCH", "-H", "Authorization: Bearer TOKEN", "-H", json, "--data-binary", "{"},
       "/api/v1/settings", 400},
      {"FormBody", {"-X", "PATCH", "-H", "Authorization: Bearer TOKEN", "--data-binary", "{\"DecreaseDB\": 3}"},
       "/api/v1/settings", 415},
      {"UnknownSetting", {"-X", "PATCH", "-H", "Authorization: Bearer TOKEN", "-H", json, "--data-binary",
                          "{\"DecreaseDB\": 3, \"Nope\": 1}"}, "/api/v1/settings", 400},
      {"OutOfRange", {"-X", "PATCH", "-H", "Authorization: Bearer TOKEN", "-H", json, "--data-binary",
                      "{\"DecreaseDB\": 25}"}, "/api/v1/settings", 400},
      {"PartialPut", {"-X", "PUT", "-H", "Authorization: Bearer TOKEN", "-H", json, "--data-binary",
                      "{\"DecreaseDB\": 3}"}, "/api/v1/settings", 400},
      {"BadRestartQuery", {"-X", "PATCH", "-H", "Authorization: Bearer TOKEN", "-H", json, "--data-binary",
                           "{\"DecreaseDB\": 3}"}, "/api/v1/settings?restart=maybe", 400},
      {"FailsTheDialogsChecks", {"-X", "PATCH", "-H", "Authorization: Bearer TOKEN", "-H", json, "--data-binary",
                                 "{\"DecreaseDB\": 3}"}, "/api/v1/settings", 422},
      {"BodyOver64KiB", {"-X", "PATCH", "-H", "Authorization: Bearer TOKEN", "-H", json, "--data-binary", big},
       "/api/v1/settings", 413},
  };
  for (const BadRequest& row : rows) {
    std::vector<std::string> args;
    for (const std::string& a : row.Args) args.push_back(a == "Authorization: Bearer TOKEN" ? "Authorization: Bearer " + token : a);
    args.push_back(Url(row.Path));
    const Answer a = Curl(args);
    EXPECT_EQ(a.Status, row.Status) << row.Name << ": " << a.Body;
  }
  EXPECT_EQ(Authorised("GET", "/api/v1/settings").Body, before);
  EXPECT_NE(Curl({Url("/api/v1/status")}).Body.find("\"running\":false"), std::string::npos);
}

TEST_F(ControlProcess, KeepsItsTokenPrivateAndARenewedTokenReplacesTheOldOne) {
  ASSERT_TRUE(StartProgram(port_));
  const std::string first = Token();
  ASSERT_EQ(first.size(), 32u);
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "config" / "quellvox").string().c_str(), &info), 0);
  for (const auto& entry : fs::directory_iterator(dir_ / "config" / "quellvox")) {
    if (entry.path().extension() != ".token") continue;
    ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  std::string second;
  ASSERT_EQ(Reg({"token", "renew", id_}, &second), 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(Curl({"-X", "POST", "-H", "Authorization: Bearer " + first, Url("/api/v1/reset-skips")}).Status, 401);
  EXPECT_EQ(Curl({"-X", "POST", "-H", "Authorization: Bearer " + second, Url("/api/v1/reset-skips")}).Status, 409);
}

TEST_F(ControlProcess, APortAlreadyTakenIsOneTraceLineAndTheInstanceRunsOn) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port_));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_TRUE(StartProgram(port_));
  const std::string trace = ReadFileText((dir_ / "program.err").string());
  EXPECT_NE(trace.find("::Control ERROR - cannot listen on 127.0.0.1:" + std::to_string(port_)), std::string::npos)
      << trace;
  EXPECT_FALSE(program_->Wait(std::chrono::milliseconds(500)).has_value());  // still running
  program_->Signal(SIGTERM);
  EXPECT_EQ(program_->Wait(std::chrono::seconds(20)), 0);
  ::close(fd);
}

// Waits in the page, on the real clock, until `condition` (an expression)
// holds, for at most a minute; then gives `value`.
std::string Awaiting(const std::string& condition, const std::string& value) {
  return "new Promise((resolve) => { const t0 = Date.now(); const $ = (id) => document.getElementById(id);"
         " (function look() { try { if (" + condition + ") return resolve(" + value + "); } catch (e) {}"
         " if (Date.now() - t0 > 60000) return resolve(null); setTimeout(look, 50); })(); })";
}

TEST_F(ControlProcess, ThePageDrawsLiveEventsAndItsButtonsStopAndStartTheRelay) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "no chromium";
  ASSERT_TRUE(StartProgram(port_));
  ASSERT_EQ(Authorised("PATCH", "/api/v1/settings", CompleteSettings()).Status, 200);
  ASSERT_EQ(Authorised("POST", "/api/v1/start").Status, 200);
  BrowserSession browser("/usr/bin/chromium", (dir_ / "chromium").string(), (dir_ / "chromium.err").string());
  ASSERT_TRUE(browser.Started());
  std::string error;
  ASSERT_TRUE(browser.Open(Url("/#token=" + Token()), std::chrono::seconds(60), error))
      << error << ReadFileText((dir_ / "chromium.err").string());

  // Live: the instance named, its state from the events, samples on the strip.
  std::optional<nlohmann::json> shown = browser.Evaluate(
      Awaiting("document.readyState === 'complete' && $('state').className === 'running' &&"
               " Number(document.body.dataset.samples || 0) > 0 && $('link').textContent === 'live'",
               "{instance: $('instance').textContent, samples: Number(document.body.dataset.samples)}"),
      std::chrono::seconds(90), error);
  ASSERT_TRUE(shown.has_value()) << error;
  ASSERT_TRUE(shown->is_object()) << "the page never showed the running relay with samples";
  EXPECT_EQ((*shown)["instance"], id_);
  EXPECT_GT((*shown)["samples"].get<int>(), 0);

  // The page's Stop button stops the relay and its Start button starts it
  // again, each with the token the page took from its address.
  shown = browser.Evaluate("document.getElementById('stop').click(); true", std::chrono::seconds(10),
                           error);
  ASSERT_TRUE(shown.has_value()) << error;
  shown = browser.Evaluate(Awaiting("$('state').className !== 'running' && !$('start').disabled",
                                    "$('message').textContent"),
                           std::chrono::seconds(90), error);
  ASSERT_TRUE(shown.has_value() && shown->is_string()) << error << " the page never showed the relay stopped";
  EXPECT_EQ(shown->get<std::string>(), "");
  EXPECT_NE(Curl({Url("/api/v1/status")}).Body.find("\"running\":false"), std::string::npos);

  shown = browser.Evaluate("document.getElementById('start').click(); true", std::chrono::seconds(10), error);
  ASSERT_TRUE(shown.has_value()) << error;
  shown = browser.Evaluate(Awaiting("$('state').className === 'running'", "$('message').textContent"),
                           std::chrono::seconds(90), error);
  ASSERT_TRUE(shown.has_value() && shown->is_string()) << error << " the page never showed the relay running again";
  EXPECT_NE(Curl({Url("/api/v1/status")}).Body.find("\"running\":true"), std::string::npos);
}

}  // namespace
}  // namespace quellvox
