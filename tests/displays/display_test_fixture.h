#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "displays/display_name.h"
#include "displays/displays.h"
#include "fake_x_server.h"
#include "metrics/registry.h"
#include "support/exposition.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"

inline const std::string kConnectFailed = "Failed to connect to X server at :0\n";
inline const std::string kNoRandr = "Failed to init randr extension\n";
inline const std::string kNoResources = "Failed to get resources\n";
inline const std::string kNoOutputInfo = "Failed to get output info\n";

// A registry with the display families, a private socket directory and
// environment, and the series of the registry as "name{label=value,...}" keys.
class DisplayPassTest : public ::testing::Test {
 protected:
  DisplayPassTest() : metrics_(displays::setup(registry_)) {
    paths_.socketDir = dir_ / "x11/";
    std::filesystem::create_directories(paths_.socketDir);
    paths_.configFile = dir_ / "xrandr-config";
    env_["HOME"] = dir_ / "home";
    paths_.getEnv = [this](const char* name) -> const char* {
      const auto it = env_.find(name);
      return it == env_.end() ? nullptr : it->second.c_str();
    };
    paths_.xTimeLimit = std::chrono::milliseconds(500);
  }

  // Runs one display pass; returns what it wrote on standard error.
  std::string pass() {
    return test_support::captureStderr([&] { displays::displayPass(metrics_, paths_); });
  }

  // Runs one display pass against a fake server on display :0 that plays
  // scenario; returns what the pass wrote on standard error.
  std::string passAgainst(const fakex::Scenario& scenario) {
    fakex::Server server(socketPath("X0"), scenario);
    return pass();
  }

  std::map<std::string, double> series() const {
    std::map<std::string, double> out = test_support::allSeries(registry_);
    out.erase("dmp_configured_outputs{}");
    return out;
  }

  // The five series of one output.
  static void expectOutput(std::map<std::string, double>& want, const std::string& name,
                           const std::string& rotation, double connected, double width,
                           double height, double x, double y) {
    want["dmp_x_outputs{name=" + name + ",rotation=" + rotation + "}"] = connected;
    want["dmp_output_resolution_width{name=" + name + "}"] = width;
    want["dmp_output_resolution_height{name=" + name + "}"] = height;
    want["dmp_output_resolution_x{name=" + name + "}"] = x;
    want["dmp_output_resolution_y{name=" + name + "}"] = y;
  }

  std::string socketPath(const std::string& entry) const { return paths_.socketDir + entry; }

  test_support::TempDir dir_;
  metrics::Registry registry_;
  displays::monitorDisplaysMetrics metrics_;
  displays::DisplayPaths paths_;
  std::map<std::string, std::string> env_;
};
